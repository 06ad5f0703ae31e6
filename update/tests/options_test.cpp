// Options given from Lua reach the relay with their values: each case reads an
// options table through the module onto a relay context, then asks the relay
// what the context holds.
#include "module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" {
#include <lualib.h>
}

using namespace update;

namespace {

// Every id the module may set; a case expects exactly one of them to be set.
const int kKnownIds[] = {NIMRELAY_OPTION_MAX_BANDWIDTH,       NIMRELAY_OPTION_BUILD_PATCH,
                         NIMRELAY_OPTION_MAX_MERGE,           NIMRELAY_OPTION_DIFF_COUNT,
                         NIMRELAY_OPTION_KEEP_COUNT,          NIMRELAY_OPTION_HTTPS_LEVEL,
                         NIMRELAY_OPTION_FILE_TYPE_BLACKLIST, NIMRELAY_OPTION_CHECK_FILE_TYPE_BLACKLIST,
                         NIMRELAY_OPTION_LOCK_WAIT_MS};

// One expected value on the relay: a number option compares number, and a string option compares
// text.
struct Arrival {
    int id;
    long number;
    const wchar_t* text;  // null for a number option
};

// Each test starts the relay and opens a Lua state; renew swaps in a fresh context so no option
// carries over between cases.
class Options : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(NIMRELAY_Startup(0), 0);
        L = luaL_newstate();
        luaL_openlibs(L);
        renew();
    }

    void TearDown() override
    {
        lua_close(L);
        NIMRELAY_DestroyContext(m_context);
    }

    // A context that holds no option yet. Options never touch the repository,
    // so any folder will do.
    void renew()
    {
        NIMRELAY_DestroyContext(m_context);
        m_context = nullptr;
        std::string folder = ::testing::TempDir();
        std::wstring repository(folder.begin(), folder.end());
        ASSERT_GT(NIMRELAY_CreateContext(&m_context, repository.c_str()), 0);
    }

    // For every known id except setId, both getters must return NIMRELAY_E_FAILED, meaning the
    // option is unset; -1 matches no id and so checks all of them.
    void expectNoneBut(int setId, const std::string& chunk)
    {
        for (int id : kKnownIds) {
            if (id == setId)
                continue;
            long number = 0;
            wchar_t text[8];
            EXPECT_EQ(NIMRELAY_GetOption(m_context, id, &number), NIMRELAY_E_FAILED) << chunk << " set " << id;
            EXPECT_EQ(NIMRELAY_GetStringOption(m_context, id, text, 8), NIMRELAY_E_FAILED) << chunk << " set " << id;
        }
    }

    // Reads the table that the chunk returns as the options of an operation.
    const char* apply(const char* chunk)
    {
        // Leaves the slots below so the chunk's table lands exactly at kOptionsIndex; a chunk
        // giving any other number of values is refused.
        lua_settop(L, kOptionsIndex - 1);
        if (luaL_dostring(L, chunk) != LUA_OK || lua_gettop(L) != kOptionsIndex)
            return "bad chunk";
        int mode = kRemovalPlain;
        // Returns ContextOptions' error text or null; the removal mode it writes is ignored here.
        return ContextOptions(L, m_context, mode);
    }

    void expectArrived(const Arrival& expected, const std::string& chunk)
    {
        long number = 0;
        wchar_t text[64] = {};
        if (expected.text) {
            EXPECT_EQ(NIMRELAY_GetStringOption(m_context, expected.id, text, 64), NIMRELAY_OK) << chunk;
            EXPECT_EQ(std::wstring(text), expected.text) << chunk;
        } else {
            EXPECT_EQ(NIMRELAY_GetOption(m_context, expected.id, &number), NIMRELAY_OK) << chunk;
            EXPECT_EQ(number, expected.number) << chunk;
        }
    }

    NIMRELAY_Context* m_context = nullptr;
    lua_State* L = nullptr;
};

}  // namespace

TEST_F(Options, EachOptionReachesTheRelayUnderItsIdWithItsValue)
{
    struct Case {
        const char* chunk;
        Arrival expected;
    };
    // Conversions shown: the string '7' and the float 3.0 become integers, 2147483648 arrives
    // whole in a long, and the number 42 for a string option arrives as the text "42".
    const Case cases[] = {
        {"return {maxbandwidth = 250}", {NIMRELAY_OPTION_MAX_BANDWIDTH, 250, nullptr}},
        {"return {maxbandwidth = -1}", {NIMRELAY_OPTION_MAX_BANDWIDTH, -1, nullptr}},
        {"return {buildpatch = true}", {NIMRELAY_OPTION_BUILD_PATCH, 1, nullptr}},
        {"return {buildpatch = false}", {NIMRELAY_OPTION_BUILD_PATCH, 0, nullptr}},
        {"return {maxmerge = '7'}", {NIMRELAY_OPTION_MAX_MERGE, 7, nullptr}},
        {"return {diffcount = 3.0}", {NIMRELAY_OPTION_DIFF_COUNT, 3, nullptr}},
        {"return {keepcount = 2147483648}", {NIMRELAY_OPTION_KEEP_COUNT, 2147483648L, nullptr}},
        {"return {httpslevel = 2}", {NIMRELAY_OPTION_HTTPS_LEVEL, 2, nullptr}},
        {"return {enable_check_file_type_blacklist = true}", {NIMRELAY_OPTION_CHECK_FILE_TYPE_BLACKLIST, 1, nullptr}},
        {"return {file_type_blacklist = 'exe;dll'}", {NIMRELAY_OPTION_FILE_TYPE_BLACKLIST, 0, L"exe;dll"}},
        {"return {file_type_blacklist = 42}", {NIMRELAY_OPTION_FILE_TYPE_BLACKLIST, 0, L"42"}},
    };
    for (const Case& c : cases) {
        renew();
        ASSERT_EQ(apply(c.chunk), nullptr) << c.chunk;
        expectArrived(c.expected, c.chunk);
        expectNoneBut(c.expected.id, c.chunk);
    }
}

