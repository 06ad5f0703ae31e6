/*
 * Counts each allocation of a Lua state against an optional cap and sends it to the slab heap when
 * one is set, otherwise to realloc and free. A refusal by the cap or a failed allocation records
 * where in Lua it happened, for RunScript's memory error text.
 */
#include "lua_memory.h"

#include <cstdio>
#include <cstdlib>

#include <lua.hpp>

#include "lua_heap.h"

namespace QxaCore {
namespace detail {

LuaMemory::~LuaMemory()
{
    delete heap;
}

void* LuaMemory::Allocate(void* ud, void* ptr, size_t osize, size_t nsize)
{
    auto* self = static_cast<LuaMemory*>(ud);
    // Lua passes an object kind in osize when ptr is null.
    size_t old = ptr ? osize : 0;
    // Only growth is checked, and the check is written to avoid overflowing used plus the growth:
    // limit 100, used 90, old 0, nsize 20 gives 20 > 10, refused.
    if (nsize > old && self->limit && (self->used > self->limit || nsize - old > self->limit - self->used)) {
        self->NoteFailure(true);
        return nullptr;
    }
    void* block;
    if (self->heap) {
        block = LuaHeap::Allocate(self->heap, ptr, osize, nsize);
    } else if (nsize == 0) {
        std::free(ptr);
        block = nullptr;
    } else {
        block = std::realloc(ptr, nsize);
    }
    if (!block && nsize > 0) {
        self->NoteFailure(false);
        return nullptr;
    }
    // Changed only on success; a free (nsize 0) subtracts the old size.
    self->used = self->used - old + nsize;
    return block;
}

void LuaMemory::ForgetFailure()
{
    failed = false;
    refusedByLimit = false;
    where[0] = '\0';
}

// The innermost Lua function's place; reading the stack allocates nothing.
void LuaMemory::NoteFailure(bool byLimit)
{
    failed = true;
    refusedByLimit = byLimit;
    where[0] = '\0';
    if (!L)
        return;
    lua_Debug ar;
    for (int level = 0; lua_getstack(L, level, &ar); ++level) {
        // Levels without line information, such as C functions, are skipped.
        if (!lua_getinfo(L, "Sl", &ar) || ar.currentline <= 0)
            continue;
        std::snprintf(where, sizeof where, "%s:%d", ar.short_src, ar.currentline);
        return;
    }
}

}  // namespace detail
}  // namespace QxaCore
