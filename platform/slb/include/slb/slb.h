// The least of the Lua binding library that the agent needs: class
// registration into a Lua state and records for objects held elsewhere.
#ifndef SLB_SLB_H
#define SLB_SLB_H

#include <cstdint>

extern "C" {
#include <lua.h>
}

namespace SLB3 {

// Describes a registered type.
class BaseInfo {
public:
    virtual ~BaseInfo() = default;
    virtual int type() const = 0;
    virtual const char* name() const = 0;
    virtual int num_args() const = 0;
    virtual const BaseInfo* args() const = 0;
    virtual const BaseInfo* type_returned() const = 0;
};

// A Lua table kept in the registry for as long as the object lives.
class Table {
public:
    explicit Table(lua_State* L);
    virtual ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    void push(lua_State* L) const;
    lua_State* state() const { return m_L; }

private:
    lua_State* m_L;
    int m_ref;
};

// A named table: the method table of a class.
class Namespace : public Table {
public:
    Namespace(lua_State* L, const char* name);
    const char* name() const { return m_name; }
    // namespace[field] := the function on top of the stack (popped).
    void setField(const char* field);

private:
    const char* m_name;
};

// Converts an object pointer to a pointer of one of its parent classes.
typedef void* (*ConversionFn)(void*);

// The 40-byte record behind every bound object.
struct ObjectRecord {
    uint64_t header;  // top 2 bits kind, next 30 bits policy
    const char* className;
    void* (*unpack)(ObjectRecord*);
    const ConversionFn* conversions;
    void* object;
};
static_assert(sizeof(ObjectRecord) == 40, "object record layout");

enum RecordKind { KindOwned = 1, KindReference = 2 };

inline uint64_t MakeHeader(unsigned kind, unsigned policy)
{
    return (static_cast<uint64_t>((kind << 30) | (policy & 0x3fffffffu))) << 32;
}
inline unsigned HeaderKind(uint64_t header)
{
    return static_cast<unsigned>(header >> 62);
}
inline unsigned HeaderPolicy(uint64_t header)
{
    return static_cast<unsigned>(header >> 32) & 0x3fffffffu;
}

namespace internal {

void OnClassDefinitionBegins(lua_State* L, int meta);
void RegisterInfoClass(lua_State* L, int meta, const BaseInfo* info);
void OnClassDefinitionEnds(lua_State* L, int meta);
// The null-terminated parent conversions of a class; the same array for the
// life of the process.
const ConversionFn* GetParentsConversionArray(lua_State* L, const char* className);
// The info record registered for a class in this state, or null.
const BaseInfo* GetInfoClass(lua_State* L, const char* className);
// Whether the class definition has ended in this state.
bool IsClassDefined(lua_State* L, const char* className);

template <class T>
class WrappedClassInfo : public BaseInfo {
public:
    explicit WrappedClassInfo(const char* className) : m_name(className) {}
    int type() const override { return 3; }
    const char* name() const override { return m_name; }
    int num_args() const override { return 0; }
    const BaseInfo* args() const override { return nullptr; }
    const BaseInfo* type_returned() const override { return nullptr; }

private:
    const char* m_name;
};

// The record at `index` when it is a userdata whose metatable names
// `className` in "__class"; null otherwise.
ObjectRecord* ToRecord(lua_State* L, int index, const char* className);

// Finaliser: an owned object with the default policy is deleted; a record
// that refers to an object held elsewhere leaves it alone.
template <class T>
int DestructorWrapper(lua_State* L)
{
    auto* record = static_cast<ObjectRecord*>(lua_touserdata(L, 1));
    if (record && HeaderKind(record->header) == KindOwned && HeaderPolicy(record->header) == 0) {
        delete static_cast<T*>(record->object);
        record->object = nullptr;
    }
    return 0;
}

}  // namespace internal

namespace policy {
struct Default {
    template <class T>
    struct Implementation {
        static void* Unpack(ObjectRecord* record) { return record->object; }
    };
};
}  // namespace policy

// Adds the methods of T to its class; specialised by the owner of T.
template <class T>
struct Wrapper {
    static void Register(Namespace& cls);
};

}  // namespace SLB3

#endif
