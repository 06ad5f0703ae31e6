// Times, in one run, (a) qx_agent from fork to its exit, and to the end of a
// trivial application's init (init reports through a FIFO, then returns 1), (b) the
// same with 1,000 unused modules beside it in the application archive, and the
// floor: (c) a bare framework console program plus (d) `lua5.2 -e ""`; for
// scale also (e) a program that does only the agent's OpenSSL start-up.
//
// The run is made of rounds; in each round every program runs one block of
// its own (a first run that warms up and is not counted, then the counted
// runs), (a) and (b) side by side, and every other round in the reverse
// order, so that a drift of the machine's load weighs on each program alike.
// Each run gives the wall time to the exit (every program alike; for the
// agent also to the end of init), and from the child's
// resource usage its processor time (user + system, whole run, which
// depends much less on what else the machine does) and its page faults.
//
// What 1,000 unused modules add is judged from the rounds: in each, the
// median of (b)'s block less the median of (a)'s. The report gives the
// median of these differences with their quartiles, and a 95 % confidence
// interval of that median (from the order statistics, so no distribution is
// assumed); a difference whose interval holds zero cannot be told from zero
// at this run's spread, and the 1 ms goal is met when the interval lies below
// it. The last line sums it up with the load average. A third argument sets
// the number of unused modules; with 0 both agents are the same, and the
// report shows what the method makes of no difference.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// How long a run may take to reach the end of init before it counts as failed.
constexpr int kInitTimeoutMs = 10000;

struct Sample {
    double wall = 0;  // milliseconds to the child's exit
    double init = 0;  // milliseconds to the end of init (the exit for the floors)
    double cpu = 0;   // milliseconds of user and system time, all threads
    double faults = 0;
};

// Milliseconds from fork to the end of the child and, when `fifo` is given,
// to the child's first write to it (the end of the application's init); and
// the processor time and page faults of the child until it ended. False when
// the child did not report.
bool _time_run(const std::vector<std::string>& words, const std::string& fifo, Sample& sample)
{
    std::vector<char*> argv;
    for (const auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    bool signalled = true;
    if (!fifo.empty()) {
        // Opened without blocking and polled, so that an agent that never
        // reaches init fails the run instead of stalling the benchmark.
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct pollfd ready {
            fd, POLLIN, 0
        };
        char c;
        signalled = fd >= 0 && poll(&ready, 1, kInitTimeoutMs) == 1 && read(fd, &c, 1) == 1;
        if (fd >= 0)
            close(fd);
        if (!signalled)
            kill(pid, SIGKILL);
    }
    const auto initEnd = std::chrono::steady_clock::now();
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    sample.wall = std::chrono::duration<double, std::milli>(end - start).count();
    sample.init = fifo.empty() ? sample.wall : std::chrono::duration<double, std::milli>(initEnd - start).count();
    sample.cpu =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    sample.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
    return signalled;
}

// The value at fraction `q` of the sorted values (0.5: the median).
double _quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    double at = q * static_cast<double>(v.size() - 1);
    size_t below = static_cast<size_t>(at);
    if (below + 1 >= v.size())
        return v.back();
    return v[below] + (at - static_cast<double>(below)) * (v[below + 1] - v[below]);
}

double _median(const std::vector<double>& v)
{
    return _quantile(v, 0.5);
}

// A 95 % confidence interval of the median of `v`: the k-th smallest and
// k-th largest value, with k the largest number for which at most 2.5 % of
// samples would have fewer than k values below the median. The whole range
// when there are too few values for that.
void _median_interval(std::vector<double> v, double& low, double& high)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size(), k = 0;
    // Binomial(n, 1/2) probabilities, added up from 0.
    double term = std::pow(0.5, static_cast<double>(n)), below = 0;
    for (size_t i = 0; i < n; ++i) {
        below += term;
        if (below > 0.025)
            break;
        k = i + 1;
        term = term * static_cast<double>(n - i) / static_cast<double>(i + 1);
    }
    k = std::max<size_t>(k, 1);
    low = n ? v[k - 1] : 0;
    high = n ? v[n - k] : 0;
}

