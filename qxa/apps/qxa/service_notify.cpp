/*
 * Turns the service manager's environment variables into a datagram socket and address, and sends
 * state strings there. TakeEnvironment must run first: it parses the variables, opens the socket
 * and removes them from the environment. Each later notification goes through Send, which does
 * nothing while no socket is open.
 */
#include "service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "host_trace.h"

bool NotifySocketAddress(const char* value, sockaddr_un* address, socklen_t* length)
{
    // A lone "/" or "@" names nothing and is refused.
    if (!value || (value[0] != '/' && value[0] != '@') || value[1] == '\0')
        return false;
    size_t size = strlen(value);
    // An abstract name has no terminating zero; a path needs room for one.
    if (size > sizeof address->sun_path - (value[0] == '/' ? 1 : 0))
        return false;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, value, size);
    if (value[0] == '@')
        address->sun_path[0] = '\0';
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (value[0] == '/' ? 1 : 0));
    return true;
}

namespace {

// A whole, positive decimal number without sign or spaces; 0 otherwise.
uint64_t _decimal(const char* text)
{
    // Checking the first character rejects the signs and leading spaces that strtoull would
    // accept; errno catches overflow, and end catches any trailing text.
    if (!text || *text < '0' || *text > '9')
        return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return 0;
    return value;
}

}  // namespace

uint64_t WatchdogInterval(const char* usec, const char* pid, pid_t self)
{
    // A WATCHDOG_PID that is not a number parses as 0, so it does not match this process.
    if (pid && _decimal(pid) != static_cast<uint64_t>(self))
        return 0;
    return _decimal(usec);
}

int WatchdogPingPeriodMs(uint64_t usec)
{
    // Half the interval in milliseconds: 30000000 µs gives 15000 ms, while 100000 µs gives 50 ms
    // and is raised to the minimum.
    uint64_t ms = usec / 2000;
    if (ms < kMinWatchdogPingMs)
        return kMinWatchdogPingMs;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

CServiceNotifier::~CServiceNotifier()
{
    if (m_socket >= 0)
        close(m_socket);
}

void CServiceNotifier::TakeEnvironment()
{
    m_watchdogUsec = WatchdogInterval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
    if (NotifySocketAddress(getenv("NOTIFY_SOCKET"), &m_address, &m_addressLength))
        m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    else if (getenv("NOTIFY_SOCKET"))
        wxLogWarning("Ignoring NOTIFY_SOCKET '%s': not an absolute path or abstract name",
                     wxString::FromUTF8(getenv("NOTIFY_SOCKET")));
    // Without a socket no ping could arrive, so the watchdog is turned off.
    if (m_socket < 0)
        m_watchdogUsec = 0;
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

void CServiceNotifier::Stopping()
{
    // exchange makes the check and the mark one step, so two threads cannot both send.
    if (!m_stopping.exchange(true))
        Send("STOPPING=1");
}

bool CServiceNotifier::Send(const char* state)
{
    if (m_socket < 0)
        return false;
    ssize_t sent = sendto(m_socket, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&m_address), m_addressLength);
    if (sent < 0) {
        QXA_TRACE("Service manager notification '%s' not sent: %s", state, wxSysErrorMsgStr(errno));
        return false;
    }
    return true;
}
