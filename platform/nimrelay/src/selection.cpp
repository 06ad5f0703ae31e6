/*
 * Finds the offered components that match a wanted entity item while scanning as few of them as
 * possible. The constructor files each component's position under its (klass, type) kind, and also
 * under (klass, type, field, value) for each of the four fields. find picks the smallest candidate
 * set, filters it with matches, and caches the sorted positions for each wanted item, returning a
 * reference into that cache.
 */
#include "selection.h"

#include <algorithm>

namespace nimrelay {

namespace {

constexpr int kFields = 4;  // language, platform, region, oem

void _fields_of(const NIMRELAY_EntityItem& e, int (&fields)[kFields])
{
    fields[0] = e.language;
    fields[1] = e.platform;
    fields[2] = e.region;
    fields[3] = e.oem;
}

}  // namespace

ComponentLookup::ComponentLookup(const std::vector<OfferedComponent>& components) : m_components(components)
{
    for (size_t i = 0; i < components.size(); ++i) {
        const NIMRELAY_EntityItem& e = components[i].entity;
        m_byKind[{e.klass, e.type}].push_back(i);
        int fields[kFields];
        _fields_of(e, fields);
        for (int f = 0; f < kFields; ++f)
            m_byField[{e.klass, e.type, f, fields[f]}].push_back(i);
    }
}

const std::vector<size_t>& ComponentLookup::find(const NIMRELAY_EntityItem& wanted)
{
    EntityKey key{wanted};
    auto known = m_answers.find(key);
    if (known != m_answers.end())
        return known->second;

    // The fewest candidates: all of the kind, or, for a field the wanted item
    // gives, those with that value and those that leave it open (-1).
    static const std::vector<size_t> none;
    auto listOf = [&](const IntKey<4>& k) -> const std::vector<size_t>& {
        auto found = m_byField.find(k);
        return found == m_byField.end() ? none : found->second;
    };
    auto kind = m_byKind.find({wanted.klass, wanted.type});
    const std::vector<size_t>* first = kind == m_byKind.end() ? &none : &kind->second;
    const std::vector<size_t>* second = &none;
    int fields[kFields];
    _fields_of(wanted, fields);
    for (int f = 0; f < kFields; ++f) {
        if (fields[f] == -1)
            continue;
        const std::vector<size_t>& given = listOf({wanted.klass, wanted.type, f, fields[f]});
        const std::vector<size_t>& open = listOf({wanted.klass, wanted.type, f, -1});
        // Strict less-than keeps the earlier choice on ties. Example: with 100 components of the
        // kind, language 3 given by 5 plus 10 open makes 15, which replaces the 100; a later
        // region with 2 given plus 1 open then replaces the 15.
        if (given.size() + open.size() < first->size() + second->size()) {
            first = &given;
            second = &open;
        }
    }
    std::vector<size_t> found;
    for (const std::vector<size_t>* candidates : {first, second})
        for (size_t i : *candidates)
            if (matches(wanted, m_components[i].entity))
                found.push_back(i);
    // The given and open lists never share a position, since given never holds -1. Sorting
    // restores position order after the two lists are joined.
    std::sort(found.begin(), found.end());
    return m_answers.emplace(key, std::move(found)).first->second;
}

}  // namespace nimrelay
