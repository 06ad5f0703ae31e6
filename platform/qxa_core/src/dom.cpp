/*
 * Keeps a tree of named stores of typed values (string, boolean, 64-bit integer). The first New
 * without a parent makes the single root and later ones return it; New with a parent returns that
 * parent's child of the given name, creating it once. Each store guards its values and children
 * with its own mutex, a lookup that misses locally climbs to the parent while the inherit flag is
 * set, and every change bumps one global counter. The root-level readers in detail hold a shared
 * lock that the root's destructor takes exclusively before it unregisters itself.
 */
#include "qxa_core/qxa_core.h"
#include "qxa_core/domain_keys.h"

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include <sys/stat.h>
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "internal.h"

namespace QxaCore {

namespace {

std::atomic<CDom*> _root{nullptr};
// Held shared while the log or the trace reads the root store's settings and
// exclusively while the root store goes away.
std::shared_mutex _root_lock;
std::mutex _create_lock;
// Counts every change to any store's values or to the tree, so a reader that
// keeps a value can tell without a lock whether it may have changed.
std::atomic<uint64_t> _changes{0};

void _note_change()
{
    _changes.fetch_add(1, std::memory_order_release);
}

std::string _value_text(const DomValue& v)
{
    switch (v.type) {
    case DomValue::Bool: return v.flag ? "true" : "false";
    case DomValue::Integer: return std::to_string(v.number);
    default: return v.text;
    }
}

}  // namespace

CDom* CDom::New(const char* name, CDom* parent, bool* created, bool flag)
{
    // Creation is serialised, so two callers asking for the same root or child get one store; the
    // parent's mutex is taken only after this lock.
    std::lock_guard<std::mutex> guard(_create_lock);
    if (created)
        *created = false;
    if (!parent) {
        // An existing root is returned as it is; the given name is not applied to it.
        if (CDom* root = _root.load())
            return root;
        CDom* dom = new CDom();
        dom->m_name = name ? name : "";
        _root.store(dom);
        _note_change();
        if (created)
            *created = true;
        return dom;
    }
    std::string childName = name ? name : "";
    std::lock_guard<std::mutex> parentGuard(parent->m_mutex);
    auto it = parent->m_children.find(childName);
    // A child of that name already exists: it is returned with its inherit flag unchanged and
    // *created left false.
    if (it != parent->m_children.end())
        return it->second;
    CDom* dom = new CDom();
    dom->m_name = childName;
    dom->m_parent = parent;
    dom->m_inherit = flag;
    parent->m_children[childName] = dom;
    _note_change();
    if (created)
        *created = true;
    return dom;
}

CDom* CDom::Root()
{
    return _root.load();
}

CDom::~CDom()
{
    if (_root.load() == this) {
        // The exclusive lock waits for any RootValue call still reading this store before the root
        // is unset.
        std::unique_lock<std::shared_mutex> guard(_root_lock);
        _root.store(nullptr);
    }
    std::map<std::string, CDom*> children;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        children.swap(m_children);
    }
    for (auto& child : children) {
        // Each child's parent link is cut first, so its destructor neither locks this store nor
        // erases from a map that was already swapped out.
        child.second->m_parent = nullptr;
        delete child.second;
    }
    if (m_parent) {
        std::lock_guard<std::mutex> guard(m_parent->m_mutex);
        m_parent->m_children.erase(m_name);
    }
    _note_change();
}

void CDom::Set(const std::string& key, const char* value)
{
    Set(key, std::string(value ? value : ""));
}

void CDom::Set(const std::string& key, const std::string& value)
{
    DomValue v;
    v.type = DomValue::String;
    v.text = value;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_values[key] = std::move(v);
    _note_change();
}

void CDom::Set(const std::string& key, bool value)
{
    DomValue v;
    v.type = DomValue::Bool;
    v.flag = value;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_values[key] = std::move(v);
    _note_change();
}

