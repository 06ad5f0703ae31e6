// The allocator of one Lua state: its blocks come from the slab heap (plain
// malloc under AddressSanitizer, so every object keeps its own guard zones),
// and it counts what the state holds, so that a cap can refuse what would go
// past it. Where in Lua the last allocation failed is kept for the error
// report, since Lua's memory error carries no position and calls no handler.
#ifndef QXA_CORE_LUA_MEMORY_H
#define QXA_CORE_LUA_MEMORY_H

#include <cstddef>

struct lua_State;

namespace QxaCore {
namespace detail {

class LuaHeap;

struct LuaMemory {
    // The heap to use, owned; null for plain malloc.
    LuaHeap* heap = nullptr;
    size_t used = 0;
    size_t limit = 0;  // 0: no cap
    // The state, once it exists: read only when an allocation fails.
    lua_State* L = nullptr;
    // The last failure since ForgetFailure: where, and whether the cap refused it.
    bool failed = false;
    bool refusedByLimit = false;
    char where[128] = "";

    LuaMemory() = default;
    ~LuaMemory();
    LuaMemory(const LuaMemory&) = delete;
    LuaMemory& operator=(const LuaMemory&) = delete;

    // A lua_Alloc; `ud` is the LuaMemory.
    static void* Allocate(void* ud, void* ptr, size_t osize, size_t nsize);
    void ForgetFailure();

private:
    void NoteFailure(bool byLimit);
};

}  // namespace detail
}  // namespace QxaCore

#endif
