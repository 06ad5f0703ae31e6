// A download from a local folder source of FILES files of 1 KiB (default
// 100,000; 100 files per component), each run a fresh `lua5.2` process:
//   1. `update.everything` into an empty repository beside the floors
//      "write every file, then flush each" (copy all, then fsync each file and
//      each folder: as safe as the relay before its commit) and `cp -r`;
//   2. `update.everything` on the repository it already filled (nothing to
//      fetch) beside `update.list` of the same source.
// Rounds alternate their order; medians; the load average is printed with
// the figures. BENCH_DIR chooses the file system (default /tmp); with
// COMPARE_BUILD=<another build folder> that build's module runs too.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/common/bench_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace {

// Files per catalogue component and per d<N> folder; for example file 2345 lies in files/d2 and
// belongs to component 23.
const int kPerComponent = 100;
const int kPerFolder = 1000;

// Path of file i relative to the source root, shared by the source builder, the floor's copy and
// its flush passes, so all three agree.
std::string _relative(int i)
{
    return "files/d" + std::to_string(i / kPerFolder) + "/f" + std::to_string(i) + ".dat";
}

// Makes folder d<N> at the first file of each group, writes 1 KiB per file, and builds one
// catalogue line per component listing its files. RELAY_PUBLISH then makes root/publisher.key and
// a PEM file under root/trust, and publishes the source with that key.
bool _make_source(const std::string& root, int files)
{
    const std::string source = root + "/source";
    std::string catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n";
    std::string content(1024, 'x');
    for (int i = 0; i < files; ++i) {
        if (i % kPerFolder == 0 &&
            bench::Shell("mkdir -p '" + source + "/files/d" + std::to_string(i / kPerFolder) + "'") != 0)
            return false;
        // The first 16 bytes depend on i so files differ: for i = 3, byte 0 is 'd', byte 1 is 'b'
        // and the rest are 'a'; for i = 0 all are 'a'.
        for (size_t k = 0; k < 16; ++k)
            content[k] = static_cast<char>('a' + (i >> k) % 26);
        if (!testsupport::WriteFile(source + "/" + _relative(i), content))
            return false;
        // A new component line starts at every 100th file, after a newline; each file's path is
        // appended to the current line, so 250 files give components 0, 1 and 2.
        if (i % kPerComponent == 0)
            catalogue += (i ? "\n" : "") + std::string("component 3 4 ") + std::to_string(i / kPerComponent) +
                         " -1 -1 -1 1.0.0.0";
        catalogue += " " + _relative(i);
    }
    catalogue += "\n";
    return testsupport::WriteFile(source + "/catalogue.txt", catalogue) &&
           bench::Shell(std::string(RELAY_PUBLISH) + " --genkey '" + root + "/publisher.key' '" + root +
                        "/trust/publisher.pem'") == 0 &&
           bench::Shell(std::string(RELAY_PUBLISH) + " --key '" + root + "/publisher.key' '" + source + "'") == 0;
}