// An agent installation in `dir` whose application archive holds the trivial
// application and `unused` modules nobody loads.
// `installed` is the program folder of `cmake --install` of the build: the
// agent is timed as it ships (run paths relative to the program), not as the
// build tree's copy, whose run path ends in an empty entry that makes the
// loader search the current folder for every library first.
bool _install(const std::string& installed, const std::string& dir, int unused)
{
    fs::create_directories(dir + "/qxa_core");
    fs::copy_file(installed + "/qx_agent", dir + "/qx_agent");
    fs::copy(installed + "/lib", dir + "/lib", fs::copy_options::recursive);
    if (!testsupport::WriteFile(dir + "/stage/qx_agent.lua",
                                "return { init = function()\n"
                                "  local f = io.open(dom:get('bench.fifo'), 'w') f:write('x') f:close()\n"
                                "  return 1 end }\n"))
        return false;
    for (int i = 0; i < unused; ++i) {
        std::string body = "local M = {}\nfunction M.f(x) return x + " + std::to_string(i) + " end\nreturn M\n";
        if (!testsupport::WriteFile(dir + "/stage/unused/m" + std::to_string(i) + ".lua", body))
            return false;
    }
    std::string zip = "cd '" + dir + "/stage' && zip -qr '" + dir + "/qxa_core/qx_agent.qxe' .";
    return system(zip.c_str()) == 0;
}

struct Program {
    Program(const char* l, std::vector<std::string> w, std::string f)
        : label(l), words(std::move(w)), fifo(std::move(f))
    {}
    const char* label;
    std::vector<std::string> words;
    std::string fifo;
    std::vector<double> wall, init, cpu, faults;           // every counted run
    std::vector<double> blockWall, blockCpu, blockFaults;  // the median of each block
    std::vector<double> fastestWall, leastCpu;             // the least of each block
};

// Runs one block of `p`; false when a run did not report.
bool _run_block(Program& p, int runs)
{
    Sample sample;
    if (!_time_run(p.words, p.fifo, sample))  // warm-up, not counted
        return false;
    std::vector<double> wall, cpu, faults;
    for (int i = 0; i < runs; ++i) {
        if (!_time_run(p.words, p.fifo, sample))
            return false;
        wall.push_back(sample.wall);
        p.init.push_back(sample.init);
        cpu.push_back(sample.cpu);
        faults.push_back(sample.faults);
    }
    p.wall.insert(p.wall.end(), wall.begin(), wall.end());
    p.cpu.insert(p.cpu.end(), cpu.begin(), cpu.end());
    p.faults.insert(p.faults.end(), faults.begin(), faults.end());
    p.blockWall.push_back(_median(wall));
    p.blockCpu.push_back(_median(cpu));
    p.blockFaults.push_back(_median(faults));
    p.fastestWall.push_back(*std::min_element(wall.begin(), wall.end()));
    p.leastCpu.push_back(*std::min_element(cpu.begin(), cpu.end()));
    return true;
}

std::vector<double> _differences(const std::vector<double>& more, const std::vector<double>& base)
{
    std::vector<double> d;
    for (size_t i = 0; i < more.size() && i < base.size(); ++i)
        d.push_back(more[i] - base[i]);
    return d;
}

struct Difference {
    double median, q1, q3, low, high;
};

Difference _summarise(const std::vector<double>& d)
{
    Difference s;
    s.median = _median(d);
    s.q1 = _quantile(d, 0.25);
    s.q3 = _quantile(d, 0.75);
    _median_interval(d, s.low, s.high);
    return s;
}

const char* _sign(const Difference& d)
{
    if (d.low > 0)
        return "above zero";
    if (d.high < 0)
        return "below zero";
    return "cannot be told from zero";
}

void _print_difference(const char* what, const Difference& d, const char* unit)
{
    printf("  %-36s %+7.2f %-2s; %+.2f to %+.2f; %+.2f to %+.2f: %s\n", what, d.median, unit, d.q1, d.q3, d.low, d.high,
           _sign(d));
}

