/*
 * Tests service manager notification. NotifySocketAddress turns a NOTIFY_SOCKET value into a Unix
 * socket address. WatchdogInterval and WatchdogPingPeriodMs derive the watchdog timing. The
 * --service switch is parsed by ParseCommandLine. CServiceNotifier sends to a real bound socket,
 * and TakeEnvironment must come first: it reads and removes NOTIFY_SOCKET, WATCHDOG_USEC and
 * WATCHDOG_PID. Ready, Stopping and Watchdog then send one datagram each, and a repeated Stopping
 * sends nothing.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_test_access.h"
#include "test_support.h"

namespace {

TEST(ServiceNotify, SocketAddressFromTheEnvironmentValue)
{
    // A path one byte shorter than sun_path, used to probe the size limit.
    const std::string longest(sizeof(sockaddr_un{}.sun_path) - 1, 'p');
    struct Case {
        const char* value;
        bool accepted;
        std::string path;  // sun_path bytes within the address length
    } cases[] = {
        {"/run/systemd/notify", true, std::string("/run/systemd/notify") + '\0'},
        {"@abstract/name", true, std::string("\0abstract/name", 14)},
        {nullptr, false, ""},
        {"", false, ""},
        {"/", false, ""},
        {"@", false, ""},
        {"relative/notify", false, ""},
        {"x", false, ""},
    };
    // An accepted path keeps its terminating zero within the length. A value starting with '@'
    // becomes an abstract name: a leading zero byte and no terminator. Unset, empty, a bare '/' or
    // '@', and relative values are refused.
    for (const Case& c : cases) {
        sockaddr_un address;
        socklen_t length = 0;
        bool accepted = NotifySocketAddress(c.value, &address, &length);
        EXPECT_EQ(c.accepted, accepted) << (c.value ? c.value : "(unset)");
        if (!accepted)
            continue;
        EXPECT_EQ(AF_UNIX, address.sun_family);
        // The length is the offset of sun_path plus the bytes used: for /run/systemd/notify, 19
        // characters plus the zero, so 20.
        ASSERT_EQ(offsetof(sockaddr_un, sun_path) + c.path.size(), length) << c.value;
        EXPECT_EQ(c.path, std::string(address.sun_path, c.path.size())) << c.value;
    }

    // The longest path that leaves room for its terminating zero fits; one
    // more byte does not. An abstract name may use every byte.
    sockaddr_un address;
    socklen_t length = 0;
    // "/" plus longest fills all of sun_path and leaves no room for the zero.
    EXPECT_FALSE(NotifySocketAddress(("/" + longest).c_str(), &address, &length));
    EXPECT_TRUE(NotifySocketAddress(("/" + longest.substr(1)).c_str(), &address, &length));
    EXPECT_TRUE(NotifySocketAddress(("@" + longest).c_str(), &address, &length));
    // An abstract name of full size makes the length the whole structure.
    EXPECT_EQ(sizeof(sockaddr_un), length);
    EXPECT_FALSE(NotifySocketAddress(("@" + longest + "p").c_str(), &address, &length));
}

TEST(ServiceNotify, WatchdogIntervalAskedOfThisProcess)
{
    struct Case {
        const char* usec;
        const char* pid;
        pid_t self;
        uint64_t interval;
    } cases[] = {
        {"30000000", nullptr, 42, 30000000},
        {"30000000", "42", 42, 30000000},
        {"30000000", "43", 42, 0},  // meant for another process
        {"30000000", "", 42, 0},
        {"30000000", "42x", 42, 0},
        {nullptr, nullptr, 42, 0},
        {"", nullptr, 42, 0},
        {"0", nullptr, 42, 0},
        {"-5", nullptr, 42, 0},
        {" 5", nullptr, 42, 0},
        {"5s", nullptr, 42, 0},
        {"99999999999999999999999", nullptr, 42, 0},  // out of range
    };
    // The interval counts only when WATCHDOG_PID is unset or names exactly this process, and
    // WATCHDOG_USEC is a plain positive decimal that fits. Otherwise the result is 0, meaning no
    // watchdog.
    for (const Case& c : cases)
        EXPECT_EQ(c.interval, WatchdogInterval(c.usec, c.pid, c.self))
            << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
}

TEST(ServiceNotify, PingsAtHalfTheInterval)
{
    struct Case {
        uint64_t usec;
        int periodMs;
    } cases[] = {
        {30000000, 15000}, {1000000, 500}, {200000, 100}, {199999, 100},
        {3000, 100},       {1000, 100},    {1, 100},      {UINT64_MAX, INT32_MAX},
    };
    // Half the interval in milliseconds, at least 100 and at most INT32_MAX. 30000000 us gives
    // 15000. 199999 us gives 99, which is raised to 100.
    for (const Case& c : cases)
        EXPECT_EQ(c.periodMs, WatchdogPingPeriodMs(c.usec)) << c.usec;
}

class ServiceSwitch : public ::testing::Test {
protected:
    TempDir dir;
    ScopedApp app;
    bool Parse(std::vector<std::string> more)
    {
        // The program path and -w with a work folder come before the switches under test.
        std::vector<std::string> args{dir / "bin/qx_agent", "-w", dir / "work"};
        args.insert(args.end(), more.begin(), more.end());
        return ParseCommandLine(*app, args);
    }
};

TEST_F(ServiceSwitch, SelectsServiceModeWithoutBackground)
{
    ASSERT_TRUE(Parse({"--service"}));
    EXPECT_TRUE(Inside(*app).service());
    EXPECT_FALSE(Inside(*app).background());
    // Service mode waits for a stop signal instead of going to the background, and app.background
    // is never set.
    EXPECT_TRUE(app->WaitsForStopSignal());
    EXPECT_EQ("true", Inside(*app).dom()->Get("app.service"));
    QxaCore::DomValue unset;
    EXPECT_FALSE(Inside(*app).dom()->Lookup("app.background", unset));
}

TEST_F(ServiceSwitch, ExcludesBackground)
{
    // Both switches together print one line on stderr, fail the parse and leave service mode off.
    std::string err = CaptureStderr([&] { EXPECT_FALSE(Parse({"-b", "--service"})); });
    EXPECT_EQ("--background and --service exclude each other\n", err);
    EXPECT_FALSE(Inside(*app).service());
}

TEST(ServiceNotifier, TakesAndClearsTheManagersVariables)
{
    TempDir dir;
    std::string socketPath = dir / "notify";
    // The notifier's datagrams arrive at this bound socket.
    int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_un address;
    socklen_t length = 0;
    ASSERT_TRUE(NotifySocketAddress(socketPath.c_str(), &address, &length));
    ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&address), length));
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    setenv("WATCHDOG_USEC", "4000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);

    CServiceNotifier notifier;
    // Reads the three variables and removes them from the environment.
    notifier.TakeEnvironment();
    EXPECT_TRUE(notifier.Enabled());
    EXPECT_EQ(4000000u, notifier.WatchdogUsec());
    EXPECT_EQ(nullptr, getenv("NOTIFY_SOCKET"));
    EXPECT_EQ(nullptr, getenv("WATCHDOG_USEC"));
    EXPECT_EQ(nullptr, getenv("WATCHDOG_PID"));

    notifier.Ready();
    notifier.Stopping();
    // A second Stopping sends nothing, so STOPPING=1 arrives only once.
    notifier.Stopping();
    notifier.Watchdog();
    std::string got;
    char buffer[64];
    ssize_t n;
    // MSG_DONTWAIT drains the queued datagrams without blocking, joining each with '|'.
    while ((n = recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        got += std::string(buffer, n) + "|";
    EXPECT_EQ("READY=1|STOPPING=1|WATCHDOG=1|", got);
    close(receiver);

    // Without a socket nothing is sent and no watchdog is kept.
    setenv("WATCHDOG_USEC", "4000000", 1);
    CServiceNotifier silent;
    silent.TakeEnvironment();
    EXPECT_FALSE(silent.Enabled());
    EXPECT_EQ(0u, silent.WatchdogUsec());
}

}  // namespace
