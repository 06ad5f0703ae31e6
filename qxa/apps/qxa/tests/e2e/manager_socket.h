// The service manager's end of the readiness protocol for the end-to-end
// tests: a datagram socket, named by NOTIFY_SOCKET, that records who sent what
// and when.
#ifndef QXA_TESTS_E2E_MANAGER_SOCKET_H
#define QXA_TESTS_E2E_MANAGER_SOCKET_H

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct Notification {
    std::string text;
    pid_t sender = 0;
    std::chrono::steady_clock::time_point at;
};

// The manager's end: a datagram socket that records who sent what.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        int on = 1;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~ManagerSocket() { close(m_fd); }

    // The next notification, or one with empty text after `timeoutMs`.
    Notification Next(int timeoutMs)
    {
        Notification n;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return n;
        char data[256];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t size = recvmsg(m_fd, &msg, 0);
        n.at = std::chrono::steady_clock::now();
        if (size <= 0)
            return n;
        n.text.assign(data, size);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                n.sender = reinterpret_cast<ucred*>(CMSG_DATA(c))->pid;
        return n;
    }

    // Notifications other than watchdog pings are returned; pings are
    // collected into `pings`.
    Notification NextState(int timeoutMs, std::vector<Notification>& pings)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return Notification();
            Notification n = Next(left);
            if (n.text != "WATCHDOG=1")
                return n;
            pings.push_back(n);
        }
    }

private:
    std::string m_path;
    int m_fd = -1;
};

#endif
