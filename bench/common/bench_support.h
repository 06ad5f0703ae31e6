// What the file-system and catalogue benchmarks share: timing one child
// process (wall time, and its processor time from the kernel's accounting),
// medians, and the load average printed beside every figure.
#ifndef BENCH_COMMON_BENCH_SUPPORT_H
#define BENCH_COMMON_BENCH_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

struct Timing {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of user and system time of the child
    bool ok = false;
};

// Runs `work` in a child process (its result is the exit status: 0 for
// success) and times it from fork to exit.
inline Timing TimeChild(const std::function<int()>& work)
{
    Timing t;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work());
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    t.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

// Runs a command line through the shell in a child, output discarded.
inline int Shell(const std::string& command)
{
    const std::string quiet = command + " > /dev/null 2>&1";
    return std::system(quiet.c_str()) == 0 ? 0 : 1;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string LoadAverage()
{
    double load[3];
    if (::getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// One contender of a benchmark: each round runs `prepare` (untimed), then
// times `run`.
struct Contender {
    std::string label;
    std::function<bool()> prepare;
    std::function<Timing()> run;
    std::vector<double> wall, cpu;
};

// Rounds of one run of every contender, in reverse order every other round
// so that a drift of the machine's load weighs on each alike. False when a
// run failed.
inline bool RunRounds(std::vector<Contender>& all, int rounds)
{
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < all.size(); ++i) {
            Contender& c = all[r % 2 == 0 ? i : all.size() - 1 - i];
            if (c.prepare && !c.prepare()) {
                std::fprintf(stderr, "%s: cannot prepare the run\n", c.label.c_str());
                return false;
            }
            const Timing t = c.run();
            if (!t.ok) {
                std::fprintf(stderr, "%s: the run failed\n", c.label.c_str());
                return false;
            }
            c.wall.push_back(t.wall);
            c.cpu.push_back(t.cpu);
        }
    }
    return true;
}

inline void PrintContenders(const std::vector<Contender>& all)
{
    for (const Contender& c : all)
        std::printf("%-44s wall %8.3f s  cpu %8.3f s  (median of %zu)\n", c.label.c_str(), Median(c.wall),
                    Median(c.cpu), c.wall.size());
}

}  // namespace bench

#endif
