// Times, in one run, (a) qx_agent from fork to the end of a trivial
// application's init (init reports through a FIFO, then returns 1), (b) the
// same with 1,000 unused modules beside it in the application archive, and the
// floor: (c) a bare framework console program plus (d) `lua5.2 -e ""`; for
// scale also (e) a program that does only the agent's OpenSSL start-up.
// Each program runs in a block of its own (the first run of a block warms
// up and is not counted), the blocks alternate between the programs, and
// the figures are medians over all counted runs. Beside the wall time to the
// end of init, each run's processor time (user + system, whole run, from the
// child's resource usage) is taken: it depends much less on what else the
// machine is doing. The last line sums it up with the load average.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Sample {
    double wall = -1;  // milliseconds
    double cpu = -1;   // milliseconds of user and system time, all threads
};

// Milliseconds from fork to the end of the child, or, when `fifo` is given,
// to the child's first write to it (the end of the application's init); and
// the processor time the child used until it ended.
Sample Time(const std::vector<std::string>& words, const std::string& fifo)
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
        int fd = open(fifo.c_str(), O_RDONLY);
        char c;
        signalled = read(fd, &c, 1) == 1;
        close(fd);
    }
    auto end = std::chrono::steady_clock::now();
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (fifo.empty())
        end = std::chrono::steady_clock::now();
    Sample sample;
    if (signalled) {
        sample.wall = std::chrono::duration<double, std::milli>(end - start).count();
        sample.cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    return sample;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool WriteText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

// An agent installation in `dir` whose application archive holds the trivial
// application and `unused` modules nobody loads.
bool Install(const std::string& dir, int unused)
{
    fs::create_directories(dir + "/qxa_core");
    fs::create_directories(dir + "/stage/unused");
    fs::copy_file(AGENT_BINARY, dir + "/qx_agent");
    if (!WriteText(dir + "/stage/qx_agent.lua",
                   "return { init = function()\n"
                   "  local f = io.open(dom:get('bench.fifo'), 'w') f:write('x') f:close()\n"
                   "  return 1 end }\n"))
        return false;
    for (int i = 0; i < unused; ++i) {
        std::string body = "local M = {}\nfunction M.f(x) return x + " + std::to_string(i) + " end\nreturn M\n";
        if (!WriteText(dir + "/stage/unused/m" + std::to_string(i) + ".lua", body))
            return false;
    }
    std::string zip = "cd '" + dir + "/stage' && zip -qr '" + dir + "/qxa_core/qx_agent.qxe' .";
    return system(zip.c_str()) == 0;
}

struct Program {
    const char* label;
    std::vector<std::string> words;
    std::string fifo;
    std::vector<double> wall, cpu;
};

std::string LoadAverage()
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
    int blocks = argc > 1 ? atoi(argv[1]) : 8;
    int runs = argc > 2 ? atoi(argv[2]) : 10;
    if (blocks < 1 || runs < 1) {
        fprintf(stderr, "usage: %s [BLOCKS] [RUNS PER BLOCK]\n", argv[0]);
        return 2;
    }
    char tmpl[] = "/tmp/qxa_startup_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    if (!Install(dir + "/small", 0) || !Install(dir + "/large", 1000)) {
        fprintf(stderr, "cannot build the test installations under %s (is zip installed?)\n", dir.c_str());
        return 1;
    }
    std::string fifo = dir + "/init.fifo";
    mkfifo(fifo.c_str(), 0600);
    auto agent = [&](const std::string& where) {
        return std::vector<std::string>{where + "/qx_agent", "-w", dir + "/work", "-d", "bench.fifo=" + fifo};
    };
    std::vector<Program> programs = {
        {"qx_agent to end of init", agent(dir + "/small"), fifo, {}, {}},
        {"  with 1,000 unused modules", agent(dir + "/large"), fifo, {}, {}},
        {"bare console program", {BARE_BINARY}, "", {}, {}},
        {"lua5.2 -e \"\"", {"lua5.2", "-e", ""}, "", {}, {}},
        {"OpenSSL start-up alone", {OPENSSL_BINARY}, "", {}, {}},
    };
    std::string loadBefore = LoadAverage();
    for (int b = 0; b < blocks; ++b) {
        for (Program& p : programs) {
            Time(p.words, p.fifo);  // warm-up, not counted
            for (int i = 0; i < runs; ++i) {
                Sample sample = Time(p.words, p.fifo);
                p.wall.push_back(sample.wall);
                p.cpu.push_back(sample.cpu);
            }
        }
    }
    fs::remove_all(dir);

    std::vector<double> m, c;
    printf("%d blocks of %d runs per program, alternating; medians of wall time to the end of init and of\n"
           "processor time (user + system) of the whole run\n",
           blocks, runs);
    for (const Program& p : programs) {
        m.push_back(Median(p.wall));
        c.push_back(Median(p.cpu));
        printf("%-30s %7.2f ms  cpu %7.2f ms\n", p.label, m.back(), c.back());
    }
    printf("ratio agent / (bare + lua):     %5.2f (goal <= 1.5), processor time %5.2f\n", m[0] / (m[2] + m[3]),
           c[0] / (c[2] + c[3]));
    printf("1,000 unused modules add:      %6.2f ms (goal <= 1), processor time %6.2f ms\n", m[1] - m[0], c[1] - c[0]);
    printf("summary: agent to end of init %.2f ms, bare program %.2f ms + lua5.2 %.2f ms, ratio %.2f; "
           "1,000 unused modules %+.2f ms; processor time ratio %.2f, 1,000 unused modules %+.2f ms; "
           "load average %s -> %s\n",
           m[0], m[2], m[3], m[0] / (m[2] + m[3]), m[1] - m[0], c[0] / (c[2] + c[3]), c[1] - c[0], loadBefore.c_str(),
           LoadAverage().c_str());
    return 0;
}