std::string _load_average()
{
    double load[3];
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 30;
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    int unused = argc > 3 ? atoi(argv[3]) : 1000;
    if (rounds < 1 || runs < 1 || unused < 0) {
        fprintf(stderr, "usage: %s [ROUNDS] [RUNS PER BLOCK] [UNUSED MODULES]\n", argv[0]);
        return 2;
    }
    testsupport::TempDir scratch("qxa_startup_");
    const std::string& dir = scratch.path();
    const std::string install = "cmake --install '" BUILD_DIR "' --prefix '" + dir + "/root' > /dev/null";
    if (system(install.c_str()) != 0) {
        fprintf(stderr, "cannot install the build into %s\n", dir.c_str());
        return 1;
    }
    const std::string installed = dir + "/root/opt/qx_agent";
    if (!_install(installed, dir + "/small", 0) || !_install(installed, dir + "/large", unused)) {
        fprintf(stderr, "cannot build the test installations under %s (is zip installed?)\n", dir.c_str());
        return 1;
    }
    std::string fifo = dir + "/init.fifo";
    mkfifo(fifo.c_str(), 0600);
    auto agent = [&](const std::string& where) {
        return std::vector<std::string>{where + "/qx_agent", "-w", dir + "/work", "-d", "bench.fifo=" + fifo};
    };
    std::string withUnused = "  with " + std::to_string(unused) + " unused modules";
    std::vector<Program> programs = {
        {"qx_agent to end of init", agent(dir + "/small"), fifo},
        {withUnused.c_str(), agent(dir + "/large"), fifo},
        {"bare console program", {BARE_BINARY}, ""},
        {"lua5.2 -e \"\"", {"lua5.2", "-e", ""}, ""},
        {"OpenSSL start-up alone", {OPENSSL_BINARY}, ""},
    };
    std::string loadBefore = _load_average();
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        for (size_t i = 0; i < programs.size() && ok; ++i)
            ok = _run_block(programs[r % 2 == 0 ? i : programs.size() - 1 - i], runs);
    }
    if (!ok) {
        fprintf(stderr, "a run did not report the end of its start\n");
        return 1;
    }
    const Program &small = programs[0], &large = programs[1], &bare = programs[2], &lua = programs[3];

    printf("%d rounds of one block of %d runs (after one not counted) per program, in reverse order every\n"
           "other round; medians of all counted runs: wall time to the end of init, processor time (user +\n"
           "system) and page faults of the whole run\n",
           rounds, runs);
    for (const Program& p : programs)
        printf("%-30s to exit %7.2f ms  to end of init %7.2f ms  cpu %7.2f ms  %6.0f page faults\n", p.label,
               _median(p.wall), _median(p.init), _median(p.cpu), _median(p.faults));
    // Every program timed to its exit; the agent's init end beside it.
    double ratio = _median(small.wall) / (_median(bare.wall) + _median(lua.wall));
    double initRatio = _median(small.init) / (_median(bare.wall) + _median(lua.wall));
    double cpuRatio = _median(small.cpu) / (_median(bare.cpu) + _median(lua.cpu));
    std::vector<double> roundRatios;
    for (int r = 0; r < rounds; ++r)
        roundRatios.push_back(small.blockWall[r] / (bare.blockWall[r] + lua.blockWall[r]));
    printf("ratio agent / (bare + lua), all to exit: %5.2f (goal <= 1.3; rounds' quartiles %.2f to %.2f), "
           "processor time %5.2f (goal <= 1.4); agent to end of init %5.2f\n",
           ratio, _quantile(roundRatios, 0.25), _quantile(roundRatios, 0.75), cpuRatio, initRatio);

    Difference wall = _summarise(_differences(large.blockWall, small.blockWall));
    Difference cpu = _summarise(_differences(large.blockCpu, small.blockCpu));
    Difference faults = _summarise(_differences(large.blockFaults, small.blockFaults));
    Difference fastest = _summarise(_differences(large.fastestWall, small.fastestWall));
    Difference least = _summarise(_differences(large.leastCpu, small.leastCpu));
    printf("%d unused modules add, per round (median; quartiles; 95 %% interval of the median):\n", unused);
    _print_difference("wall", wall, "ms");
    _print_difference("processor time", cpu, "ms");
    _print_difference("page faults", faults, "");
    _print_difference("wall, fastest run of each block", fastest, "ms");
    _print_difference("processor time, least of each block", least, "ms");
    const char* goal = wall.high <= 1 && cpu.high <= 1 ? "met"
                       : wall.low > 1 || cpu.low > 1   ? "not met"
                                                       : "not shown at this spread";
    printf("  goal <= 1 ms (both intervals below it): %s\n", goal);
    printf("summary: agent to exit %.2f ms (to end of init %.2f ms), bare program %.2f ms + lua5.2 %.2f ms, "
           "ratio %.2f (to end of init %.2f, processor time %.2f); %d unused modules %+.2f ms wall [%+.2f, %+.2f], "
           "%+.2f ms processor time "
           "[%+.2f, %+.2f], %+.0f page faults; goal %s; load average %s -> %s\n",
           _median(small.wall), _median(small.init), _median(bare.wall), _median(lua.wall), ratio, initRatio, cpuRatio,
           unused, wall.median, wall.low, wall.high, cpu.median, cpu.low, cpu.high, faults.median, goal,
           loadBefore.c_str(), _load_average().c_str());
    return 0;
}
