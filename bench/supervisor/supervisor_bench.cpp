// How long the background supervisor takes to bring a dead worker back, beside
// what a bare fork and exec of the same program takes to reach the same point:
// the application module's init.
//
// The supervisor only skips its restart delay for a worker that outlived the
// 512-second window, which a benchmark cannot wait for. So each sample starts
// a fresh agent, kills its first worker and times the first restart, which
// waits exactly 1000 ms (an absolute monotonic sleep) between the reap and the
// fork; that delay is subtracted. Whatever the sleep overshoots stays in the
// supervisor's figure. The two kinds of sample alternate so both see the same
// machine load.
//
// Usage: bench_supervisor [samples]   (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"
#include "testsupport/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFirstRestartDelayMs = 1000.0;

// init reports the worker's pid through a FIFO, so the bench learns the
// moment init runs without polling.
const char* const kApp = R"lua(
local M = {}
function M.init()
  local stat = assert(io.open("/proc/self/stat"))
  local pid = stat:read("*n")
  stat:close()
  local fifo = assert(io.open(os.getenv("QXA_BENCH_FIFO"), "a"))
  fifo:write(pid, "\n")
  fifo:close()
  return 0
end
return M
)lua";

double _millis_since(Clock::time_point t0, Clock::time_point t1)
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

class InitChannel {
public:
    explicit InitChannel(const std::string& path) : m_path(path)
    {
        mkfifo(path.c_str(), 0600);
        // Held open for reading and writing, so init's open never blocks and
        // reads never see end-of-file.
        m_fd = open(path.c_str(), O_RDWR);
    }
    ~InitChannel()
    {
        close(m_fd);
        unlink(m_path.c_str());
    }

    // The next pid that an init reported, and when it arrived; 0 on timeout.
    pid_t Next(Clock::time_point& when, int timeoutMs = 20000)
    {
        std::string line;
        for (;;) {
            size_t nl = m_pending.find('\n');
            if (nl != std::string::npos) {
                line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                return atoi(line.c_str());
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return 0;
            char buf[64];
            ssize_t n = read(m_fd, buf, sizeof buf);
            when = Clock::now();
            if (n <= 0)
                return 0;
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }

private:
    std::string m_path;
    std::string m_pending;
    int m_fd = -1;
};

struct Stats {
    double median, mean, min, max;
};

Stats _summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, sum / n, v.front(), v.back()};
}

void _print(const char* what, const Stats& s)
{
    printf("%-44s median %8.2f ms  mean %8.2f  min %8.2f  max %8.2f\n", what, s.median, s.mean, s.min, s.max);
}

bool _wait_gone(pid_t pid, int timeoutMs)
{
    return testsupport::WaitUntil([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, timeoutMs, 5);
}

class Bench {
public:
    Bench() : m_fifo(m_inst.path("init.fifo"))
    {
        m_inst.AddAppModule("qx_agent", kApp);
        mkdir(m_inst.path("run").c_str(), 0700);
        m_env = {{"QXA_BENCH_FIFO", m_inst.path("init.fifo")}, {"QXA_TEST_PID_DIR", m_inst.path("run")}};
    }

    // Fork and exec of the program in the foreground, up to its init.
    double BareStart()
    {
        Clock::time_point t0 = Clock::now();
        pid_t pid = m_inst.Start({"-w", m_inst.path("work")}, m_env);
        Clock::time_point t1;
        pid_t reported = m_fifo.Next(t1);
        RunResult r = m_inst.Wait(pid, 20);
        if (reported != pid || !r.exited || r.code != 0)
            Fail("foreground agent", r);
        return _millis_since(t0, t1);
    }

    // From the kill of a supervised worker to the next worker's init, less
    // the first restart's delay.
    double Restart()
    {
        RunResult launch = m_inst.Run({"-b", "-w", m_inst.path("work")}, m_env, 20);
        if (!launch.exited || launch.code != 0)
            Fail("background start", launch);
        Clock::time_point ignored;
        pid_t first = m_fifo.Next(ignored);
        pid_t supervisor = atoi(ReadFile(m_inst.path("run/qx_agent.pid")).c_str());
        if (first <= 0 || supervisor <= 0)
            Fail("first worker", launch);

        Clock::time_point t0 = Clock::now();
        kill(first, SIGKILL);
        Clock::time_point t1;
        pid_t second = m_fifo.Next(t1);
        if (second <= 0 || second == first)
            Fail("restarted worker", launch);

        kill(supervisor, SIGTERM);
        if (!_wait_gone(supervisor, 20000))
            Fail("supervisor end", launch);
        return _millis_since(t0, t1) - kFirstRestartDelayMs;
    }

private:
    [[noreturn]] void Fail(const char* step, const RunResult& r)
    {
        fprintf(stderr, "bench_supervisor: %s failed (status %d)\n%s\nlog:\n%s\n", step, r.waitStatus, r.err.c_str(),
                ReadFile(m_inst.path("work/qx_agent.log")).c_str());
        exit(1);
    }

    Installation m_inst;
    InitChannel m_fifo;
    std::map<std::string, std::string> m_env;
};

}  // namespace

int main(int argc, char** argv)
{
    int samples = argc > 1 ? atoi(argv[1]) : 10;
    if (samples < 1) {
        fprintf(stderr, "usage: %s [samples]\n", argv[0]);
        return 2;
    }
    // The supervisor is a grandchild; as a subreaper the bench can reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    Bench bench;
    bench.BareStart();  // warm the page cache
    std::vector<double> bare, restart;
    for (int i = 0; i < samples; ++i) {
        bare.push_back(bench.BareStart());
        restart.push_back(bench.Restart());
    }
    Stats b = _summarise(bare);
    Stats r = _summarise(restart);
    printf("samples: %d\n", samples);
    _print("fork+exec to init (foreground)", b);
    _print("worker death to next init, less 1000 ms", r);
    printf("a supervised restart costs %.0f%% of a bare start (medians; goal: at most 120%%)\n",
           100.0 * r.median / b.median);
    return 0;
}
