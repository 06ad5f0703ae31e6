#include "selection.h"

#include <algorithm>

namespace nimrelay {

namespace {

std::string keyOf(std::initializer_list<int> fields)
{
    std::string key;
    for (int field : fields)
        key.append(reinterpret_cast<const char*>(&field), sizeof field);
    return key;
}

std::string identityKey(const NIMRELAY_EntityItem& e)
{
    return keyOf({e.klass, e.type, e.language, e.platform, e.region, e.oem});
}

}

ComponentLookup::ComponentLookup(const std::vector<OfferedComponent>& components) : m_components(components)
{
    for (size_t i = 0; i < components.size(); ++i) {
        const NIMRELAY_EntityItem& e = components[i].entity;
        m_byIdentity[identityKey(e)].push_back(i);
        m_byKind[keyOf({e.klass, e.type})].push_back(i);
    }
}

std::vector<size_t> ComponentLookup::find(const NIMRELAY_EntityItem& wanted) const
{
    std::vector<size_t> found;
    const int fields[] = {wanted.language, wanted.platform, wanted.region, wanted.oem};
    if (std::find(std::begin(fields), std::end(fields), -1) != std::end(fields)) {
        auto kind = m_byKind.find(keyOf({wanted.klass, wanted.type}));
        if (kind != m_byKind.end())
            for (size_t i : kind->second)
                if (matches(wanted, m_components[i].entity))
                    found.push_back(i);
        return found;
    }
    // An offered -1 matches any wanted value: try each field as given and as -1.
    for (int mask = 0; mask < 16; ++mask) {
        NIMRELAY_EntityItem probe = wanted;
        int* probeFields[] = {&probe.language, &probe.platform, &probe.region, &probe.oem};
        for (int bit = 0; bit < 4; ++bit)
            if (mask & (1 << bit))
                *probeFields[bit] = -1;
        auto same = m_byIdentity.find(identityKey(probe));
        if (same != m_byIdentity.end())
            for (size_t i : same->second)
                if (matches(wanted, m_components[i].entity))
                    found.push_back(i);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}
