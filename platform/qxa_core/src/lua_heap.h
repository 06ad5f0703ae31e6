// The memory of one Lua state. Lua allocates and frees small objects
// (strings, tables, closures, the compiler's work arrays) all the time; those
// come from slabs of equal blocks, a few instructions each, and the rest from
// malloc. Lua tells the size of every block it gives back, so blocks carry no
// header. A slab whose blocks are all free goes back to a pool that serves
// every size, and the pool's pages beyond a few are given back to the system,
// so memory freed in one size is not held for that size, nor for ever.
#ifndef QXA_CORE_LUA_HEAP_H
#define QXA_CORE_LUA_HEAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QxaCore {
namespace detail {

class LuaHeap {
public:
    // Blocks up to this size come from slabs.
    static constexpr size_t kMaxSmall = 256;
    static constexpr size_t kGrain = 16;
    static constexpr size_t kSlabSize = 16 * 1024;
    // Each slab's own header, before its first block.
    static constexpr size_t kSlabHeader = 64;
    // Slabs are cut from groups mapped this large.
    static constexpr size_t kGroupSize = 64 * kSlabSize;
    // Empty slabs kept with their pages; more are given back to the system.
    static constexpr size_t kKeptEmpty = 32;

    LuaHeap();
    // Unmaps every slab: the state must be closed first.
    ~LuaHeap();
    LuaHeap(const LuaHeap&) = delete;
    LuaHeap& operator=(const LuaHeap&) = delete;

    // A lua_Alloc: `heap` is the LuaHeap. `osize` is the block's size when
    // `ptr` is set (Lua passes an object kind when it is not).
    static void* Allocate(void* heap, void* ptr, size_t osize, size_t nsize);

    // Slabs in use by some size now, and empty slabs whose pages are kept.
    size_t SlabCount() const { return m_slabs; }
    size_t KeptEmptyCount() const { return m_warm.size(); }
    size_t MappedBytes() const { return m_groups.size() * kGroupSize; }

private:
    struct Slab;
    static constexpr size_t kClasses = kMaxSmall / kGrain;

    static Slab* SlabOf(void* block);
    void* Take(size_t cls);
    void Give(void* block);
    Slab* NewSlab(size_t cls);
    char* EmptySlab();
    void Retire(Slab* slab);
    void Unlink(Slab* slab);
    void* Resize(void* ptr, size_t osize, size_t nsize);

    // Per size class, the slabs that have a free block.
    Slab* m_open[kClasses] = {};
    size_t m_slabs = 0;
    // Empty slabs: with their pages (at most kKeptEmpty), and without.
    std::vector<char*> m_warm;
    std::vector<char*> m_cold;
    std::vector<char*> m_groups;
    char* m_uncut = nullptr;  // the part of the last group not yet cut
    char* m_groupEnd = nullptr;
};

}  // namespace detail
}  // namespace QxaCore

#endif
