#include <gtest/gtest.h>

#include <thread>

#include <lua.hpp>
#include <wx/sstream.h>

#include "archive_cache.h"
#include "test_support.h"

using namespace QxaCore;

TEST(ArchiveThreads, SeveralInterpretersShareOneArchiveDirectory)
{
    testsupport::TempDir tmp;
    testsupport::RootDom dom;
    std::string zip = tmp / "shared.qxe";
    std::vector<testsupport::ZipEntry> items;
    for (int i = 0; i < 30; ++i)
        items.push_back({"mods/m" + std::to_string(i) + ".lua",
                         "return {n = " + std::to_string(i) + ", pad = '" + std::string(500, 'p') + "'}"});
    testsupport::WriteZip(zip, items);
    dom->Set("app.lua.zippath", zip);

    uint64_t before = detail::ArchiveDirectoryReads();
    std::vector<int> sums(6, -1);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sums.size(); ++t) {
        threads.emplace_back([&, t] {
            CLuaInterpreter lua(false, "t.lua", true);
            dom->RegisterLoader(lua.L());
            wxStringInputStream in("local s = 0 for i = 0, 29 do s = s + require('mods.m' .. i).n end return s");
            if (lua.RunScript(in, 0, 1, "sum", nullptr) == 0)
                sums[t] = static_cast<int>(lua_tointeger(lua.L(), -1));
        });
    }
    for (auto& th : threads)
        th.join();
    for (int s : sums)
        EXPECT_EQ(s, 435);
    EXPECT_EQ(detail::ArchiveDirectoryReads() - before, 1u);
}
