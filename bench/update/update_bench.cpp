// Run on demand: build/bin/update_bench
// Times the information table of a source offering 10,000 components (catalogue
// read, library answer and Lua tables) and the parsing and printing of
// identifiers.
#include "ids.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

constexpr int kComponents = 10000;

std::string makeSource(const std::string& root)
{
    std::string source = root + "/source";
    std::string command = "mkdir -p '" + source + "'";
    if (std::system(command.c_str()) != 0)
        std::abort();
    FILE* catalogue = std::fopen((source + "/catalogue.txt").c_str(), "w");
    std::fprintf(catalogue, "product 1 100 -1 -1 -1 -1 5.0.0.0\n");
    const int types[] = {4, 0x48040066, 0x48000202, 2213, 0x800, 7};
    const int klasses[] = {3, 3, 2, 22, 3, 2};
    for (int i = 0; i < kComponents; ++i)
        std::fprintf(catalogue, "component %d %d %d -1 -1 -1 %d.%d.%d.0 packages/p%05d.zip\n", klasses[i % 6],
                     types[i % 6], i % 5, 1 + i % 900, i % 10000, i, i);
    std::fclose(catalogue);
    return source;
}

void BM_InformationTable10000(benchmark::State& state)
{
    char pattern[] = "/tmp/update_bench_XXXXXX";
    std::string root = mkdtemp(pattern);
    std::string source = makeSource(root);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string setup = "package.cpath = '" UPDATE_MODULE_DIR "/?.so;' .. package.cpath\n"
                        "update = require 'update'\n"
                        "repository, source = ...\n";
    if (luaL_loadstring(L, setup.c_str()) != LUA_OK)
        std::abort();
    lua_pushstring(L, (root + "/repo").c_str());
    lua_pushstring(L, source.c_str());
    if (lua_pcall(L, 2, 0, 0) != LUA_OK)
        std::abort();
    luaL_loadstring(L, "local t, code = update.list(repository, 'c1t100', source)\n"
                       "assert(code == 1 and #t == 10001 and t.qxru)\nreturn #t");
    int listing = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, listing);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK)
            state.SkipWithError(lua_tostring(L, -1));
        benchmark::DoNotOptimize(lua_tointeger(L, -1));
        lua_settop(L, 0);
    }
    state.SetItemsProcessed(state.iterations() * (kComponents + 1));
    lua_close(L);
    std::string command = "rm -rf '" + root + "'";
    std::system(command.c_str());
}
BENCHMARK(BM_InformationTable10000)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& identifiers()
{
    static const std::vector<std::string> ids = {
        "c3t4v1.5l1", "c3t4v1234567", "c2t1207960066v9.75.1005", "c22t2213v1.05l1p2r3o4",
        "c3t1208221798v1234567.0.0l-1p-1r-1o-1", "c1t100v5.0.0l-1p-1r-1o-1", "c3t4v1.5.2.7", "c1t2l-5",
    };
    return ids;
}

void BM_ParseIdentifier(benchmark::State& state)
{
    NIMRELAY_EntityItem entity;
    for (auto _ : state)
        for (const std::string& id : identifiers())
            benchmark::DoNotOptimize(update::parseEntity(id.data(), id.size(), entity));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(identifiers().size()));
}
BENCHMARK(BM_ParseIdentifier);

void BM_PrintEntity(benchmark::State& state)
{
    std::vector<NIMRELAY_EntityItem> entities(identifiers().size());
    for (size_t i = 0; i < entities.size(); ++i)
        update::parseEntity(identifiers()[i].data(), identifiers()[i].size(), entities[i]);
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

}

BENCHMARK_MAIN();
