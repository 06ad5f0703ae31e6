/*
 * Stresses CDom and trace checks from several threads. In the first test, eight threads each write
 * their own integer keys while all of them overwrite one shared text and one shared flag, and
 * every read must see one whole value. In the second, the root is deleted while four threads keep
 * calling LogTraceIsEnabled; afterwards tracing must read as off, and the readers must finish and
 * join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

using namespace QxaCore;
using testsupport::TempDir;

TEST(DomThreads, ConcurrentWritersAndReadersSeeWholeValues)
{
    testsupport::RootDom dom;
    const int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string own = "thread." + std::to_string(t) + ".";
            for (int i = 0; i < kRounds; ++i) {
                // i % 50 gives 50 keys per thread, so the final count is 8 × 50 = 400. The last
                // write to thread.3.49 is at i = 1999, which equals kRounds - 1.
                dom->SetWx(own + std::to_string(i % 50), int64_t(i));
                dom->Set("shared.text", t % 2 ? "odd-odd-odd" : "even");
                std::string v = dom->Get("shared.text");
                ASSERT_TRUE(v == "odd-odd-odd" || v == "even") << v;
                bool flag = false;
                dom->Set("shared.flag", true);
                ASSERT_TRUE(dom->Get("shared.flag", flag));
                if (i % 100 == 0)
                    dom->Keys("thread.");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(dom->Keys("thread.").size(), static_cast<size_t>(kThreads * 50));
    EXPECT_EQ(dom->Get("thread.3.49"), std::to_string(kRounds - 1));
}

TEST(DomThreads, TraceReadersSurviveTheRootGoingAway)
{
    TempDir tmp;
    bool created = false;
    CDom* root = CDom::New(nullptr, nullptr, &created, false);
    ASSERT_TRUE(created);
    root->Set("app.trace", "Other");
    std::atomic<bool> stop{false};
    std::atomic<int> enabledSeen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load())
                if (LogTraceIsEnabled("Other"))
                    ++enabledSeen;
        });
    // Waiting until some reader has seen tracing on makes the delete below race with readers that
    // are already active.
    while (enabledSeen.load() == 0)
        std::this_thread::yield();
    delete root;
    EXPECT_EQ(CDom::Root(), nullptr);
    EXPECT_FALSE(LogTraceIsEnabled("Other"));
    stop = true;
    for (auto& th : readers)
        th.join();
}
