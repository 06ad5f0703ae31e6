// `update.list` of one product with COMPONENTS components (default 100,000)
// from a local folder source, each run a fresh `lua5.2` process that loads
// the module and lists: what a caller of the agent pays for one listing.
// With COMPARE_BUILD=<another build folder>, that build's module runs in the
// same rounds (alternating order), so two trees compare in one run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/bench_support.h"
#include "testsupport/temp_dir.h"

namespace {

// The catalogue update_bench uses: one product, components without files.
bool _make_source(const std::string& source, int components)
{
    if (bench::Shell("mkdir -p '" + source + "'") != 0)
        return false;
    FILE* catalogue = std::fopen((source + "/catalogue.txt").c_str(), "w");
    if (!catalogue)
        return false;
    std::fprintf(catalogue, "version 1\nexpires 2099-01-01T00:00:00Z\nproduct 1 100 -1 -1 -1 -1 5.0.0.0\n");
    const int types[] = {4, 0x48040066, 0x48000202, 2213, 0x800, 7};
    const int klasses[] = {3, 3, 2, 22, 3, 2};
    for (int i = 0; i < components; ++i)
        std::fprintf(catalogue, "component %d %d %d -1 -1 %d %d.%d.%d.0\n", klasses[i % 6], types[i % 6], i % 5, i,
                     1 + i % 900, i % 10000, i);
    return std::fclose(catalogue) == 0;
}

std::string _lister(const std::string& moduleDir, const std::string& repository, const std::string& source,
                    int components)
{
    return "lua5.2 -e \"package.cpath = '" + moduleDir +
           "/?.so' local update = require 'update' "
           "local t, code = update.list('" +
           repository + "', 'c1t100', '" + source +
           "', {zu = true}) assert(code == 1 and #t == " + std::to_string(components + 1) + ", code)\"";
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int components = argc > 2 ? std::atoi(argv[2]) : 100000;
    if (rounds < 1 || components < 1) {
        std::fprintf(stderr, "usage: %s [ROUNDS] [COMPONENTS]\n", argv[0]);
        return 2;
    }
    testsupport::TempDir scratch("update_list_bench_");
    setenv("NIMRELAY_TRUST_DIR", (scratch / "no-trust").c_str(), 1);
    const std::string source = scratch / "source";
    if (!_make_source(source, components))
        return 1;
    std::vector<bench::Contender> all;
    auto add = [&](const std::string& label, const std::string& moduleDir, const std::string& repo) {
        const std::string command = _lister(moduleDir, scratch / repo, source, components);
        all.push_back({label,
                       nullptr,
                       [command] { return bench::TimeChild([command] { return bench::Shell(command); }); },
                       {},
                       {}});
    };
    add("list, this tree", UPDATE_MODULE_DIR, "repo");
    const char* other = std::getenv("COMPARE_BUILD");
    if (other)
        add(std::string("list, ") + other, std::string(other) + "/lib", "repo-other");
    add("lua5.2 -e '' (for scale)", UPDATE_MODULE_DIR, "unused");
    all.back().run = [] { return bench::TimeChild([] { return bench::Shell("lua5.2 -e ''"); }); };
    const std::string loadBefore = bench::LoadAverage();
    if (!bench::RunRounds(all, rounds))
        return 1;
    std::printf("%d components, %d rounds\n", components, rounds);
    bench::PrintContenders(all);
    if (other)
        std::printf("summary: list this tree / %s: wall %.2f, cpu %.2f; load average %s -> %s\n", other,
                    bench::Median(all[0].wall) / bench::Median(all[1].wall),
                    bench::Median(all[0].cpu) / bench::Median(all[1].cpu), loadBefore.c_str(),
                    bench::LoadAverage().c_str());
    else
        std::printf("summary: list %.3f s; load average %s -> %s\n", bench::Median(all[0].wall), loadBefore.c_str(),
                    bench::LoadAverage().c_str());
    return 0;
}
