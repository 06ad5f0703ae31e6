// Cost of one health-check cycle with empty routines, beside the bare cost of
// creating and joining as many threads, measured in the same run.
//
//   build/bin/bench_hcengine --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hcengine/service_host/service_host.h"
#include "testsupport/temp_dir.h"

namespace {

void* _empty_routine(void*)
{
    return nullptr;
}

void BM_CheckCycle(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    HCEngine engine;
    std::vector<hc_srv_data_t> records(count);
    for (uint32_t i = 0; i < count; ++i) {
        HCEngine::InitHCSrvData(HC_CATEGORY_COMMON, i, &records[i], _empty_routine, nullptr);
        engine.RegisterSrv(&records[i]);
    }
    // The first cycle judges and announces; the measured ones only check.
    engine.DoHealthCheck();
    for (auto _ : state)
        engine.DoHealthCheck();
}

void BM_BareThreads(benchmark::State& state)
{
    std::vector<pthread_t> ids(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (pthread_t& id : ids)
            pthread_create(&id, nullptr, _empty_routine, nullptr);
        for (pthread_t id : ids)
            pthread_join(id, nullptr);
    }
}

BENCHMARK(BM_BareThreads)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_CheckCycle)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The engine keeps its state file in the working directory.
    testsupport::TempDir dir("bench-hcengine.");
    if (chdir(dir.path().c_str()) != 0)
        return 1;
    TavoBusStart(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TavoBusStop();
    return chdir("/") == 0 ? 0 : 1;
}
