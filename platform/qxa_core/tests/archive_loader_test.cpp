#include <gtest/gtest.h>


#include <lua.hpp>
#include <sys/stat.h>
#include <wx/sstream.h>

#include "archive_cache.h"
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
        first = tmp.file("core.qxe");
        second = tmp.file("ext.qxe");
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
        dom->Set("app.lua.zippath", first + ";" + second);
        dom->RegisterLoader(lua.L());
    }

    // Runs `code`; gives its one result as text or the error information.
    std::string Eval(const std::string& code)
    {
        wxStringInputStream in(wxString::FromUTF8(code));
        if (lua.RunScript(in, 0, 1, "test", nullptr) != 0)
            return "ERROR: " + lua.GetErrorInfo().ToStdString();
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
    EXPECT_EQ(Eval("return require 'a.b'"), "first a.b");
    EXPECT_EQ(Eval("return require 'pkg'"), "pkg from init");
    EXPECT_EQ(Eval("return tostring(require 'empty')"), "true");
    EXPECT_EQ(Eval("return tostring(require 'big')"), "100000");
    EXPECT_EQ(Eval("local m = require 'lib.util' return m.name .. ' ' .. m.where"),
              "lib.util " + first + "/lib/util.lua");
}

TEST_F(ArchiveLoader, NotFoundListsEveryPlaceTriedInOrder)
{
    std::string missing = tmp.file("missing.qxe");
    dom->Set("app.lua.zippath", missing + ";" + first + ";" + second);
    std::string err = Eval("local ok, e = pcall(require, 'no.such') return e");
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
    EXPECT_NE(err.find(first + "/fails.lua:2: inside module"), std::string::npos) << err;
    EXPECT_NE(err.find(first + "/fails.lua:4: in main chunk"), std::string::npos) << err;

    err = Eval("require 'broken'");
    EXPECT_NE(err.find("error loading module 'broken' from archive '" + first + "':\n\t" + first +
                       "/broken.lua:1:"),
              std::string::npos)
        << err;
}

TEST_F(ArchiveLoader, SearcherSitsAfterPreloadAndBeforeTheFileSearchers)
{
    testsupport::WriteFile(tmp.file("both.lua"), "return 'plain file'");
    std::string setup = "package.path = '" + tmp.path() + "/?.lua' ";
    EXPECT_EQ(Eval(setup + "return require 'both'"), "archive");
    EXPECT_EQ(Eval("package.preload['a.b'] = function() return 'preloaded' end "
                   "package.loaded['a.b'] = nil return require 'a.b'"),
              "preloaded");

    std::string before = Eval("return tostring(#package.searchers)");
    dom->RegisterLoader(lua.L());  // registering again adds nothing
    EXPECT_EQ(Eval("return tostring(#package.searchers)"), before);
    EXPECT_EQ(before, "5");
}

TEST_F(ArchiveLoader, ArchiveDirectoryIsReadOnceUntilTheFileChanges)
{
    std::string third = tmp.file("once.qxe");
    std::vector<testsupport::ZipItem> items;
    std::string code = "local t = {} ";
    for (int i = 0; i < 20; ++i) {
        items.push_back({"m" + std::to_string(i) + ".lua", "return " + std::to_string(i)});
        code += "t[#t+1] = require 'm" + std::to_string(i) + "' ";
    }
    WriteZip(third, items);
    dom->Set("app.lua.zippath", third);
    uint64_t before = detail::ArchiveDirectoryReads();
    EXPECT_EQ(Eval(code + "return table.concat(t, ',')"),
              "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
    EXPECT_EQ(detail::ArchiveDirectoryReads() - before, 1u);

    // A replaced archive (another file now at the path) is read again.
    WriteZip(third + ".new", {{"m0.lua", "return 'replaced'"}});
    ASSERT_EQ(::rename((third + ".new").c_str(), third.c_str()), 0);
    EXPECT_EQ(Eval("package.loaded.m0 = nil return require 'm0'"), "replaced");
    EXPECT_EQ(detail::ArchiveDirectoryReads() - before, 2u);
}

TEST_F(ArchiveLoader, DamagedArchivesAreReportedNotTrusted)
{
    std::string junk = tmp.file("junk.qxe");
    testsupport::WriteFile(junk, "this is not a zip archive at all");
    dom->Set("app.lua.zippath", junk + ";" + second);
    EXPECT_EQ(Eval("return require 'pkg'"), "pkg from init");
    std::string err = Eval("local ok, e = pcall(require, 'zzz') return e");
    EXPECT_NE(err.find("\n\tcannot read archive '" + junk + "': not a readable zip archive"), std::string::npos)
        << err;

    // An entry whose data does not match its checksum is an error, not a module.
    std::string bad = tmp.file("bad.qxe");
    WriteZip(bad, {{"crc.lua", "return 'crc-check'"}});  // short: stored as is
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
    std::string lying = tmp.file("lying.qxe");
    WriteZip(lying, {{"big.lua", "return #[[" + std::string(100000, 'x') + "]]"}});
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
    dom->Remove("app.lua.zippath");
    std::string err = Eval("local ok, e = pcall(require, 'a.b') return e");
    EXPECT_EQ(err.find("archive"), std::string::npos) << err;
    EXPECT_NE(err.find("module 'a.b' not found"), std::string::npos) << err;
}
