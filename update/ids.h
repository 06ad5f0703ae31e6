// Entity identifiers ("c3t4v1.5l1") and the printed forms of an entity, as
// plain functions so that they can be exercised without Lua.
#pragma once

#include "nimrelay/nimrelay.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace update {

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
const char* EntityFriendlyName(const NIMRELAY_EntityItem& entity);
// False when the entity is marked as having no Lua table (-10 in a field).
bool HasEntityTable(const NIMRELAY_EntityItem& entity);

std::string componentString(const NIMRELAY_EntityItem& entity);
// The extract form, which parses back to the entity but for the revision.
std::string entityString(const NIMRELAY_EntityItem& entity);
// The product name with one "%s" where its version text goes.
std::string productTemplate(const NIMRELAY_EntityItem& entity);
std::string productVersion(const NIMRELAY_EntityItem& entity);
std::string productString(const NIMRELAY_EntityItem& entity);

}