// Copies every file, then flushes each file and each folder.
int _write_all_then_flush_each(const std::string& from, const std::string& to, int files)
{
    // One read per file suffices because each source file is 1 KiB, well under the buffer.
    std::vector<char> data(64 * 1024);
    for (int i = 0; i < files; ++i) {
        const std::string path = to + "/" + _relative(i);
        // The d<N> folder is made at its group's first file; the files folder itself comes from
        // the contender's prepare step.
        if (i % kPerFolder == 0)
            ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        const int in = ::open((from + "/" + _relative(i)).c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const ssize_t got = in < 0 ? -1 : ::read(in, data.data(), data.size());
        if (in < 0 || out < 0 || got < 0 || ::write(out, data.data(), static_cast<size_t>(got)) != got)
            return 1;
        ::close(in);
        ::close(out);
    }
    // Flushing starts only after all copies: each file, then each d<N> folder, then files, so the
    // directory entries are flushed too.
    for (int i = 0; i < files; ++i) {
        const int fd = ::open((to + "/" + _relative(i)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            return 1;
        ::close(fd);
    }
    // Runs while d*1000 < files, once per folder: 100,000 files give d0 to d99.
    for (int d = 0; d * kPerFolder < files; ++d) {
        const int fd = ::open((to + "/files/d" + std::to_string(d)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            return 1;
        ::close(fd);
    }
    const int fd = ::open((to + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0 ? 0 : 1;
}

// A lua5.2 one-liner that loads the update module from moduleDir, calls update.<operation> on the
// repository and source with c1t100 and {zu = true}, and makes the process fail through assert,
// with message m, when the first result is false or nil.
std::string _agent(const std::string& moduleDir, const std::string& operation, const std::string& repository,
                   const std::string& source)
{
    return "lua5.2 -e \"package.cpath = '" + moduleDir +
           "/?.so' local update = require 'update' local t, code, m = update." + operation + "('" + repository +
           "', 'c1t100', '" + source + "', {zu = true}) assert(t, m)\"";
}

// Median of a over median of b, for wall and cpu, with the goal text beside; for example 11.5 s
// against 10 s prints 1.15.
void _summary(const char* what, const bench::Contender& a, const bench::Contender& b, const char* goal)
{
    std::printf("summary: %s: %s / %s wall %.2f (%s), cpu %.2f; load average %s\n", what, a.label.c_str(),
                b.label.c_str(), bench::Median(a.wall) / bench::Median(b.wall), goal,
                bench::Median(a.cpu) / bench::Median(b.cpu), bench::LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
    if (rounds < 1 || files < 1) {
        std::fprintf(stderr, "usage: %s [ROUNDS] [FILES]\n", argv[0]);
        return 2;
    }
    const char* where = std::getenv("BENCH_DIR");
    testsupport::TempDir scratch("relay_folder_bench_", where ? where : "/tmp");
    const std::string root = scratch.path(), source = root + "/source";
    // Set before any child starts, so every lua5.2 process inherits the trust folder _make_source
    // writes into.
    setenv("NIMRELAY_TRUST_DIR", (root + "/trust").c_str(), 1);
    if (bench::Shell("mkdir -p '" + root + "/trust'") != 0 || !_make_source(root, files)) {
        std::fprintf(stderr, "cannot build the source under %s\n", root.c_str());
        return 1;
    }
    const char* other = std::getenv("COMPARE_BUILD");
    // The sync after removal keeps the deletion's write-back out of the next timed run.
    auto fresh = [](const std::string& path) {
        testsupport::RemoveTree(path);
        return bench::Shell("sync") == 0;
    };
    // Each relay contender has its own repository, removed before every round, so each timed run
    // is a download into an empty repository.
    auto relay = [&](const std::string& label, const std::string& moduleDir, const std::string& repo) {
        const std::string command = _agent(moduleDir, "everything", repo, source);
        return bench::Contender{label,
                                [=] { return fresh(repo); },
                                [=] { return bench::TimeChild([=] { return bench::Shell(command); }); },
                                {},
                                {}};
    };
    // The summaries index these by position: 0 the relay, 1 the flush floor, 2 cp -r; a
    // COMPARE_BUILD contender is appended last so those indexes hold.
    std::vector<bench::Contender> download = {
        relay("relay everything", UPDATE_MODULE_DIR, root + "/repo"),
        {"write all, then flush each",
         [&] {
             // The floor writes into existing folders, so prepare recreates floor and floor/files
             // after removing the old tree.
             return fresh(root + "/floor") && ::mkdir((root + "/floor").c_str(), 0755) == 0 &&
                    ::mkdir((root + "/floor/files").c_str(), 0755) == 0;
         },
         [&] { return bench::TimeChild([&] { return _write_all_then_flush_each(source, root + "/floor", files); }); },
         {},
         {}},
        {"cp -r",
         [&] { return fresh(root + "/copy"); },
         [&] {
             // The copy folder was just removed, so cp -r creates it holding the contents of
             // files.
             return bench::TimeChild([&] { return bench::Shell("cp -r '" + source + "/files' '" + root + "/copy'"); });
         },
         {},
         {}},
    };
    // With COMPARE_BUILD set, that build's lib folder supplies the module, writing into
    // repo-other.
    if (other)
        download.push_back(
            relay(std::string("relay everything, ") + other, std::string(other) + "/lib", root + "/repo-other"));
    const std::string loadBefore = bench::LoadAverage();
    std::printf("%d files of 1 KiB in %s (load average %s)\n", files, root.c_str(), loadBefore.c_str());
    if (!bench::RunRounds(download, rounds))
        return 1;
    bench::PrintContenders(download);
    _summary("fresh download", download[0], download[1], "goal <= 1.15 on ext4");
    _summary("fresh download", download[0], download[2], "goal <= 1.5 on tmpfs");

    // The repository the last round filled stays up to date for the second case.
    const std::string current = root + "/repo";
    // Untimed; it also ends the benchmark when the relay fails on the filled repository.
    if (bench::Shell(_agent(UPDATE_MODULE_DIR, "everything", current, source)) != 0)
        return 1;
    // No prepare step, so every round reruns on the same filled repository.
    auto timed = [&](const std::string& label, const std::string& command) {
        return bench::Contender{
            label, nullptr, [=] { return bench::TimeChild([=] { return bench::Shell(command); }); }, {}, {}};
    };
    std::vector<bench::Contender> upToDate = {
        timed("relay everything, up to date", _agent(UPDATE_MODULE_DIR, "everything", current, source)),
        timed("relay list", _agent(UPDATE_MODULE_DIR, "list", current, source)),
    };
    // repo-other was removed before each round of the first case as well, so it is filled the same
    // way before timing.
    if (other) {
        const std::string otherRepo = root + "/repo-other";
        if (bench::Shell(_agent(std::string(other) + "/lib", "everything", otherRepo, source)) != 0)
            return 1;
        upToDate.push_back(timed(std::string("relay everything, up to date, ") + other,
                                 _agent(std::string(other) + "/lib", "everything", otherRepo, source)));
    }
    if (!bench::RunRounds(upToDate, rounds))
        return 1;
    bench::PrintContenders(upToDate);
    // Only the main build's up-to-date run is compared with list; the other build's figures appear
    // only in the table above.
    _summary("up to date", upToDate[0], upToDate[1], "goal <= 1.5");
    return 0;
}
