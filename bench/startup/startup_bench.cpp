// Times, in one run and interleaved, (a) qx_agent from fork to the end of a
// trivial application's init (init reports through a FIFO, then returns 1)
// and (b) a bare framework console program plus `lua5.2 -e ""`; for scale,
// also a program that does only the agent's OpenSSL start-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Milliseconds from fork to the end of the child, or, when `fifo` is given,
// to the child's first write to it (the end of the application's init).
static double Time(const std::vector<std::string>& words, const std::string& fifo = "")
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
    waitpid(pid, &status, 0);
    if (fifo.empty())
        end = std::chrono::steady_clock::now();
    return signalled ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

static double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char** argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 40;
    char tmpl[] = "/tmp/qxa_startup_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/qxa_core");
    fs::create_directories(dir + "/stage");
    fs::copy_file(AGENT_BINARY, dir + "/qx_agent");
    FILE* f = fopen((dir + "/stage/qx_agent.lua").c_str(), "w");
    fputs("return { init = function()\n"
          "  local f = io.open(dom:get('bench.fifo'), 'w') f:write('x') f:close()\n"
          "  return 1 end }\n",
          f);
    fclose(f);
    std::string zip = "cd '" + dir + "/stage' && zip -q '" + dir + "/qxa_core/qx_agent.qxe' qx_agent.lua";
    if (system(zip.c_str()) != 0)
        return 1;

    std::string fifo = dir + "/init.fifo";
    mkfifo(fifo.c_str(), 0600);
    std::vector<std::string> agent{dir + "/qx_agent", "-w", dir + "/work", "-d", "bench.fifo=" + fifo};
    std::vector<std::string> bare{BARE_BINARY};
    std::vector<std::string> lua{"lua5.2", "-e", ""};
    std::vector<std::string> ssl{OPENSSL_BINARY};
    Time(agent, fifo);  // creates the work directory outside the timing
    std::vector<double> a, b, l, o;
    for (int i = 0; i < runs; ++i) {
        a.push_back(Time(agent, fifo));
        b.push_back(Time(bare));
        l.push_back(Time(lua));
        o.push_back(Time(ssl));
    }
    double ma = Median(a), mb = Median(b), ml = Median(l), mo = Median(o);
    printf("runs: %d (medians)\n", runs);
    printf("qx_agent to end of init:      %7.2f ms\n", ma);
    printf("bare console program:         %7.2f ms\n", mb);
    printf("lua5.2 -e \"\":                 %7.2f ms\n", ml);
    printf("OpenSSL start-up alone:       %7.2f ms\n", mo);
    printf("ratio agent / (bare + lua):   %7.2f (goal <= 1.5)\n", ma / (mb + ml));
    fs::remove_all(dir);
    return 0;
}