void CDom::SetWx(const wxString& key, const wxString& value)
{
    Set(detail::ToUtf8(key), detail::ToUtf8(value));
}

void CDom::SetWx(const wxString& key, int64_t value)
{
    DomValue v;
    v.type = DomValue::Integer;
    v.number = value;
    std::string k = detail::ToUtf8(key);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_values[k] = std::move(v);
    _note_change();
}

bool CDom::LookupLocal(const std::string& key, DomValue& value) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return false;
    value = it->second;
    return true;
}

bool CDom::Lookup(const std::string& key, DomValue& value) const
{
    if (LookupLocal(key, value))
        return true;
    // Climbs only while each level has m_inherit set: an inheriting child of a parent that does
    // not inherit stops at that parent.
    return m_inherit && m_parent && m_parent->Lookup(key, value);
}

wxString CDom::GetWxString(const wxString& key) const
{
    return detail::FromUtf8(Get(detail::ToUtf8(key)));
}

std::string CDom::Get(const std::string& key) const
{
    DomValue v;
    // An unset key and a key set to an empty string both give an empty result.
    return Lookup(key, v) ? _value_text(v) : std::string();
}

bool CDom::Get(const std::string& key, bool& value) const
{
    DomValue v;
    // Unset gives false and leaves value as it was.
    if (!Lookup(key, v))
        return false;
    switch (v.type) {
    case DomValue::Bool: value = v.flag; break;
    // Integers are true when non-zero; text goes through TextIsTrue.
    case DomValue::Integer: value = v.number != 0; break;
    default: value = detail::TextIsTrue(v.text); break;
    }
    return true;
}

std::vector<std::string> CDom::Keys(const std::string& prefix) const
{
    std::vector<std::string> keys;
    if (m_inherit && m_parent)
        keys = m_parent->Keys(prefix);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The map is ordered, so the keys starting with prefix form one run beginning at
        // lower_bound; an empty prefix takes every key.
        for (auto it = m_values.lower_bound(prefix);
             it != m_values.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            keys.push_back(it->first);
    }
    // Sorting and removing duplicates merges keys set both here and in an ancestor.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

bool CDom::Remove(const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    bool removed = m_values.erase(key) > 0;
    // Counted as a change even when no key was removed.
    _note_change();
    return removed;
}

wxString CDom::GetPluginWorkdirWx(const wxString& plugin) const
{
    wxString work = GetWxString(DomKey::kPathWork);
    if (work.empty())
        return wxString();
    // Names that are empty, "." or "..", or that hold a slash, are refused, so the result stays
    // one level inside the work directory.
    if (plugin.empty() || plugin == "." || plugin == ".." || plugin.find('/') != wxString::npos) {
        wxLogWarning("Invalid plugin name '%s' for a work directory", plugin);
        return wxString();
    }
    wxFileName dir = wxFileName::DirName(work);
    dir.AppendDir(plugin);
    wxString path = dir.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
    if (!wxFileName::DirExists(path)) {
        // A new directory is restricted to its owner; when creation fails the path is still
        // returned after the warning.
        if (wxFileName::Mkdir(path, 0700, wxPATH_MKDIR_FULL))
            SecureFileOrDirectory(path, false);
        else
            wxLogWarning("Cannot create the work directory '%s'", path);
    }
    return path;
}

namespace detail {

uint64_t DomChanges()
{
    // Acquire pairs with the release in _note_change.
    return _changes.load(std::memory_order_acquire);
}

std::string RootValue(const std::string& key)
{
    std::shared_lock<std::shared_mutex> guard(_root_lock);
    CDom* root = _root.load();
    return root ? root->Get(key) : std::string();
}

std::string WorkDirectory()
{
    return RootValue(DomKey::kPathWork);
}

std::string ApplicationName()
{
    std::string name = RootValue(DomKey::kName);
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (name.empty() && app)
        name = ToUtf8(app->GetAppName());
    if (name.empty())
        name = "qx_agent";
    return name;
}

}  // namespace detail
}  // namespace QxaCore
