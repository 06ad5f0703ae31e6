/*
 * Exercises CDom, a keyed store of typed values, through the RootDom helper. The tests cover typed
 * Set and Lookup with text read-back via Get, and a boolean Get that writes its output only when
 * the key exists. They also cover prefix listing with Keys in sorted order, the single root that
 * CDom::New hands out and forgets on delete, named child stores that may read through to their
 * parent, and plugin work folders made under app.path.work. One test pins the text of each DomKey
 * constant, so renaming a constant cannot change the key it spells.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qxa_core/domain_keys.h"
#include "test_support.h"

using namespace QxaCore;
using testsupport::RootDom;
using testsupport::TempDir;

TEST(Dom, ValuesOfEachTypeReadBackAsTextAndTyped)
{
    RootDom dom;
    dom->Set("app.name", "qx_agent");
    dom->Set("app.background", true);
    // 1 << 40 is 1099511627776, beyond 32 bits, so this checks that integers are stored and
    // printed as 64-bit.
    dom->SetWx("sqlite.config.mmap_size", int64_t(1) << 40);
    dom->SetWx(wxString::FromUTF8("app.ünï"), wxString::FromUTF8("wört"));
    // A null C string is accepted and reads back as empty text.
    dom->Set("app.nullvalue", static_cast<const char*>(nullptr));

    EXPECT_EQ(dom->Get("app.name"), "qx_agent");
    EXPECT_EQ(dom->Get("app.background"), "true");
    EXPECT_EQ(dom->Get("sqlite.config.mmap_size"), "1099511627776");
    EXPECT_EQ(dom->Get("app.ünï"), "wört");
    EXPECT_EQ(dom->GetWxString(wxString::FromUTF8("app.ünï")), wxString::FromUTF8("wört"));
    EXPECT_EQ(dom->Get("app.nullvalue"), "");
    // Get returns empty text both for a missing key and for an empty value, so Lookup is the way
    // to tell the two apart.
    EXPECT_EQ(dom->Get("app.missing"), "");
    EXPECT_TRUE(dom->GetWxString("app.missing").empty());

    DomValue v;
    ASSERT_TRUE(dom->Lookup("sqlite.config.mmap_size", v));
    EXPECT_EQ(v.type, DomValue::Integer);
    EXPECT_EQ(v.number, int64_t(1) << 40);
    EXPECT_FALSE(dom->Lookup("app.missing", v));

    dom->Set("app.name", false);  // overwriting may change the type
    ASSERT_TRUE(dom->Lookup("app.name", v));
    EXPECT_EQ(v.type, DomValue::Bool);
}

// Lua code, configuration and operators spell the keys as text: a renamed
// constant must never change what it stands for.
TEST(Dom, DomainKeysKeepTheirText)
{
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {DomKey::kPathBin, "app.path.bin"},
        {DomKey::kPathLib, "app.path.lib"},
        {DomKey::kPathQv, "app.path.qv"},
        {DomKey::kPathExe, "app.path.exe"},
        {DomKey::kVersion, "app.version"},
        {DomKey::kName, "app.name"},
        {DomKey::kBackground, "app.background"},
        {DomKey::kService, "app.service"},
        {DomKey::kPlugins, "app.plugins"},
        {DomKey::kLuaCPath, "app.lua.cpath"},
        {DomKey::kLuaPath, "app.lua.path"},
        {DomKey::kPathWork, "app.path.work"},
        {DomKey::kPathIni, "app.path.ini"},
        {DomKey::kPathIniGlobal, "app.path.ini.global"},
        {DomKey::kTrace, "app.trace"},
        {DomKey::kModeUnitTest, "app.mode.unittest"},
        {DomKey::kFipsMode, "app.fipsmode"},
        {DomKey::kConfiguredTrace, "app.trace+"},
        {DomKey::kFullDump, "app.fulldump"},
        {DomKey::kSqliteConfigPrefix, "sqlite.config"},
        {DomKey::kLuaZipPath, "app.lua.zippath"},
        {DomKey::kHeartbeatNow, "qxa.HeartbeatNow"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.text, c.key);
}

TEST(Dom, FlagLookupLeavesTheFlagAloneWhenUnset)
{
    RootDom dom;
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{"1", true}, {"TRUE", true}, {"true", true}, {"0", false}, {"yes", false}, {"", false}};
    for (const Case& c : cases) {
        dom->Set("k", c.text);
        bool flag = !c.expected;
        EXPECT_TRUE(dom->Get("k", flag));
        EXPECT_EQ(flag, c.expected) << c.text;
    }
    // An integer 0 also reads as false.
    dom->SetWx("n", int64_t(0));
    bool flag = true;
    EXPECT_TRUE(dom->Get("n", flag));
    EXPECT_FALSE(flag);

    // For a missing key, Get returns false and leaves the flag as it was in both directions, so
    // callers can preset a default.
    bool untouched = true;
    EXPECT_FALSE(dom->Get("app.fulldump", untouched));
    EXPECT_TRUE(untouched);
    untouched = false;
    EXPECT_FALSE(dom->Get("app.fulldump", untouched));
    EXPECT_FALSE(untouched);
}

TEST(Dom, KeysByPrefixInOrderAndRemove)
{
    RootDom dom;
    dom->Set("sqlite.config.b", "2");
    dom->Set("sqlite.config.a", "1");
    dom->Set("sqlite.configx", "3");
    dom->Set("sqlite.other", "4");
    dom->Set("app.name", "x");
    // Keys is a plain text prefix match, not a dotted one: sqlite.configx matches "sqlite.config",
    // while the trailing dot used at the end excludes it. Results come back sorted, not in
    // insertion order.
    EXPECT_EQ(dom->Keys("sqlite.config"),
              (std::vector<std::string>{"sqlite.config.a", "sqlite.config.b", "sqlite.configx"}));
    // An empty prefix lists all five keys.
    EXPECT_EQ(dom->Keys("").size(), 5u);
    EXPECT_TRUE(dom->Remove("sqlite.config.a"));
    // Remove reports whether the key was there, so removing the same key a second time returns
    // false.
    EXPECT_FALSE(dom->Remove("sqlite.config.a"));
    EXPECT_EQ(dom->Keys("sqlite.config."), (std::vector<std::string>{"sqlite.config.b"}));
}

TEST(Dom, RootIsMadeOnceAndForgottenWhenDeleted)
{
    // No root may exist before this scope; RootDom deletes its root when it goes out of scope.
    EXPECT_EQ(CDom::Root(), nullptr);
    {
        RootDom dom;
        EXPECT_EQ(CDom::Root(), dom.get());
        bool created = true;
        // Asking New for a nameless, parentless store while a root exists returns that root and
        // sets created to false.
        EXPECT_EQ(CDom::New(nullptr, nullptr, &created, false), dom.get());
        EXPECT_FALSE(created);
    }
    EXPECT_EQ(CDom::Root(), nullptr);
}

TEST(Dom, ChildStoresBelongToTheirParent)
{
    RootDom dom;
    dom->Set("app.path.work", "/w");
    bool created = false;
    CDom* plain = CDom::New("plain", dom.get(), &created, false);
    EXPECT_TRUE(created);
    // The last argument makes this child read through to its parent for keys it lacks.
    CDom* inheriting = CDom::New("inheriting", dom.get(), &created, true);
    // The same name under the same parent gives back the same child.
    EXPECT_EQ(CDom::New("plain", dom.get(), &created, false), plain);
    EXPECT_FALSE(created);
    EXPECT_EQ(CDom::Root(), dom.get());

    inheriting->Set("own", "1");
    // The plain child sees none of the parent's keys. The inheriting child does, and its Keys
    // count of 2 is its own key plus the parent's work path.
    EXPECT_EQ(plain->Get("app.path.work"), "");
    EXPECT_EQ(inheriting->Get("app.path.work"), "/w");
    EXPECT_EQ(inheriting->Keys("").size(), 2u);
    // Writes to a child never reach the parent.
    EXPECT_EQ(dom->Get("own"), "");

    delete plain;  // a child may go first; the parent forgets it
    // Because the parent dropped its entry, the same name now creates a fresh child.
    EXPECT_NE(CDom::New("plain", dom.get(), &created, false), nullptr);
    EXPECT_TRUE(created);
}

TEST(Dom, PluginWorkdirIsMadeOwnerOnlyUnderTheWorkDirectory)
{
    TempDir tmp;
    RootDom dom;
    EXPECT_TRUE(dom->GetPluginWorkdirWx("diag").empty());  // no work directory yet

    dom->Set("app.path.work", tmp.path());
    wxString dir = dom->GetPluginWorkdirWx("diag");
    EXPECT_EQ(dir.ToStdString(), tmp / "diag");
    struct stat st;
    ASSERT_EQ(::stat((tmp / "diag").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dom->GetPluginWorkdirWx("diag"), dir);  // an existing folder is fine

    // Names that would climb out, nest a folder or be empty all give an empty result, and nothing
    // is created above the work folder.
    for (const char* bad : {"..", "../up", "a/b", ""})
        EXPECT_TRUE(dom->GetPluginWorkdirWx(bad).empty()) << bad;
    EXPECT_FALSE(testsupport::Exists(tmp.path() + "/../up"));
}