// Each row of the module's table, a new one too, by the conversion of its kind.
TEST_F(Options, EveryRowArrivesUnderItsIdAlone)
{
    ASSERT_GT(relayOptionCount, 0u);
    for (size_t i = 0; i < relayOptionCount; ++i) {
        const RelayOption& option = relayOptions[i];
        // option.kind indexes both arrays as integer, boolean, string, so -12 given as text, true
        // and 'a;b' exercise each conversion.
        const char* const values[] = {"'-12'", "true", "'a;b'"};
        const Arrival expected[] = {{option.id, -12, nullptr}, {option.id, 1, nullptr}, {option.id, 0, L"a;b"}};
        std::string chunk = std::string("return {") + option.name + " = " + values[option.kind] + "}";
        renew();
        ASSERT_EQ(apply(chunk.c_str()), nullptr) << chunk;
        expectArrived(expected[option.kind], chunk);
        expectNoneBut(option.id, chunk);
    }
}

TEST_F(Options, AllOptionsOfOneTableArrive)
{
    // zu and progress set no relay option yet must not make the table fail.
    ASSERT_EQ(apply("return {maxbandwidth = 100, buildpatch = true, maxmerge = 10, diffcount = 11, keepcount = 12,"
                    " httpslevel = 1, enable_check_file_type_blacklist = false, file_type_blacklist = 'bat',"
                    " zu = true, progress = function() end}"),
              nullptr);
    const Arrival arrivals[] = {
        {NIMRELAY_OPTION_MAX_BANDWIDTH, 100, nullptr},
        {NIMRELAY_OPTION_BUILD_PATCH, 1, nullptr},
        {NIMRELAY_OPTION_MAX_MERGE, 10, nullptr},
        {NIMRELAY_OPTION_DIFF_COUNT, 11, nullptr},
        {NIMRELAY_OPTION_KEEP_COUNT, 12, nullptr},
        {NIMRELAY_OPTION_HTTPS_LEVEL, 1, nullptr},
        {NIMRELAY_OPTION_CHECK_FILE_TYPE_BLACKLIST, 0, nullptr},
        {NIMRELAY_OPTION_FILE_TYPE_BLACKLIST, 0, L"bat"},
    };
    for (const Arrival& arrival : arrivals)
        expectArrived(arrival, "all options");
    long number = 0;
    // The lock wait is not in the table, so it stays unset.
    EXPECT_EQ(NIMRELAY_GetOption(m_context, NIMRELAY_OPTION_LOCK_WAIT_MS, &number), NIMRELAY_E_FAILED);
}

TEST_F(Options, ARefusedValueSetsNothing)
{
    // Refused in turn: a non-numeric string for an integer, a number and a string for booleans, a
    // table for a string.
    const char* const chunks[] = {"return {maxmerge = 'x'}", "return {buildpatch = 1}",
                                  "return {enable_check_file_type_blacklist = 'yes'}",
                                  "return {file_type_blacklist = {}}"};
    for (const char* chunk : chunks) {
        EXPECT_NE(apply(chunk), nullptr) << chunk;
        // There is no renew between chunks, so each refused chunk must leave the same context
        // empty.
        expectNoneBut(-1, chunk);
    }
}

// Each row of the module's table is documented in README's table of options,
// with its kind and the relay's option id.
TEST(OptionsTable, EveryRowIsInTheReadme)
{
    std::ifstream file(UPDATE_README);
    ASSERT_TRUE(file) << UPDATE_README;
    std::stringstream readme;
    readme << file.rdbuf();
    const char* const kinds[] = {"integer", "boolean", "string"};
    ASSERT_GT(relayOptionCount, 0u);
    for (size_t i = 0; i < relayOptionCount; ++i) {
        const RelayOption& option = relayOptions[i];
        // Expected row: newline, backquoted name, kind word, numeric id, then the start of the
        // id's constant name.
        std::string row = "\n| `" + std::string(option.name) + "` | " + kinds[option.kind] + " | " +
                          std::to_string(option.id) + " `NIMRELAY_OPTION_";
        EXPECT_NE(readme.str().find(row), std::string::npos) << "README lacks the row" << row;
    }
}
