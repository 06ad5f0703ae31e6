// Calls per second of query_copy_file on the "missing copy" and "fresh copy"
// paths, each beside a floor loop that does only the unavoidable work.  The
// ratio library/floor is printed at the end (1.00 = no overhead).
#include "copyquery.h"
#include "floor.h"
#include "testsupport/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Fixed inputs passed on every call, so each library query resolves the same name in the scenario
// folder and the floor hashes the same bytes.
const unsigned char kDigest1[20] = {0x11, 0x22, 0x33, 0x44, 0x55};
const unsigned char kDigest2[20] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const uint64_t kKind = 2;
const char kName[] = "quarterly-report.pdf";
const uint64_t kThreshold = 60;

// One prepared folder: the copy and meta paths built from the name the library chose for these
// inputs, and the result code every measured call must return.
struct Scenario {
    std::string dir;  // with the trailing "/"
    std::string copy_path;
    std::string meta_path;
    int32_t expected;
};

int32_t _query(const std::string& dir, char (&name)[COPYQUERY_NAME_BUF_LEN])
{
    uint64_t len = sizeof name;
    return query_copy_file(dir.c_str(), kDigest1, kDigest2, kKind, kName, kThreshold, &len, name);
}

// Under COPYQUERY_BENCH_DIR when set, so the disk being measured can be chosen; an empty base is
// passed otherwise.
fs::path _make_dir(const char* tag)
{
    const char* base = std::getenv("COPYQUERY_BENCH_DIR");
    return testsupport::MakeTempFolder(std::string("copyquery-bench-") + tag + "-", base ? base : "");
}

// A first query only learns the name. With a copy, one byte is written to the copy file and a
// second query runs once it exists, all before timing starts.
Scenario _prepare(const char* tag, bool with_copy)
{
    fs::path dir = _make_dir(tag);
    Scenario s;
    s.dir = dir.string() + "/";
    char name[COPYQUERY_NAME_BUF_LEN];
    _query(s.dir, name);
    s.copy_path = s.dir + name + ".qtn";
    s.meta_path = s.dir + name + ".meta";
    if (with_copy) {
        std::ofstream(s.copy_path, std::ios::binary).put('c');
        _query(s.dir, name);
    }
    s.expected = with_copy ? COPYQUERY_COPY_FRESH : COPYQUERY_COPY_MISSING;
    return s;
}

// Each iteration is one library call; a code other than the expected one stops the benchmark with
// an error, so a different path is never timed under this name.
void _run_library(benchmark::State& state, const Scenario* s)
{
    char name[COPYQUERY_NAME_BUF_LEN];
    for (auto _ : state) {
        int32_t rc = _query(s->dir, name);
        if (rc != s->expected) {
            state.SkipWithError("unexpected result code");
            break;
        }
        benchmark::DoNotOptimize(name);
    }
    // Items equal iterations, so items_per_second is calls per second, the counter RatioReporter
    // collects.
    state.SetItemsProcessed(state.iterations());
}

// The floor gets the paths ready-made, so it times only the hashing and file work; a zero return
// means the files did not match the expected path.
void _run_floor(benchmark::State& state, const Scenario* s, int (*floor)(const cq_floor_input*))
{
    const cq_floor_input in{
        kDigest1, kDigest2, kKind, kName, std::strlen(kName), s->copy_path.c_str(), s->meta_path.c_str()};
    for (auto _ : state) {
        if (!floor(&in)) {
            state.SkipWithError("floor loop saw unexpected files");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Prints the usual console output and keeps every repetition's rate.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps only per-repetition runs without errors, keyed by names such as missing_copy/library,
    // so aggregate rows such as the mean are not counted as extra samples.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && it != run.counters.end())
                m_rates[run.run_name.function_name].push_back(it->second.value);
        }
    }

    // Divides the library's median rate by the floor's for each path; for example 80,000 against
    // 100,000 calls/s prints 0.800. A path with either side absent or zero, as after a skipped
    // run, is left out.
    void PrintRatios()
    {
        std::printf("\n%-14s %16s %16s %8s\n", "path", "library calls/s", "floor calls/s", "ratio");
        for (const char* path : {"missing_copy", "fresh_copy"}) {
            double lib = Median(std::string(path) + "/library");
            double floor = Median(std::string(path) + "/floor");
            if (lib <= 0 || floor <= 0)
                continue;
            std::printf("%-14s %16.0f %16.0f %8.3f\n", path, lib, floor, lib / floor);
        }
    }

private:
    // Sorts in place and takes the element at size/2, the upper of the two middle values for an
    // even count: with 20 repetitions, the 11th smallest.
    double Median(const std::string& name)
    {
        std::vector<double>& v = m_rates[name];
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    std::map<std::string, std::vector<double>> m_rates;
};

}  // namespace

int main(int argc, char** argv)
{
    // Defaults first so that flags on the command line override them.
    std::vector<char*> args{argv[0]};
    // Many short repetitions in random order: slow drifts of a shared disk
    // then hit the library and the floor alike.
    char reps[] = "--benchmark_repetitions=20";
    char min_time[] = "--benchmark_min_time=0.2";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(reps);
    args.push_back(min_time);
    args.push_back(interleave);
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    // Initialize removes the flags it recognised and lowers n; anything left over is an unknown
    // argument and ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;

    // Both folders are prepared before registration, and these Scenario objects live until main
    // returns, since the registered benchmarks keep pointers to them.
    Scenario missing = _prepare("missing", false);
    Scenario fresh = _prepare("fresh", true);

    // Real time, so the rates include waits on the disk such as the floor's fsync.
    benchmark::RegisterBenchmark("missing_copy/library", _run_library, &missing)->UseRealTime();
    benchmark::RegisterBenchmark("missing_copy/floor", _run_floor, &missing, cq_floor_missing_copy)->UseRealTime();
    benchmark::RegisterBenchmark("fresh_copy/library", _run_library, &fresh)->UseRealTime();
    benchmark::RegisterBenchmark("fresh_copy/floor", _run_floor, &fresh, cq_floor_fresh_copy)->UseRealTime();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after every benchmark has run, once all repetitions' rates are collected.
    reporter.PrintRatios();
    benchmark::Shutdown();

    std::error_code ec;
    // Removal errors are ignored; the exit status stays 0.
    fs::remove_all(fs::path(missing.dir), ec);
    fs::remove_all(fs::path(fresh.dir), ec);
    return 0;
}
