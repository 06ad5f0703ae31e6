#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <lua.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "lua_heap.h"

using QxaCore::detail::LuaHeap;

namespace {

bool _sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void* _alloc(LuaHeap& heap, void* ptr, size_t osize, size_t nsize)
{
    return LuaHeap::Allocate(&heap, ptr, osize, nsize);
}

void _fill(void* block, size_t size, unsigned char seed)
{
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(seed + i);
}

bool _holds(const void* block, size_t size, unsigned char seed)
{
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != static_cast<unsigned char>(seed + i))
            return false;
    return true;
}

TEST(LuaHeap, AResizeKeepsTheContentsAcrossEverySizeChange)
{
    struct Case {
        size_t from, to;
        bool samePlace;
    } cases[] = {
        {1, 16, true},       // within one block size
        {17, 32, true},      //   up to its end
        {24, 200, false},    // to a larger block size
        {200, 24, false},    // to a smaller one
        {100, 256, false},   // to the largest slab size
        {256, 257, false},   // from a slab to malloc
        {4000, 40, false},   // from malloc to a slab
        {300, 70000, false}  // within malloc: realloc decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        LuaHeap heap;
        void* block = _alloc(heap, nullptr, LUA_TTABLE, c.from);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % LuaHeap::kGrain, 0u);
        _fill(block, c.from, 7);
        void* moved = _alloc(heap, block, c.from, c.to);
        ASSERT_NE(moved, nullptr);
        if (c.samePlace) {
            EXPECT_EQ(moved, block);
        } else if (c.from <= LuaHeap::kMaxSmall || c.to <= LuaHeap::kMaxSmall) {
            EXPECT_NE(moved, block);
        }
        EXPECT_TRUE(_holds(moved, std::min(c.from, c.to), 7));
        _fill(moved, c.to, 9);
        EXPECT_EQ(_alloc(heap, moved, c.to, 0), nullptr);
    }
}

TEST(LuaHeap, FreedMemoryServesEverySizeAndMostOfItGoesBack)
{
    LuaHeap heap;
    const size_t count = 20000;
    std::vector<void*> blocks;
    auto takeAll = [&](size_t size) {
        blocks.clear();
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(_alloc(heap, nullptr, 0, size));
            ASSERT_NE(blocks.back(), nullptr);
            _fill(blocks.back(), size, static_cast<unsigned char>(i));
        }
        for (size_t i = 0; i < count; ++i)
            ASSERT_TRUE(_holds(blocks[i], size, static_cast<unsigned char>(i))) << "block " << i << " overlaps another";
    };
    takeAll(48);
    size_t slabs = heap.SlabCount(), mapped = heap.MappedBytes();
    EXPECT_GE(slabs * LuaHeap::kSlabSize, count * 48);

    // Every other block given back and taken again: no new slab.
    for (size_t i = 0; i < count; i += 2)
        _alloc(heap, blocks[i], 48, 0);
    for (size_t i = 0; i < count; i += 2)
        blocks[i] = _alloc(heap, nullptr, 0, 48);
    EXPECT_EQ(heap.SlabCount(), slabs);

    // All given back: one slab stays open for that size, a few empty ones
    // keep their pages, and the rest serve another size without mapping more.
    for (void* block : blocks)
        _alloc(heap, block, 48, 0);
    EXPECT_EQ(heap.SlabCount(), 1u);
    EXPECT_EQ(heap.KeptEmptyCount(), std::min(slabs - 1, LuaHeap::kKeptEmpty));
    ASSERT_NO_FATAL_FAILURE(takeAll(32));
    EXPECT_EQ(heap.MappedBytes(), mapped);
    for (void* block : blocks)
        _alloc(heap, block, 32, 0);
}

// A state on the heap: many objects of many sizes, kept and dropped, and
// what stays after the collector ran is a few slabs, not the peak.
TEST(LuaHeap, AStateRunsOnItAndGivesMemoryBackAfterCollecting)
{
    LuaHeap heap;
    lua_State* L = lua_newstate(LuaHeap::Allocate, &heap);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    const char* code =
        "local t = {}\n"
        "for i = 1, 50000 do t[i] = {i, tostring(i) .. string.rep('x', i % 300), function() return i end} end\n"
        "local sum = 0\n"
        "for i = 1, #t do sum = sum + t[i][1] + #t[i][2] + t[i][3]() end\n"
        "return sum";
    ASSERT_EQ(luaL_loadstring(L, code), LUA_OK) << lua_tostring(L, -1);
    size_t before = heap.SlabCount();
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
    // i twice, and the string's length: the digits of i and i % 300 x's.
    lua_Number expected = 0;
    for (int i = 1; i <= 50000; ++i)
        expected += 2.0 * i + (i % 300) + std::to_string(i).size();
    EXPECT_EQ(lua_tonumber(L, -1), expected);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_LE(heap.SlabCount(), before + LuaHeap::kMaxSmall / LuaHeap::kGrain);
    lua_close(L);
}

// Lua counts on a shrink never failing: with no memory left for a new slab,
// a block that shrinks stays where it is, and one that grows fails.
TEST(LuaHeap, WithMemoryExhaustedAShrinkStillSucceeds)
{
    if (_sanitized())
        GTEST_SKIP() << "a sanitizer's allocator stops the process when memory runs out";
    EXPECT_EXIT(
        {
            // The first group filled with the largest blocks: another slab
            // needs a new mapping.
            LuaHeap heap;
            const size_t perSlab = (LuaHeap::kSlabSize - LuaHeap::kSlabHeader) / LuaHeap::kMaxSmall;
            void* big = nullptr;
            for (size_t i = 0; i < LuaHeap::kGroupSize / LuaHeap::kSlabSize * perSlab; ++i)
                if (!(big = _alloc(heap, nullptr, 0, LuaHeap::kMaxSmall)))
                    std::_Exit(10);
            if (heap.MappedBytes() != LuaHeap::kGroupSize)
                std::_Exit(13);
            _fill(big, LuaHeap::kMaxSmall, 3);
            struct rlimit limit {};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = 0;
            setrlimit(RLIMIT_AS, &limit);
            if (_alloc(heap, nullptr, 0, 16))
                std::_Exit(11);
            void* shrunk = _alloc(heap, big, LuaHeap::kMaxSmall, 16);
            if (shrunk != big || !_holds(shrunk, 16, 3))
                std::_Exit(12);
            // Given back as the small block Lua now takes it for.
            _alloc(heap, shrunk, 16, 0);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
