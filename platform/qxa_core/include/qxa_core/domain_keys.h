// Keys of the domain variables that the host publishes and the core library
// reads. Lua code and operators spell them as text, so a key never changes.
#ifndef QXA_CORE_DOMAIN_KEYS_H
#define QXA_CORE_DOMAIN_KEYS_H

namespace QxaCore {
namespace DomKey {

// Installation, set from the executable's path.
inline constexpr char kPathBin[] = "app.path.bin";
inline constexpr char kPathLib[] = "app.path.lib";
inline constexpr char kPathQv[] = "app.path.qv";
inline constexpr char kPathExe[] = "app.path.exe";
inline constexpr char kVersion[] = "app.version";

// The command line.
inline constexpr char kName[] = "app.name";
inline constexpr char kBackground[] = "app.background";
inline constexpr char kService[] = "app.service";
inline constexpr char kPlugins[] = "app.plugins";
inline constexpr char kLuaCPath[] = "app.lua.cpath";
inline constexpr char kLuaPath[] = "app.lua.path";
inline constexpr char kPathWork[] = "app.path.work";
inline constexpr char kPathIni[] = "app.path.ini";
inline constexpr char kPathIniGlobal[] = "app.path.ini.global";
inline constexpr char kTrace[] = "app.trace";
inline constexpr char kModeUnitTest[] = "app.mode.unittest";

// The configuration file.
inline constexpr char kFipsMode[] = "app.fipsmode";
inline constexpr char kConfiguredTrace[] = "app.trace+";
inline constexpr char kFullDump[] = "app.fulldump";
// Every configuration entry whose name begins so is copied under that name.
inline constexpr char kSqliteConfigPrefix[] = "sqlite.config";

// The archives of Lua code, ";"-separated, read at each require.
inline constexpr char kLuaZipPath[] = "app.lua.zippath";
// Set after a plugin package pass: the agent reports its state soon.
inline constexpr char kHeartbeatNow[] = "qxa.HeartbeatNow";

}  // namespace DomKey
}  // namespace QxaCore

#endif
