/*
 * Tests the archive searcher used from several threads, each with its own interpreter registered
 * on one shared root DOM. The first test has six threads load the same thirty modules and checks
 * every sum while the archive's directory is read only once. The second switches the list between
 * two archives while threads require, and checks that each result comes from one of them and that
 * every thread sees the final list.
 */
#include <gtest/gtest.h>

#include <atomic>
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
    // -1 marks a thread whose script failed.
    std::vector<int> sums(6, -1);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sums.size(); ++t) {
        // Each thread builds and registers its own interpreter; only the DOM and the archive's
        // cached directory are shared.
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
    // One directory read across all threads, so the cache is shared rather than kept per
    // interpreter.
    EXPECT_EQ(detail::ArchiveDirectoryReads() - before, 1u);
}

// A list changed on one thread while others require: each require finds the
// module in one of the two lists, and once the change is done every thread
// sees the last list.
TEST(ArchiveThreads, AListChangedWhileOthersRequireIsSeenOnceSet)
{
    testsupport::TempDir tmp;
    testsupport::RootDom dom;
    const std::string zips[] = {tmp / "one.qxe", tmp / "two.qxe"};
    testsupport::WriteZip(zips[0], {{"which.lua", "return 'one'"}});
    testsupport::WriteZip(zips[1], {{"which.lua", "return 'two'"}});
    dom->Set("app.lua.zippath", zips[0]);

    const int rounds = 200;
    // started counts threads past their first require; changed tells them the switching is over.
    std::atomic<bool> changed{false};
    std::atomic<size_t> started{0};
    std::vector<std::string> bad(4), last(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < bad.size(); ++t) {
        threads.emplace_back([&, t] {
            CLuaInterpreter lua(false, "t.lua", true);
            dom->RegisterLoader(lua.L());
            auto which = [&lua] {
                wxStringInputStream in("package.loaded.which = nil return require 'which'");
                // A failed run counts as "error", and lua_settop empties the stack for the next
                // round.
                std::string r = lua.RunScript(in, 0, 1, "which", nullptr) == 0 ? lua_tostring(lua.L(), -1) : "error";
                lua_settop(lua.L(), 0);
                return r;
            };
            // Threads stop early once changed is set; bad keeps the last wrong result of each
            // thread.
            for (int i = 0; i < rounds && !changed.load(); ++i) {
                std::string r = which();
                if (r != "one" && r != "two")
                    bad[t] = r;
                if (i == 0)
                    ++started;
            }
            while (!changed.load())
                std::this_thread::yield();
            last[t] = which();
        });
    }
    // Every thread has read the first list before it changes.
    while (started.load() < bad.size())
        std::this_thread::yield();
    // With (i + 1) % 2 the switches end on one.qxe, so the final Set below is what makes two.qxe
    // the list every thread must see.
    for (int i = 0; i < rounds; ++i)
        dom->Set("app.lua.zippath", zips[(i + 1) % 2]);
    dom->Set("app.lua.zippath", zips[1]);
    changed.store(true);
    for (auto& th : threads)
        th.join();
    for (size_t t = 0; t < bad.size(); ++t) {
        EXPECT_EQ(bad[t], "") << t;
        // After changed is stored, each thread's next require gives 'two'.
        EXPECT_EQ(last[t], "two") << t;
    }
}
