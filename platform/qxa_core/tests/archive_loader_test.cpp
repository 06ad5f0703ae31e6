/*
 * Tests the Lua module searcher that CDom::RegisterLoader installs, which finds modules inside the
 * zip archives listed, separated by ';', in app.lua.zippath. The ArchiveLoader fixture writes two
 * archives, lists them and registers the searcher on one interpreter; Eval runs a chunk and
 * returns its one result as text or the error. The tests cover search order and messages, chunk
 * names, the searcher's place among package.searchers, caching of an archive's directory until its
 * file changes, damaged and unusual files, lists changed between requires, and how many
 * descriptors stay open. The last test checks ReadArchiveEntries, which hands each entry with a
 * given suffix to a callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <lua.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/sstream.h>

#include "archive_cache.h"
#include "internal.h"
#include "test_support.h"

using namespace QxaCore;
using testsupport::RootDom;
using testsupport::TempDir;
using testsupport::WriteZip;

namespace {

class ArchiveLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        first = tmp / "core.qxe";
        second = tmp / "ext.qxe";
        // first holds a folder entry, a module that returns its two loader arguments, one with a
        // syntax error and one that fails at run time; second repeats a/b.lua, so order decides,
        // and adds an init file, an empty module and one that counts a 100000 character string.
        WriteZip(first, {{"a/b.lua", "return 'first a.b'"},
                         {"lib/", ""},
                         {"lib/util.lua", "return {where = select(2, ...), name = (...)}"},
                         {"broken.lua", "return = 1"},
                         {"fails.lua", "local function f()\n  error('inside module')\nend\nf()"}});
        WriteZip(second, {{"a/b.lua", "return 'second a.b'"},
                          {"pkg/init.lua", "return 'pkg from init'"},
                          {"both.lua", "return 'archive'"},
                          {"empty.lua", ""},
                          {"big.lua", "return #[[" + std::string(100000, 'x') + "]]"}});
        // Archives are tried in the order of this ';' separated list.
        dom->Set("app.lua.zippath", first + ";" + second);
        dom->RegisterLoader(lua.L());
    }

    // Runs `code`; gives its one result as text or the error information.
    std::string Eval(const std::string& code)
    {
        wxStringInputStream in(wxString::FromUTF8(code));
        // A nonzero return counts as failure, and the interpreter's error info comes back with an
        // ERROR: prefix.
        if (lua.RunScript(in, 0, 1, "test", nullptr) != 0)
            return "ERROR: " + lua.GetErrorInfo().ToStdString();
        // A result that is neither string nor number gives "(nil)", so tests convert other values
        // with tostring themselves; the pop leaves the stack as it was before the chunk.
        std::string r = lua_tostring(lua.L(), -1) ? lua_tostring(lua.L(), -1) : "(nil)";
        lua_pop(lua.L(), 1);
        return r;
    }

    TempDir tmp;
    RootDom dom;
    CLuaInterpreter lua{false, "t.lua", true};
    std::string first, second;
};

}  // namespace

TEST_F(ArchiveLoader, FirstArchiveWinsAndInitFilesAreFound)
{
    // a/b.lua is found in first, though second also has it.
    EXPECT_EQ(Eval("return require 'a.b'"), "first a.b");
    // There is no pkg.lua, so the searcher falls back to pkg/init.lua.
    EXPECT_EQ(Eval("return require 'pkg'"), "pkg from init");
    // An empty chunk returns nothing, and require then gives true.
    EXPECT_EQ(Eval("return tostring(require 'empty')"), "true");
    EXPECT_EQ(Eval("return tostring(require 'big')"), "100000");
    // The loader receives the module name and the place, which is the archive path, '/', and the
    // entry name.
    EXPECT_EQ(Eval("local m = require 'lib.util' return m.name .. ' ' .. m.where"),
              "lib.util " + first + "/lib/util.lua");
}

TEST_F(ArchiveLoader, NotFoundListsEveryPlaceTriedInOrder)
{
    std::string missing = tmp / "missing.qxe";
    // missing does not exist, so the message reports it first and then goes on to the other
    // archives.
    dom->Set("app.lua.zippath", missing + ";" + first + ";" + second);
    std::string err = Eval("local ok, e = pcall(require, 'no.such') return e");
    // For each readable archive both name.lua and name/init.lua are tried, with dots turned into
    // '/', and each miss adds one tab-indented line.
    std::string expected = "\n\tcannot read archive '" + missing + "': No such file or directory" +
                           "\n\tno file 'no/such.lua' in archive '" + first + "'" +
                           "\n\tno file 'no/such/init.lua' in archive '" + first + "'" +
                           "\n\tno file 'no/such.lua' in archive '" + second + "'" +
                           "\n\tno file 'no/such/init.lua' in archive '" + second + "'";
    EXPECT_NE(err.find("module 'no.such' not found:"), std::string::npos) << err;
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    // Lua's own searchers still report after ours.
    EXPECT_NE(err.find("no file './no/such.lua'"), std::string::npos) << err;
}

TEST_F(ArchiveLoader, ChunkNamesPointIntoTheArchive)
{
    std::string err = Eval("require 'fails'");
    // Chunk names are archive path plus entry, so the traceback shows the module's own lines: 2
    // for the error call and 4 for the call of f in the main chunk.
    EXPECT_NE(err.find(first + "/fails.lua:2: inside module"), std::string::npos) << err;
    EXPECT_NE(err.find(first + "/fails.lua:4: in main chunk"), std::string::npos) << err;

    err = Eval("require 'broken'");
    // A syntax error is reported as an error loading the module, with the compiler's message after
    // a newline and tab.
    EXPECT_NE(err.find("error loading module 'broken' from archive '" + first + "':\n\t" + first + "/broken.lua:1:"),
              std::string::npos)
        << err;
}

// The collector may run a finalizer that requires a module while a search is
// loading another one (the searches share buffers): each still gets its own
// module and place.
TEST_F(ArchiveLoader, ARequireFromAFinalizerInsideASearchKeepsBothApart)
{
    // Each collection of the armed table runs its finalizer, which counts whether the archive
    // searcher is on the stack, requires pkg afresh and arms again; with pause 0 and a large step
    // multiplier the collector runs often while lib.util is being searched, so some finalizers run
    // inside a search.
    std::string code = R"(
        local searcher, inside, nested, wrong = package.searchers[2], 0, {}, {}
        local function arm()
          setmetatable({}, {__gc = function()
            for level = 2, math.huge do
              local info = debug.getinfo(level, 'f')
              if not info then break end
              if info.func == searcher then inside = inside + 1 break end
            end
            package.loaded.pkg = nil
            nested[#nested + 1] = require 'pkg'
            arm()
          end})
        end
        arm()
        collectgarbage('setpause', 0)
        collectgarbage('setstepmul', 1000)
        for i = 1, 300 do
          package.loaded['lib.util'] = nil
          local m = require 'lib.util'
          if m.name ~= 'lib.util' or m.where ~= where then wrong[#wrong + 1] = tostring(m.where) end
        end
        collectgarbage('setpause', 200)
        collectgarbage('setstepmul', 200)
        for _, v in ipairs(nested) do
          if v ~= 'pkg from init' then wrong[#wrong + 1] = v end
        end
        return inside .. ' inside, wrong: ' .. table.concat(wrong, ', '))";
    // where is prepended as a local so the chunk can compare m.where with the expected place.
    std::string result = Eval("local where = '" + first + "/lib/util.lua' " + code);
    // The result starts with the number of finalizers that ran inside the searcher; strtoul stops
    // at the first space.
    size_t inside = std::strtoul(result.c_str(), nullptr, 10);
    EXPECT_GT(inside, 0u) << result;
    // Nothing after the colon means every lib.util and every nested pkg came back right.
    EXPECT_EQ(result.substr(result.find(' ')), " inside, wrong: ");
}

TEST_F(ArchiveLoader, SearcherSitsAfterPreloadAndBeforeTheFileSearchers)
{
    testsupport::WriteFile(tmp / "both.lua", "return 'plain file'");
    std::string setup = "package.path = '" + tmp.path() + "/?.lua' ";
    // A plain both.lua on package.path loses to the archive's copy, so the archive searcher comes
    // before Lua's file searchers.
    EXPECT_EQ(Eval(setup + "return require 'both'"), "archive");
    // The preload entry wins over a/b.lua in first, so the archive searcher comes after the
    // preload searcher.
    EXPECT_EQ(Eval("package.preload['a.b'] = function() return 'preloaded' end "
                   "package.loaded['a.b'] = nil return require 'a.b'"),
              "preloaded");

    std::string before = Eval("return tostring(#package.searchers)");
    dom->RegisterLoader(lua.L());  // registering again adds nothing
    EXPECT_EQ(Eval("return tostring(#package.searchers)"), before);
    // Lua's four searchers plus the archive one make five.
    EXPECT_EQ(before, "5");
}

TEST_F(ArchiveLoader, ArchiveDirectoryIsReadOnceUntilTheFileChanges)
{
    std::string third = tmp / "once.qxe";
    std::vector<testsupport::ZipEntry> items;
    std::string code = "local t = {} ";
    for (int i = 0; i < 20; ++i) {
        items.push_back({"m" + std::to_string(i) + ".lua", "return " + std::to_string(i)});
        code += "t[#t+1] = require 'm" + std::to_string(i) + "' ";
    }
    WriteZip(third, items);
    dom->Set("app.lua.zippath", third);
    // ArchiveDirectoryReads is a running count, so the test compares the difference over the
    // chunk.
    uint64_t before = detail::ArchiveDirectoryReads();
    EXPECT_EQ(Eval(code + "return table.concat(t, ',')"), "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
    // Twenty requires from one archive read its directory only once.
    EXPECT_EQ(detail::ArchiveDirectoryReads() - before, 1u);

    // A replaced archive (another file now at the path) is read again.
    WriteZip(third + ".new", {{"m0.lua", "return 'replaced'"}});
    // rename puts a different file at the same path, and the next require reads the directory
    // again.
    ASSERT_EQ(::rename((third + ".new").c_str(), third.c_str()), 0);
    EXPECT_EQ(Eval("package.loaded.m0 = nil return require 'm0'"), "replaced");
    EXPECT_EQ(detail::ArchiveDirectoryReads() - before, 2u);
}

// The directory is read from the tail of the file where it lies there, and
// its front with a second read where it begins further up.
TEST_F(ArchiveLoader, DirectoriesInAndBeforeTheTailAreRead)
{
    struct Case {
        const char* what;
        int entries;
        std::string comment;
    };
    // 1500 entries with long names make a directory larger than the tail; a 65535 byte comment,
    // the most the end record's 16-bit length field holds, pushes even a small directory in front
    // of the tail.
    const Case cases[] = {
        {"directory in the tail", 3, ""},
        {"directory larger than the tail", 1500, ""},
        {"directory pushed in front by the longest comment", 3, std::string(65535, 'c')},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<testsupport::ZipEntry> items;
        for (int i = 0; i < c.entries; ++i)
            items.push_back({"a/rather/long/folder/name/for/the/directory/m" + std::to_string(i) + ".lua",
                             "return " + std::to_string(i)});
        std::string path = tmp / "tail" + std::to_string(n++) + ".qxe";
        testsupport::WriteFile(path, testsupport::StoredZipBytes(items, c.comment));
        dom->Set("app.lua.zippath", path);
        std::string last = std::to_string(c.entries - 1);
        // Requiring the first and the last module checks that both ends of the directory were
        // read.
        EXPECT_EQ(Eval("local p = 'a.rather.long.folder.name.for.the.directory.m' "
                       "return require(p .. 0) .. ',' .. require(p .. " +
                       last + ")"),
                  "0," + last)
            << c.what;
    }
}

TEST_F(ArchiveLoader, DamagedArchivesAreReportedNotTrusted)
{
    std::string junk = tmp / "junk.qxe";
    // A file that is not a zip is reported and skipped, and pkg is still found in second.
    testsupport::WriteFile(junk, "this is not a zip archive at all");
    dom->Set("app.lua.zippath", junk + ";" + second);
    EXPECT_EQ(Eval("return require 'pkg'"), "pkg from init");
    std::string err = Eval("local ok, e = pcall(require, 'zzz') return e");
    EXPECT_NE(err.find("\n\tcannot read archive '" + junk + "': not a readable zip archive"), std::string::npos) << err;

    // An entry whose data does not match its checksum is an error, not a module.
    std::string bad = tmp / "bad.qxe";
    WriteZip(bad, {{"crc.lua", "return 'crc-check'", 0100644, false}});  // stored, so the text can be patched
    // The patched stored text no longer matches the recorded checksum, so reading the entry fails
    // the check.
    testsupport::PatchBytes(bad, "crc-check", "crc-chick");
    dom->Set("app.lua.zippath", bad);
    err = Eval("require 'crc'");
    EXPECT_NE(err.find("error reading module 'crc' from archive '" + bad + "': damaged entry (bad checksum)"),
              std::string::npos)
        << err;
}

TEST_F(ArchiveLoader, AnEntryDeclaringMoreThanItsDataCanHoldIsRefusedUnread)
{
    // big.lua is 100012 bytes (0x186AC), deflated to a few hundred; make it
    // declare nearly 1 GiB in both headers.
    std::string lying = tmp / "lying.qxe";
    WriteZip(lying, {{"big.lua", "return #[[" + std::string(100000, 'x') + "]]"}});
    // PatchBytes replaces the size's little-endian bytes; the expected error names the declared
    // size not fitting the data.
    testsupport::PatchBytes(lying, std::string("\xAC\x86\x01\x00", 4), std::string("\xF0\xFF\xFF\x3F", 4));
    dom->Set("app.lua.zippath", lying);
    std::string err = Eval("require 'big'");
    EXPECT_NE(err.find("error reading module 'big' from archive '" + lying +
                       "': damaged entry (declared size does not fit its data)"),
              std::string::npos)
        << err;
}

TEST_F(ArchiveLoader, EmptyListLeavesOnlyLuasOwnSearchers)
{
    // With no list, the archive searcher adds no lines to the not-found message.
    dom->Remove("app.lua.zippath");
    std::string err = Eval("local ok, e = pcall(require, 'a.b') return e");
    EXPECT_EQ(err.find("archive"), std::string::npos) << err;
    EXPECT_NE(err.find("module 'a.b' not found"), std::string::npos) << err;
}

// Each require reads the list as it is then, whichever store changed and
// however the requires of two stores' interpreters interleave on one thread.
TEST_F(ArchiveLoader, AListChangedBetweenTwoRequiresIsSeenByTheSecond)
{
    // child is created under dom; the steps show that it reads the parent's list while it has none
    // of its own.
    CDom* child = CDom::New("loader_child", dom.get(), nullptr, true);
    CLuaInterpreter childLua(false, "child.lua", true);
    child->RegisterLoader(childLua.L());
    // Clearing package.loaded makes each call search again, and a missing module gives 'not found'
    // instead of an error.
    auto require = [](CLuaInterpreter& in) {
        wxStringInputStream code("package.loaded['a.b'] = nil local ok, m = pcall(require, 'a.b') "
                                 "return ok and m or 'not found'");
        if (in.RunScript(code, 0, 1, "test", nullptr) != 0)
            return "ERROR: " + in.GetErrorInfo().ToStdString();
        std::string r = lua_tostring(in.L(), -1);
        lua_pop(in.L(), 1);
        return r;
    };
    const std::string zippath = "app.lua.zippath";
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* root;
        const char* child;
    };
    // Each step gives what the root and the child load next: the child's own list hides the
    // parent's, and once it is removed the child falls back to the parent's.
    const Step steps[] = {
        {"as set up", [] {}, "first a.b", "first a.b"},
        {"the child's own list", [&] { child->Set(zippath, second); }, "first a.b", "second a.b"},
        {"the child's own list removed", [&] { child->Remove(zippath); }, "first a.b", "first a.b"},
        {"the parent's list", [&] { dom->Set(zippath, second); }, "second a.b", "second a.b"},
        {"the same list set again", [&] { dom->Set(zippath, second); }, "second a.b", "second a.b"},
        {"the parent's list removed", [&] { dom->Remove(zippath); }, "not found", "not found"},
        {"the parent's list back", [&] { dom->Set(zippath, first); }, "first a.b", "first a.b"},
    };
    for (const Step& step : steps) {
        // Each interpreter requires once before the change, so the change
        // falls between two requires of both.
        require(lua);
        require(childLua);
        step.change();
        EXPECT_EQ(require(childLua), step.child) << step.what;
        EXPECT_EQ(require(lua), step.root) << step.what;
    }
}

TEST_F(ArchiveLoader, HostileArchiveFilesAreReportedWithoutHarm)
{
    // A stored archive with one module, used as the base for the cut and patched cases.
    std::string zip = testsupport::StoredZipBytes({{"h.lua", "return 'h'"}});
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"symbolic link to a good archive",
         [&](const std::string& p) { ASSERT_EQ(::symlink(second.c_str(), p.c_str()), 0); }, detail::ErrnoText(ELOOP)},
        {"FIFO that nobody writes", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "is a directory"},
        {"empty file", [](const std::string& p) { testsupport::WriteFile(p, ""); }, "not a readable zip archive"},
        {"archive cut in half", [&](const std::string& p) { testsupport::WriteFile(p, zip.substr(0, zip.size() / 2)); },
         "not a readable zip archive"},
        {"directory pointing past the end",
         [&](const std::string& p) {
             std::string bad = zip;
             // Sets the lowest byte of the end record's directory offset, which moves the
             // directory past the end of this small file.
             bad[bad.size() - 6] = '\x7f';
             testsupport::WriteFile(p, bad);
         },
         "not a readable zip archive"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = tmp / "hostile" + std::to_string(n++) + ".qxe";
        c.make(path);
        dom->Set("app.lua.zippath", path + ";" + second);
        // pkg still comes from second, so a bad first archive does not stop the search.
        EXPECT_EQ(Eval("package.loaded.pkg = nil return require 'pkg'"), "pkg from init") << c.what;
        std::string err = Eval("local ok, e = pcall(require, 'h') return e");
        // The reason is given for the bad archive, and the search then goes on to the next one.
        EXPECT_NE(err.find("\n\tcannot read archive '" + path + "': " + c.reason + "\n\tno file 'h.lua' in archive '" +
                           second + "'"),
                  std::string::npos)
            << c.what << ": " << err;
    }
}

TEST_F(ArchiveLoader, ChangedArchivesAreSeenWithAndWithoutFolderWatch)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& content)> change;
    };
    const Case cases[] = {
        {"replaced by rename",
         [](const std::string& p, const std::string& c) {
             testsupport::WriteFile(p + ".new", c);
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         }},
        {"rewritten in place", [](const std::string& p, const std::string& c) { testsupport::WriteFile(p, c); }},
        {"removed", [](const std::string& p, const std::string&) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
        // No notice reaches the archive's folder when the file is written
        // through a link in another one.
        {"rewritten through a link in another folder",
         [this](const std::string& p, const std::string& c) {
             std::string elsewhere = tmp / "elsewhere";
             ::mkdir(elsewhere.c_str(), 0700);
             std::string link = elsewhere + p.substr(p.rfind('/'));
             ASSERT_EQ(::link(p.c_str(), link.c_str()), 0);
             testsupport::WriteFile(link, c);
         }},
    };
    for (bool watch : {true, false}) {
        // Every case runs once with folder watch and once without; the second pass labels its
        // cases as checked.
        detail::UseFolderWatch(watch);
        int n = 0;
        for (const Case& c : cases) {
            // A new name for each case and mode, so no file from an earlier pass is reused.
            std::string path = tmp / "changing" + std::to_string(n++) + (watch ? "w" : "s") + ".qxe";
            testsupport::WriteFile(path, testsupport::StoredZipBytes({{"v.lua", "return 'old'"}}));
            dom->Set("app.lua.zippath", path + ";" + second);
            EXPECT_EQ(Eval("package.loaded.v = nil return (require 'v')"), "old") << c.what;
            // gone.lua is not in the archive before the change, and the miss must be reported for
            // this archive.
            std::string err = Eval("package.loaded.gone = nil local ok, e = pcall(require, 'gone') return e");
            EXPECT_NE(err.find("no file 'gone.lua' in archive '" + path), std::string::npos) << err;
            c.change(path, testsupport::StoredZipBytes({{"v.lua", "return 'new one'"}, {"gone.lua", "return 'g'"}}));
            std::string how = std::string(c.what) + (watch ? " (watched)" : " (checked)");
            // After the removal, the next require must report the missing file with ENOENT's text
            // instead of using the old directory.
            if (!testsupport::Exists(path)) {
                std::string err = Eval("package.loaded.v = nil local ok, e = pcall(require, 'v') return e");
                EXPECT_NE(err.find("cannot read archive '" + path + "': " + detail::ErrnoText(ENOENT)),
                          std::string::npos)
                    << how << ": " << err;
                continue;
            }
            // Both the new v and the newly added gone must load, so the directory was read again.
            EXPECT_EQ(Eval("package.loaded.v = nil return (require 'v')"), "new one") << how;
            EXPECT_EQ(Eval("return (require 'gone')"), "g") << how;
        }
    }
    // Folder watch is switched back on for the tests that follow.
    detail::UseFolderWatch(true);
}

// Only a few archives stay open: after modules were read from 40 archives in
// turn, the process holds no more descriptors than the kept set allows.
TEST_F(ArchiveLoader, OpenArchivesStayFewWhateverTheirNumber)
{
    std::string list, code = "local s = 0 ";
    for (int i = 0; i < 40; ++i) {
        std::string path = tmp / "few" + std::to_string(i) + ".qxe";
        testsupport::WriteFile(
            path, testsupport::StoredZipBytes({{"f" + std::to_string(i) + ".lua", "return " + std::to_string(i)}}));
        list += (list.empty() ? "" : ";") + path;
        code += "s = s + require 'f" + std::to_string(i) + "' ";
    }
    dom->Set("app.lua.zippath", list);
    // The entries of /proc/self/fd count the descriptors open before the requires.
    size_t before = testsupport::ListDir("/proc/self/fd").size();
    // 0 + 1 + ... + 39 = 780, so all 40 modules loaded.
    EXPECT_EQ(Eval(code + "return tostring(s)"), "780");
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The kept archives, and the one descriptor of the change notices.
    EXPECT_LE(testsupport::ListDir("/proc/self/fd").size(), before + detail::KeptFileLimit(limit.rlim_cur) + 1);
}

TEST(KeptFileLimit, ASmallShareOfTheDescriptorLimit)
{
    // Each pair is a descriptor limit and the number kept: one in 32 up to at most 16, so 64 gives
    // 2, 256 gives 8, 1024 and up give 16, and 31 gives 0.
    const std::pair<uint64_t, size_t> cases[] = {
        {0, 0}, {31, 0}, {64, 2}, {256, 8}, {1024, 16}, {1048576, 16}, {UINT64_MAX, 16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::KeptFileLimit(c.first), c.second) << c.first;
}

// Archives are not kept open each: a module in the last of 3,000 archives
// loads under a limit of 256 descriptors, and files can still be opened
// afterwards.
TEST_F(ArchiveLoader, ThousandsOfArchivesNeedNoDescriptorEach)
{
    std::string list;
    for (int i = 0; i < 3000; ++i) {
        // Ten folders hold 300 archives each; i % 10 picks the folder, and the first ten indices
        // create them.
        std::string folder = tmp / "many" + std::to_string(i % 10);
        if (i < 10) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        }
        std::string path = folder + "/a" + std::to_string(i) + ".qxe";
        testsupport::WriteFile(
            path, testsupport::StoredZipBytes({{"m" + std::to_string(i) + ".lua", "return " + std::to_string(i)}}));
        list += (list.empty() ? "" : ";") + path;
    }
    dom->Set("app.lua.zippath", list);
    // The limit is lowered only in a forked child, so the test process keeps its own, and the
    // result comes back as the exit status.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit {
            256, 256
        };
        int rc = ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 10;
        // m2999 lies in the last archive, so every archive before it is searched under a limit of
        // 256.
        if (rc == 0 && Eval("return tostring(require 'm2999')") != "2999")
            rc = 11;
        if (rc == 0 && Eval("return tostring(require 'm0' + require 'm1500')") != "1500")
            rc = 12;
        std::vector<int> opened;
        // Opening 200 more files afterwards shows the searches left no descriptors behind; they
        // are never closed, and _exit ends the process.
        for (int i = 0; rc == 0 && i < 200; ++i) {
            int fd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                rc = 13;
            opened.push_back(fd);
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit codes 10 to 13 name the first step that failed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: limit not set, 11/12: module not loaded, 13: cannot open files";
}

namespace {

TEST(ArchiveEntries, EveryEntryOfTheSuffixIsReadAsTheLoaderReadsIt)
{
    TempDir tmp;
    const std::string archive = tmp / "app.qxe";
    WriteZip(archive, {{"a.lua", "return 'a'"},
                       {"sub/b.lua", "return 'b'"},
                       {"notes.txt", "not Lua"},
                       {"crc.lua", "return 'crc-check'", 0100644, false}});
    testsupport::PatchBytes(archive, "crc-check", "crc-chick");
    std::vector<std::string> seen;
    std::string error;
    // The callback gets each entry ending in the suffix with its data or a problem text; notes.txt
    // is left out, and the damaged entry comes with a problem while the call still succeeds.
    ASSERT_TRUE(ReadArchiveEntries(
        archive, ".lua",
        [&](const std::string& entry, const std::string& data, const std::string& problem) {
            seen.push_back(entry + "=" + (problem.empty() ? data : "! " + problem));
        },
        error))
        << error;
    // Sorted, because the order of the calls is not what is tested.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a.lua=return 'a'", "crc.lua=! damaged entry (bad checksum)",
                                              "sub/b.lua=return 'b'"}));

    struct Case {
        std::string path;
        std::string error;
    } unreadable[] = {
        {tmp / "missing.qxe", "No such file or directory"},
        {tmp / "notes", "not a readable zip archive"},
        {tmp / "folder.qxe", "is a directory"},
        {tmp / "link.qxe", "Too many levels of symbolic links"},
    };
    testsupport::WriteFile(tmp / "notes", "plain text");
    ASSERT_EQ(mkdir((tmp / "folder.qxe").c_str(), 0700), 0);
    ASSERT_EQ(symlink(archive.c_str(), (tmp / "link.qxe").c_str()), 0);
    for (const Case& c : unreadable) {
        std::string why;
        // An unreadable path makes the call return false, with a reason that names the cause.
        EXPECT_FALSE(ReadArchiveEntries(
            c.path, ".lua", [](const std::string&, const std::string&, const std::string&) {}, why))
            << c.path;
        EXPECT_NE(why.find(c.error), std::string::npos) << c.path << ": " << why;
    }
}

}  // namespace
