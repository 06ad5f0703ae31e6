// Run on demand: build/bin/update_bench, best with
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// Times update.list, update.everything and update.patterns on sources of
// 1,000, 10,000 and 100,000 components (catalogue read, library work, Lua
// tables; everything and patterns also write the repository's record), and
// the parsing and printing of identifiers.
#include "bench/common/listing_source.h"
#include "ids.h"
#include "testsupport/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// A published source of one product with n components below root.
std::string _make_source(const std::string& root, int components)
{
    std::string source = root + "/source";
    if (!bench::WriteListingSource(source, components))
        std::abort();
    return source;
}

// One Lua state with the module and, per size, a source and a repository
// folder; the trust folder is empty, so catalogues need no signature.
struct Bench {
    lua_State* L = nullptr;
    std::string root;
    std::map<int, std::string> sources;

    Bench()
    {
        root = testsupport::MakeTempFolder("update_bench_");
        setenv("NIMRELAY_TRUST_DIR", (root + "/no-trust").c_str(), 1);
        L = luaL_newstate();
        luaL_openlibs(L);
        std::string setup = "package.cpath = '" UPDATE_MODULE_DIR "/?.so;' .. package.cpath\n"
                            "update = require 'update'\n";
        if (luaL_dostring(L, setup.c_str()) != LUA_OK)
            std::abort();
    }
    ~Bench()
    {
        lua_close(L);
        testsupport::RemoveTree(root);
    }
    const std::string& source(int components)
    {
        std::string& path = sources[components];
        if (path.empty())
            path = _make_source(root + "/" + std::to_string(components), components);
        return path;
    }
};

Bench& _bench()
{
    static Bench instance;
    return instance;
}

// Times update.<operation>(repository, "c1t100", source) on a source of
// state.range(0) components; the result table must hold them all.
void _run_operation(benchmark::State& state, const char* operation, bool everyComponent)
{
    int components = static_cast<int>(state.range(0));
    Bench& b = _bench();
    lua_State* L = b.L;
    std::string chunk = std::string("local repository, source = ...\n"
                                    "local t, code = update.") +
                        operation +
                        "(repository, 'c1t100', source, {zu = true})\n"
                        "assert(code == 1, code)\nreturn #t";
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK)
        std::abort();
    int function = luaL_ref(L, LUA_REGISTRYINDEX);
    std::string repository = b.root + "/" + std::to_string(components) + "/repo-" + operation;
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        lua_pushstring(L, repository.c_str());
        lua_pushstring(L, b.source(components).c_str());
        if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        lua_Integer found = lua_tointeger(L, -1);
        if (everyComponent && found != components + 1)
            state.SkipWithError("not every component came back");
        lua_settop(L, 0);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, function);
    state.SetItemsProcessed(state.iterations() * (components + 1));
}

void BM_List(benchmark::State& state)
{
    _run_operation(state, "list", true);
}
void BM_Everything(benchmark::State& state)
{
    _run_operation(state, "everything", true);
}
void BM_Patterns(benchmark::State& state)
{
    _run_operation(state, "patterns", false);
}
BENCHMARK(BM_List)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Everything)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Patterns)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& _identifiers()
{
    static const std::vector<std::string> ids = {
        "c3t4v1.5l1",
        "c3t4v1234567",
        "c2t1207960066v9.75.1005",
        "c22t2213v1.05l1p2r3o4",
        "c3t1208221798v1234567.0.0l-1p-1r-1o-1",
        "c1t100v5.0.0l-1p-1r-1o-1",
        "c3t4v1.5.2.7",
        "c1t2l-5",
    };
    return ids;
}

void BM_ParseIdentifier(benchmark::State& state)
{
    NIMRELAY_EntityItem entity;
    for (auto _ : state)
        for (const std::string& id : _identifiers())
            benchmark::DoNotOptimize(update::parseEntity(id.data(), id.size(), entity));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(_identifiers().size()));
}
BENCHMARK(BM_ParseIdentifier);

void BM_PrintEntity(benchmark::State& state)
{
    std::vector<NIMRELAY_EntityItem> entities(_identifiers().size());
    for (size_t i = 0; i < entities.size(); ++i)
        update::parseEntity(_identifiers()[i].data(), _identifiers()[i].size(), entities[i]);
    for (auto _ : state)
        for (const NIMRELAY_EntityItem& entity : entities) {
            benchmark::DoNotOptimize(update::componentString(entity));
            benchmark::DoNotOptimize(update::entityString(entity));
            benchmark::DoNotOptimize(update::productString(entity));
            benchmark::DoNotOptimize(update::ConvertVersionFormatZU2UI(entity.klass, entity.type, entity.version));
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entities.size()));
}
BENCHMARK(BM_PrintEntity);

}  // namespace

BENCHMARK_MAIN();
