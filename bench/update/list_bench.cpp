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
#include "bench/common/listing_source.h"
#include "testsupport/temp_dir.h"

namespace {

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
    if (!bench::WriteListingSource(source, components))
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
