// The agent's side of a service manager's readiness protocol (systemd's
// sd_notify): one datagram per state change to the socket named by
// $NOTIFY_SOCKET, and watchdog pings when $WATCHDOG_USEC asks for them.
#ifndef QXA_APPS_QXA_SERVICE_NOTIFY_H
#define QXA_APPS_QXA_SERVICE_NOTIFY_H

#include <atomic>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// The address named by a $NOTIFY_SOCKET value: an absolute path, or an
// abstract name written with a leading "@". False for anything else (unset,
// empty, relative, too long).
bool NotifySocketAddress(const char* value, sockaddr_un* address, socklen_t* length);

// The watchdog interval in microseconds that $WATCHDOG_USEC asks of process
// `self`, or 0 for none: the value must be a positive decimal number and, when
// $WATCHDOG_PID is given, that must name `self`.
uint64_t WatchdogInterval(const char* usec, const char* pid, pid_t self);

// Watchdog pings are never closer than this, whatever the manager asks: a
// tiny interval must not make the agent spend its time pinging.
constexpr int kMinWatchdogPingMs = 100;

// The period in milliseconds of the pings for a watchdog interval of `usec`
// microseconds: half of it, so that one late ping is not yet fatal; at least
// kMinWatchdogPingMs, at most what a timer takes.
int WatchdogPingPeriodMs(uint64_t usec);

class CServiceNotifier {
public:
    CServiceNotifier() = default;
    ~CServiceNotifier();
    CServiceNotifier(const CServiceNotifier&) = delete;
    CServiceNotifier& operator=(const CServiceNotifier&) = delete;

    // Takes the manager's variables out of the environment, so that programs
    // the agent starts do not speak for it. Call before any other thread runs.
    void TakeEnvironment();
    bool Enabled() const { return m_socket >= 0; }
    // Microseconds within which the manager wants a ping; 0 for none.
    uint64_t WatchdogUsec() const { return m_watchdogUsec; }

    void Ready() { Send("READY=1"); }
    // Sends STOPPING=1 the first time only.
    void Stopping();
    void Watchdog() { Send("WATCHDOG=1"); }

private:
    // Never waits: a manager that does not read loses the message.
    bool Send(const char* state);

    int m_socket = -1;
    sockaddr_un m_address{};
    socklen_t m_addressLength = 0;
    uint64_t m_watchdogUsec = 0;
    std::atomic<bool> m_stopping{false};
};

#endif
