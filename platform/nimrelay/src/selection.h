// The part of a source's offer that a request covers.
#pragma once

#include "catalogue.h"
#include "nimrelay/nimrelay.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace nimrelay {

// The components of one offered product, found by identity in time that does
// not grow with the number of components.
class ComponentLookup {
public:
    explicit ComponentLookup(const std::vector<OfferedComponent>& components);
    // Positions of the components that the wanted item matches, in catalogue order.
    std::vector<size_t> find(const NIMRELAY_EntityItem& wanted) const;

private:
    const std::vector<OfferedComponent>& m_components;
    std::unordered_map<std::string, std::vector<size_t>> m_byIdentity; // all six fields
    std::unordered_map<std::string, std::vector<size_t>> m_byKind;     // klass and type
};

}
