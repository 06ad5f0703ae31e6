// Demonstration service process: registers one service per argument in the
// common category, runs one health check and prints the events it receives.
//
//   hc_service_host [--log-mask MASK] NAME=ok|NAME=fail[:REASON] ...
//
// The health state file is kept in the working directory, so running it
// twice in one directory shows the judgement carried across a restart.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hcengine/service_host/service_host.h"

namespace {

struct DemoService {
    hc_srv_data_t record;
    std::string name;
    bool ok;
    std::string reason;
};

std::atomic<int> _checks_run{0};
// Indexed by service number; filled before the engine starts.
std::vector<std::unique_ptr<DemoService>> _services;

void* _check_service(void* arg)
{
    DemoService* service = _services[HostRecordOf(arg)->service].get();
    service->record.healthy = service->ok;
    if (!service->ok && !service->reason.empty())
        service->record.errorString = strdup((service->name + ": " + service->reason).c_str());
    _checks_run.fetch_add(1);
    return nullptr;
}

void _print_event(const tavo_event_t& event)
{
    auto* payload = static_cast<const tavo_hc_cat_common_event*>(event.data);
    printf("event code=0x%08X state=%u message=\"%s\"\n", event.code, payload->state, payload->message);
    fflush(stdout);
}

int _usage()
{
    fprintf(stderr, "usage: hc_service_host [--log-mask MASK] NAME=ok|NAME=fail[:REASON] ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::unique_ptr<DemoService>>& services = _services;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--log-mask") == 0 && i + 1 < argc) {
            HostSetLogMask(static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0)));
            continue;
        }
        const char* eq = strchr(argv[i], '=');
        if (eq == nullptr || eq == argv[i])
            return _usage();
        auto service = std::make_unique<DemoService>();
        service->name.assign(argv[i], static_cast<size_t>(eq - argv[i]));
        std::string verdict = eq + 1;
        if (verdict == "ok") {
            service->ok = true;
        } else if (verdict.rfind("fail", 0) == 0 && (verdict.size() == 4 || verdict[4] == ':')) {
            service->ok = false;
            service->reason = verdict.size() > 4 ? verdict.substr(5) : "";
        } else {
            return _usage();
        }
        services.push_back(std::move(service));
    }
    if (services.empty() || services.size() > 32)
        return _usage();

    HCEngine& engine = Singleton<HCEngine>::GetInstance();
    printf("saved state=%u\n", engine.GetState(HC_CATEGORY_COMMON));
    for (size_t i = 0; i < services.size(); ++i) {
        engine.InitHCSrvData(HC_CATEGORY_COMMON, static_cast<uint32_t>(i), &services[i]->record, _check_service,
                             nullptr);
        engine.RegisterSrv(&services[i]->record);
    }
    TavoBusStart(_print_event);
    int rc = InitHCEngine();
    if (rc != 0) {
        fprintf(stderr, "InitHCEngine failed: %d\n", rc);
        return 1;
    }
    bool done = HostDriveCycle(
        engine, [] { return _checks_run.load() > 0; }, 10000);
    FiniHCEngine();
    TavoBusDrain(10000);
    TavoBusStop();
    if (!done) {
        fprintf(stderr, "the health check did not run\n");
        return 1;
    }
    printf("state=%u\n", engine.GetState(HC_CATEGORY_COMMON));
    for (auto& service : services) {
        free(service->record.errorString);
        service->record.errorString = nullptr;
    }
    return 0;
}
