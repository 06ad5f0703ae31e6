#include "qxa_core/qxa_core.h"
#include "qxa_core/domain_keys.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "archive_cache.h"
#include "internal.h"

namespace QxaCore {

namespace {

const char* const kRegisteredKey = "qxa_core.archive_searcher";

// The archives of one "app.lua.zippath" value, kept while the value stays
// the same so a lookup neither splits the list nor finds the records again.
// `dom` and `changes` tell when the value was read: while no store changed
// since, it is not read again.
struct ArchiveList {
    std::string text;
    std::vector<std::string> paths;
    std::vector<detail::ArchiveSlot*> slots;
    const CDom* dom = nullptr;
    uint64_t changes = 0;
    bool read = false;
};

// Brings `list` up to date with the value `text`. Running out of memory on
// the way leaves no slots, so the next search builds the list again.
void _archives_of(const std::string& text, ArchiveList& list)
{
    if (!list.slots.empty() && text == list.text)
        return;
    list.slots.clear();
    list.text = text;
    list.paths = detail::SplitList(text, ';');
    std::vector<detail::ArchiveSlot*> slots;
    for (const std::string& path : list.paths)
        slots.push_back(detail::ArchiveSlotFor(path));
    list.slots.swap(slots);
}

// The list of places tried, in search order; built only when the module was
// found nowhere. `unreadable` holds (archive number, reason) in ascending order.
std::string _tried_text(const ArchiveList& list, const std::vector<std::string>& entries,
                        const std::vector<std::pair<size_t, std::string>>& unreadable)
{
    std::string tried;
    size_t next = 0;
    for (size_t i = 0; i < list.paths.size(); ++i) {
        const std::string& archive = list.paths[i];
        if (next < unreadable.size() && unreadable[next].first == i) {
            tried += "\n\tcannot read archive '" + archive + "': " + unreadable[next++].second;
            continue;
        }
        for (const std::string& entry : entries)
            tried += "\n\tno file '" + entry + "' in archive '" + archive + "'";
    }
    return tried;
}

// What one search keeps and writes on its way: reused by the searches of a
// thread, so finding a module allocates nothing once they have grown.
struct SearchBuffers {
    ArchiveList archives;
    std::vector<std::string> entries;
    std::string data;
    std::string chunk;
    bool busy = false;
};

// A module's source larger than this is not kept for the next search.
const size_t kKeptSourceSize = 64 * 1024;

// The thread's buffers, or `own` when a search on this thread already holds
// them: a finalizer run by the collector during lua_load may require a module.
class BuffersInUse {
public:
    explicit BuffersInUse(SearchBuffers& own) : m_buffers(Pick(own)) { m_buffers.busy = true; }
    ~BuffersInUse()
    {
        if (m_buffers.data.capacity() > kKeptSourceSize)
            std::string().swap(m_buffers.data);
        m_buffers.busy = false;
    }
    BuffersInUse(const BuffersInUse&) = delete;
    BuffersInUse& operator=(const BuffersInUse&) = delete;
    SearchBuffers* operator->() const { return &m_buffers; }

private:
    static SearchBuffers& Pick(SearchBuffers& own)
    {
        thread_local SearchBuffers shared;
        return shared.busy ? own : shared;
    }
    SearchBuffers& m_buffers;
};

// Looks for module `name` in the archives of "app.lua.zippath". Pushes the
// loader and its extra argument (2), or the list of places tried (1); on an
// error pushes the message and gives -1, so the caller can raise it once no
// C++ object is left on this frame.
int _search_archives(lua_State* L, const CDom* dom, const char* name)
{
    SearchBuffers own;
    BuffersInUse buffers(own);
    ArchiveList& archives = buffers->archives;
    // Counted before the read, so a change during it is seen next time.
    uint64_t changes = detail::DomChanges();
    if (!archives.read || archives.dom != dom || archives.changes != changes) {
        archives.read = false;
        _archives_of(dom ? dom->Get(DomKey::kLuaZipPath) : std::string(), archives);
        archives.dom = dom;
        archives.changes = changes;
        archives.read = true;
    }
    const ArchiveList& list = archives;
    const std::vector<std::string>& entries = buffers->entries;
    detail::ModuleEntryNames(name, buffers->entries);
    std::vector<std::pair<size_t, std::string>> unreadable;
    std::string error;
    detail::ArchivePass pass;
    for (size_t i = 0; i < list.slots.size(); ++i) {
        const std::string& archive = list.paths[i];
        size_t which = 0;
        switch (pass.Find(*list.slots[i], entries, which, buffers->data, error)) {
        case detail::EntryStatus::Found: {
            // "@archive/entry": the chunk name, and without its "@" the
            // loader's extra argument.
            std::string& chunk = buffers->chunk;
            chunk.assign("@").append(archive).append("/").append(entries[which]);
            if (luaL_loadbufferx(L, buffers->data.data(), buffers->data.size(), chunk.c_str(), nullptr) != LUA_OK) {
                lua_pushfstring(L, "error loading module '%s' from archive '%s':\n\t%s", name, archive.c_str(),
                                lua_tostring(L, -1));
                lua_remove(L, -2);
                return -1;
            }
            lua_pushlstring(L, chunk.data() + 1, chunk.size() - 1);
            return 2;
        }
        case detail::EntryStatus::NotInArchive: break;
        case detail::EntryStatus::ArchiveUnreadable: unreadable.emplace_back(i, std::move(error)); break;
        case detail::EntryStatus::EntryUnreadable:
            lua_pushfstring(L, "error reading module '%s' from archive '%s': %s", name, archive.c_str(), error.c_str());
            return -1;
        }
        error.clear();
    }
    std::string tried = _tried_text(list, entries, unreadable);
    lua_pushlstring(L, tried.data(), tried.size());
    return 1;
}

int l_archive_searcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const auto* dom = static_cast<const CDom*>(lua_touserdata(L, lua_upvalueindex(1)));
    int n;
    try {
        n = _search_archives(L, dom, name);
    } catch (const std::bad_alloc&) {
        n = 0;
    }
    // Raised outside the handler: the error unwinds with a long jump, which
    // must not skip a C++ frame or an active exception.
    if (n == 0)
        return luaL_error(L, "not enough memory to read module '%s'", name);
    if (n < 0)
        return lua_error(L);
    return n;
}

}  // namespace

void CDom::RegisterLoader(lua_State* L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kRegisteredKey);
    bool registered = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (registered)
        return;
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1))
        luaL_error(L, "cannot register the archive loader: no package library");
    lua_getfield(L, -1, "searchers");
    if (!lua_istable(L, -1))
        luaL_error(L, "cannot register the archive loader: no package.searchers");
    int n = static_cast<int>(lua_rawlen(L, -1));
    for (int i = n; i >= 2; --i) {
        lua_rawgeti(L, -1, i);
        lua_rawseti(L, -2, i + 1);
    }
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, l_archive_searcher, 1);
    lua_rawseti(L, -2, n >= 1 ? 2 : 1);
    lua_pop(L, 2);
    lua_pushboolean(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, kRegisteredKey);
}

}  // namespace QxaCore
