#include "lua_heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace QxaCore {
namespace detail {

// A slab starts with this header; its blocks follow, all of one size. Slabs
// are aligned to their size, so a block's slab is its address rounded down.
struct LuaHeap::Slab {
    Slab* next;
    Slab* prev;
    void* free;   // blocks given back, linked through their first word
    char* fresh;  // the first block never handed out
    char* end;    // past the last whole block
    uint32_t used;
    uint32_t cls;
    bool open;  // listed in m_open[cls]: it has a free block
};

namespace {

static_assert(sizeof(void*) <= LuaHeap::kGrain, "a free block holds a link");

size_t _class_of(size_t size)
{
    return (size - 1) / LuaHeap::kGrain;
}

size_t _block_size(size_t cls)
{
    return (cls + 1) * LuaHeap::kGrain;
}

// A fresh mapping of `size` bytes aligned to `align`, or null.
char* _map_aligned(size_t size, size_t align)
{
    size_t span = size + align;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    char* first = static_cast<char*>(raw);
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(first) + align - 1) & ~(uintptr_t{align} - 1));
    if (start > first)
        ::munmap(first, static_cast<size_t>(start - first));
    char* tail = start + size;
    if (first + span > tail)
        ::munmap(tail, static_cast<size_t>(first + span - tail));
    return start;
}

}  // namespace

LuaHeap::Slab* LuaHeap::SlabOf(void* block)
{
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kSlabSize} - 1));
}

LuaHeap::LuaHeap()
{
    static_assert(sizeof(Slab) <= kSlabHeader, "the slab header fits before the first block");
    static_assert((kSlabSize & (kSlabSize - 1)) == 0, "slabs are found by rounding addresses down");
    static_assert(kGroupSize % kSlabSize == 0, "a group holds whole slabs");
}

LuaHeap::~LuaHeap()
{
    for (char* group : m_groups)
        ::munmap(group, kGroupSize);
}

// An empty slab: one kept, one given back, or one cut from a group.
char* LuaHeap::EmptySlab()
{
    for (std::vector<char*>* pool : {&m_warm, &m_cold}) {
        if (!pool->empty()) {
            char* memory = pool->back();
            pool->pop_back();
            return memory;
        }
    }
    if (m_uncut == m_groupEnd) {
        char* group = _map_aligned(kGroupSize, kSlabSize);
        if (!group)
            return nullptr;
        try {
            m_groups.push_back(group);
        } catch (const std::bad_alloc&) {
            ::munmap(group, kGroupSize);
            return nullptr;
        }
        m_uncut = group;
        m_groupEnd = group + kGroupSize;
    }
    char* memory = m_uncut;
    m_uncut += kSlabSize;
    return memory;
}

// Puts an empty slab back in the pool. Past the few kept, its pages go back
// to the system; it comes back zeroed when it is used again.
void LuaHeap::Retire(Slab* slab)
{
    char* memory = reinterpret_cast<char*>(slab);
    --m_slabs;
    try {
        if (m_warm.size() < kKeptEmpty) {
            m_warm.push_back(memory);
            return;
        }
        ::madvise(memory, kSlabSize, MADV_DONTNEED);
        m_cold.push_back(memory);
    } catch (const std::bad_alloc&) {
        // Unlisted, it stays mapped until the heap goes.
    }
}

LuaHeap::Slab* LuaHeap::NewSlab(size_t cls)
{
    char* memory = EmptySlab();
    if (!memory)
        return nullptr;
    auto* slab = reinterpret_cast<Slab*>(memory);
    size_t size = _block_size(cls);
    char* first = memory + kSlabHeader;
    slab->free = nullptr;
    slab->fresh = first;
    slab->end = first + (kSlabSize - kSlabHeader) / size * size;
    slab->used = 0;
    slab->cls = static_cast<uint32_t>(cls);
    slab->prev = nullptr;
    slab->next = m_open[cls];
    if (slab->next)
        slab->next->prev = slab;
    m_open[cls] = slab;
    slab->open = true;
    ++m_slabs;
    return slab;
}

void LuaHeap::Unlink(Slab* slab)
{
    if (slab->prev)
        slab->prev->next = slab->next;
    else
        m_open[slab->cls] = slab->next;
    if (slab->next)
        slab->next->prev = slab->prev;
    slab->next = slab->prev = nullptr;
    slab->open = false;
}

void* LuaHeap::Take(size_t cls)
{
    Slab* slab = m_open[cls];
    if (!slab && !(slab = NewSlab(cls)))
        return nullptr;
    void* block;
    if (slab->free) {
        block = slab->free;
        slab->free = *static_cast<void**>(block);
    } else {
        block = slab->fresh;
        slab->fresh += _block_size(cls);
    }
    ++slab->used;
    if (!slab->free && slab->fresh == slab->end)
        Unlink(slab);
    return block;
}

// The block goes back to its own slab, whatever size Lua gives for it: a
// block kept when a shrink found no room elsewhere is larger than Lua thinks.
void LuaHeap::Give(void* block)
{
    Slab* slab = SlabOf(block);
    *static_cast<void**>(block) = slab->free;
    slab->free = block;
    --slab->used;
    Slab*& head = m_open[slab->cls];
    if (!slab->open) {
        slab->prev = nullptr;
        slab->next = head;
        if (head)
            head->prev = slab;
        head = slab;
        slab->open = true;
    }
    // An empty slab is retired unless it is its size's last open one, kept
    // so that one block taken and given back in turn costs nothing more.
    if (slab->used == 0 && (head != slab || slab->next)) {
        Unlink(slab);
        Retire(slab);
    }
}

void* LuaHeap::Resize(void* ptr, size_t osize, size_t nsize)
{
    bool wasSmall = osize <= kMaxSmall, small = nsize <= kMaxSmall;
    if (!wasSmall && !small)
        return std::realloc(ptr, nsize);
    if (wasSmall && small) {
        size_t have = SlabOf(ptr)->cls;
        size_t want = _class_of(nsize);
        if (want == have)
            return ptr;
        void* block = Take(want);
        // Lua counts on a shrink never failing; the larger block serves.
        if (!block)
            return want < have ? ptr : nullptr;
        std::memcpy(block, ptr, std::min(osize, nsize));
        Give(ptr);
        return block;
    }
    void* block = small ? Take(_class_of(nsize)) : std::malloc(nsize);
    if (!block)
        return nullptr;
    std::memcpy(block, ptr, std::min(osize, nsize));
    if (wasSmall)
        Give(ptr);
    else
        std::free(ptr);
    return block;
}

void* LuaHeap::Allocate(void* heap, void* ptr, size_t osize, size_t nsize)
{
    auto* self = static_cast<LuaHeap*>(heap);
    if (nsize == 0) {
        if (ptr) {
            if (osize <= kMaxSmall)
                self->Give(ptr);
            else
                std::free(ptr);
        }
        return nullptr;
    }
    if (!ptr)
        return nsize <= kMaxSmall ? self->Take(_class_of(nsize)) : std::malloc(nsize);
    return self->Resize(ptr, osize, nsize);
}

}  // namespace detail
}  // namespace QxaCore
