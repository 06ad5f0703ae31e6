// Entity identifiers ("c3t4v1.5l1") and the printed forms of an entity, as
// plain functions so that they can be exercised without Lua.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace update {

// Entity classes, types and languages that the module treats specially, as
// catalogues number them. Types known only by number live in the tables of
// ids.cpp that use them.
enum EntityClass : int {
    kClassScanEngine = 2,  // with one of the scan engines' types
    kClassPattern = 3,     // pattern components; their versions may be packed
    kClassPatternItem = 22,
};

enum EntityType : int {
    kTypeVexo = 4,
    kTypeQxru = 2213,  // of class kClassPatternItem, counted among patterns
    kTypeRestelCleanup = 0x800,
    kTypePelk = 0x20000001,
    kTypeQuorbinWhite = 0x20000020,
    kTypeQuorbinBlack = 0x20000040,
    kTypeVexoSpyware = 0x20000400,
    kTypeOrdune = 0x40000010,
    kTypePennalWhiteList = 0x40800000,
    kTypeLumet = 0x48008000,
    kTypeDravok = 0x48040066,
};

enum EntityLanguage : int { kLanguageEnglish = 1, kLanguageChina = 2, kLanguageJapan = 4 };

// Language, platform, region and oem of an identifier that does not give them.
constexpr int kFieldUnset = -1;
// In any of those fields: the entity has no Lua table.
constexpr int kFieldNoTable = -10;

extern const char* const kExpectedIdString;
extern const char* const kInvalidClass;
extern const char* const kInvalidType;
extern const char* const kMinorTooLarge;
extern const char* const kInvalidField;
extern const char* const kTooManyFields;

// Null on success, else one of the texts above. Language, platform, region and
// oem start at -1, the version at 0.
const char* parseEntity(const char* text, size_t length, NIMRELAY_EntityItem& entity);

enum MINOR_VERSION_TYPE { kMinorFraction = 0, kMinorDigitsFirst = 1 };

std::string FormatMinorVersion(uint64_t minor, int strip);
std::string FormatMinorVersion2(uint64_t minor, int strip);
std::string FormatVersion(uint64_t major, uint64_t minor, uint64_t build, int strip, bool showBuild,
                          MINOR_VERSION_TYPE kind);
// The version as users see it, laid out by klass and type.
std::string ConvertVersionFormatZU2UI(int klass, int type, const NIM_Version& version);
bool IsScanEngine(int klass, int type);
// The item of class kClassPatternItem that the pattern filters keep.
bool IsPatternItem(int klass, int type);
const char* EntityFriendlyName(const NIMRELAY_EntityItem& entity);
// False when the entity is marked as having no Lua table (-10 in a field).
bool HasEntityTable(const NIMRELAY_EntityItem& entity);

std::string componentString(const NIMRELAY_EntityItem& entity);
// The extract form, which parses back to the entity but for the revision.
std::string entityString(const NIMRELAY_EntityItem& entity);
// The same two forms written into `out`, which holds kEntityTextSize bytes
// (no terminating zero); the length written. For long listings, which would
// otherwise build a string on the heap for each.
constexpr size_t kEntityTextSize = 160;
size_t componentText(const NIMRELAY_EntityItem& entity, char* out);
size_t entityText(const NIMRELAY_EntityItem& entity, char* out);
// The product name with one "%s" where its version text goes.
std::string productTemplate(const NIMRELAY_EntityItem& entity);
std::string productVersion(const NIMRELAY_EntityItem& entity);
std::string productString(const NIMRELAY_EntityItem& entity);

}  // namespace update
