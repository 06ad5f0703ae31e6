// Event delivery and wide-string conversions, driven from a Lua state of our
// own so that the handlers' answers and odd messages can be checked directly.
#include "module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <lualib.h>
}

using namespace update;

namespace {

// A fresh Lua state whose slot 4 holds handlers for each kind of answer: true, nothing, an error,
// false, and a handler for unknown events.
class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        // The options of a running operation lie at stack index 4.
        lua_settop(L, 3);
        // The chunk's single result lands at index 4 above the three nils, the slot Callback reads
        // the options from.
        ASSERT_EQ(luaL_dostring(L, R"(
            seen = {}
            return {
                progress = function(event) seen[#seen + 1] = event; return true end,
                download = function(event) seen[#seen + 1] = event end,
                downloadbegin = function(event) error("broken handler") end,
                downloadend = function(event) return false end,
                unknown = function(event) seen[#seen + 1] = event; return 1 end,
            })"),
                  0);
        ASSERT_EQ(lua_gettop(L), 4);
    }

    void TearDown() override { lua_close(L); }

    // The field of the n-th event that reached Lua, as text ("nil" when absent).
    std::string seen(int n, const char* field)
    {
        lua_getglobal(L, "seen");
        lua_rawgeti(L, -1, n);
        lua_getfield(L, -1, field);
        std::string text = lua_isnil(L, -1) ? "nil" : luaL_tolstring(L, -1, nullptr);
        // Resets to the handler table, dropping seen, the event, the field and the string
        // luaL_tolstring pushes.
        lua_settop(L, 4);
        return text;
    }

    int seenCount()
    {
        lua_getglobal(L, "seen");
        int count = static_cast<int>(lua_rawlen(L, -1));
        lua_settop(L, 4);
        return count;
    }

    lua_State* L = nullptr;
};

}  // namespace

// True or a handler error gives 0, while nil, false or no handler gives 1; an unknown type is
// still delivered as "unknown", without numbers, and its truthy answer gives 0.
TEST_F(Events, AnswersFollowTheHandlers)
{
    NIMRELAY_EventMessage message{nullptr, 10, 4};
    EXPECT_EQ(Callback(NIMRELAY_EVENT_PROGRESS, &message, L), 0);       // true
    EXPECT_EQ(Callback(NIMRELAY_EVENT_DOWNLOAD, &message, L), 1);       // nothing
    EXPECT_EQ(Callback(NIMRELAY_EVENT_DOWNLOADBEGIN, &message, L), 0);  // an error's message
    EXPECT_EQ(Callback(NIMRELAY_EVENT_DOWNLOADEND, &message, L), 1);    // false
    EXPECT_EQ(Callback(NIMRELAY_EVENT_REMOVEBEGIN, &message, L), 1);    // no handler
    EXPECT_EQ(Callback(42, nullptr, L), 0);                             // unknown type
    // The stack is unchanged afterwards, even after a handler raised an error.
    EXPECT_EQ(lua_gettop(L), 4);
    ASSERT_EQ(seenCount(), 3);
    EXPECT_EQ(seen(1, "type"), "progress");
    EXPECT_EQ(seen(1, "total"), "10");
    EXPECT_EQ(seen(1, "finished"), "4");
    EXPECT_EQ(seen(1, "information"), "nil");
    EXPECT_EQ(seen(3, "type"), "unknown");
    EXPECT_EQ(seen(3, "total"), "nil");
}

TEST_F(Events, InformationIsNarrowedByteByByte)
{
    // Negative values are sign-extended bytes and come back as the raw pair 0xC3 0xA9; 0xE9 and
    // 0x20AC are 128 or more and each become '?'.
    wchar_t information[] = {L'a', static_cast<wchar_t>(-61), static_cast<wchar_t>(-87), 0xE9, 0x20AC, L'z', 0};
    NIMRELAY_EventMessage message{information, 0, 0};
    Callback(NIMRELAY_EVENT_PROGRESS, &message, L);
    EXPECT_EQ(seen(1, "information"), "a\xC3\xA9??z");
}

TEST(Wide, AtoWWidensEachByteAsASignedChar)
{
    // AtoW sign-extends, so bytes above 0x7F become negative wide values, which the narrowing
    // above turns back into the same bytes.
    EXPECT_EQ(AtoW(nullptr), nullptr);
    wchar_t* wide = AtoW("a\xC3\xA9\x7F");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(wide[1], static_cast<wchar_t>(-61));
    EXPECT_EQ(wide[2], static_cast<wchar_t>(-87));
    EXPECT_EQ(wide[3], 0x7F);
    EXPECT_EQ(wide[4], 0);
    std::free(wide);
}

TEST(Wide, PushNullGivesNil)
{
    lua_State* L = luaL_newstate();
    // A null string pushes nil, while an empty one pushes an empty string.
    pushstringWtoA(L, nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    pushstringWtoA(L, L"");
    EXPECT_STREQ(lua_tostring(L, -1), "");
    lua_close(L);
}
