// A plugin package of ENTRIES files in 100 folders, TOTAL_MB in all (by
// default 10,000 entries and 100 MB, deflated), unpacked into a fresh folder
// by QxaCore::Unzip, which the plugin pass runs for each package, beside the
// floor `unzip -q` of the same archive followed by `sync`: both end with the
// files on disk. Each in a child process, in rounds whose order alternates;
// the outputs are removed and the removal flushed between runs, untimed.
// BENCH_DIR chooses the file system (default /tmp).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "bench/common/bench_support.h"
#include "qxa_core/qxa_core.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_writer.h"

namespace {

// Text that deflates to about half its size, different in every file.
std::string _content(size_t bytes, unsigned seed)
{
    std::string s;
    s.reserve(bytes);
    unsigned x = seed * 2654435761u + 1;
    while (s.size() < bytes) {
        x = x * 1103515245u + 12345u;
        const char c = static_cast<char>('a' + (x >> 16) % 16);
        s.append((x >> 8) % 2 ? 1 : 3, c);
    }
    s.resize(bytes);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int totalMb = argc > 3 ? std::atoi(argv[3]) : 100;
    if (rounds < 1 || entries < 1 || totalMb < 0) {
        std::fprintf(stderr, "usage: %s [ROUNDS] [ENTRIES] [TOTAL_MB]\n", argv[0]);
        return 2;
    }
    wxInitializer framework;
    wxLog::SetActiveTarget(new wxLogStderr);
    const char* where = std::getenv("BENCH_DIR");
    testsupport::TempDir scratch("qxa_plugin_bench_", where ? where : "/tmp");
    const std::string zip = scratch / "Plugin-Bench-11.0.0-1.x.qxp";
    {
        const size_t each = static_cast<size_t>(totalMb) * 1000000 / static_cast<size_t>(entries);
        std::vector<testsupport::ZipEntry> list;
        for (int i = 0; i < entries; ++i) {
            testsupport::ZipEntry e;
            // Folder by folder, as zip tools list them.
            e.name = "plugin/d" + std::to_string(i * 100 / entries) + "/f" + std::to_string(i) + ".lua";
            e.content = _content(each, static_cast<unsigned>(i));
            list.push_back(std::move(e));
        }
        testsupport::WriteZip(zip, list);
    }
    const std::string outFloor = scratch / "floor", outUnzip = scratch / "unzip";
    auto fresh = [&](const std::string& out) {
        testsupport::RemoveTree(out);
        return bench::Shell("mkdir '" + out + "' && sync") == 0;
    };
    std::vector<bench::Contender> all = {
        {"unzip -q + sync",
         [&] { return fresh(outFloor); },
         [&] {
             return bench::TimeChild(
                 [&] { return bench::Shell("unzip -q '" + zip + "' -d '" + outFloor + "' && sync"); });
         },
         {},
         {}},
        {"Unzip (plugin package)",
         [&] { return fresh(outUnzip); },
         [&] { return bench::TimeChild([&] { return QxaCore::Unzip(zip, outUnzip, nullptr, nullptr) ? 0 : 1; }); },
         {},
         {}},
    };
    const std::string loadBefore = bench::LoadAverage();
    if (!bench::RunRounds(all, rounds))
        return 1;
    std::printf("%d entries, %d MB, in %s; %d rounds\n", entries, totalMb, scratch.path().c_str(), rounds);
    bench::PrintContenders(all);
    std::printf("summary: Unzip / (unzip -q + sync) wall %.2f (goal <= 1.15), cpu %.2f; load average %s -> %s\n",
                bench::Median(all[1].wall) / bench::Median(all[0].wall),
                bench::Median(all[1].cpu) / bench::Median(all[0].cpu), loadBefore.c_str(),
                bench::LoadAverage().c_str());
    return 0;
}
