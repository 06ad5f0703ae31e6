#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <unistd.h>

#include "test_support.h"
#include "testsupport/wait.h"

using namespace QxaCore;

namespace {

// Counts wake-ups until asked to exit.
class Waiter : public CRunnable {
public:
    Waiter() : CRunnable(false, -1, false) {}
    wxString GetThreadName() const override { return "Waiter"; }
    void OnRun() override
    {
        running = true;
        bool awakened = false;
        while (!TestDestroy(60000, &awakened))
            if (awakened)
                ++wakeups;
        sawExit = exitRequested();
    }
    std::atomic<bool> running{false};
    std::atomic<int> wakeups{0};
    std::atomic<bool> sawExit{false};
};

// Blocks in read() on a pipe nobody writes to, until a signal interrupts it.
class Reader : public CRunnable {
public:
    Reader() : CRunnable(false, -1, false)
    {
        if (::pipe(fds) != 0)
            fds[0] = fds[1] = -1;
    }
    ~Reader() override
    {
        join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void OnRun() override
    {
        char c;
        while (!TestDestroy(0, nullptr)) {
            started = true;
            ssize_t n = ::read(fds[0], &c, 1);
            if (n < 0 && errno == EINTR)
                ++interrupted;
        }
    }
    int fds[2];
    std::atomic<bool> started{false};
    std::atomic<int> interrupted{0};
};

}  // namespace

TEST(Runnable, StartAwakenRequestExitJoin)
{
    testsupport::RootDom dom;
    Waiter w;
    w.SetDom(dom.get());
    EXPECT_EQ(w.GetDom(), dom.get());
    ASSERT_TRUE(w.start(50, true, 0));
    EXPECT_FALSE(w.start(50, true, 0));  // only once
    ASSERT_TRUE(testsupport::WaitUntil([&] { return w.running.load(); }));

    w.Awaken();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return w.wakeups.load() == 1; }));
    EXPECT_FALSE(w.exitRequested());

    w.requestExit();
    w.join();  // returns although the wait was for a minute
    EXPECT_TRUE(w.sawExit.load());
    EXPECT_TRUE(w.exitRequested());
    EXPECT_EQ(w.wakeups.load(), 1);
    w.join();  // a second join is harmless
}

TEST(Runnable, TestDestroyTimesOutWithoutWakeUp)
{
    Waiter w;  // never started: TestDestroy still works as a timed wait
    bool awakened = true;
    EXPECT_FALSE(w.TestDestroy(20, &awakened));
    EXPECT_FALSE(awakened);
    w.Awaken();
    EXPECT_FALSE(w.TestDestroy(60000, &awakened));
    EXPECT_TRUE(awakened);
    w.requestExit();
    EXPECT_TRUE(w.TestDestroy(60000, nullptr));
}

TEST(Runnable, InterruptBreaksABlockingCall)
{
    Reader r;
    ASSERT_TRUE(r.start(50, true, 0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.started.load(); }));
    // The signal may arrive just before read() starts; keep interrupting.
    r.requestExit();
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        r.interrupt();
        return r.interrupted.load() > 0;
    }));
    r.join();
    EXPECT_GE(CRunnable::SigThreadDelete, SIGRTMIN);
    EXPECT_LE(CRunnable::SigThreadDelete, SIGRTMAX);
}

TEST(Runnable, DeleteStopsTheThreadAndTheDestructorJoins)
{
    Reader r;
    ASSERT_TRUE(r.start(-1, true, 0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.started.load(); }));
    void* rc = reinterpret_cast<void*>(1);
    // Delete requests exit and interrupts once; a read that had not started
    // yet would block, so keep the signal coming until the thread is gone.
    std::atomic<bool> done{false};
    std::thread nudger([&] {
        while (!done.load()) {
            r.interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    r.Delete(&rc);
    done = true;
    nudger.join();
    EXPECT_EQ(rc, nullptr);

    auto* w = new Waiter;
    ASSERT_TRUE(w->start(50, true, 0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return w->running.load(); }));
    w->requestExit();
    delete w;  // joins the finished thread
}

TEST(Runnable, KindMustMatchAtStart)
{
    Waiter w;
    EXPECT_FALSE(w.start(50, false, 0));
}
