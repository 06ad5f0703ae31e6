// The part of a source's offer that a request covers.
#pragma once

#include "catalogue.h"
#include "keys.h"
#include "nimrelay/nimrelay.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace nimrelay {

// The components of one offered product, found for a wanted item by looking
// only at those that share its klass, type and one of its given fields; so a
// request naming each component costs time in proportion to the catalogue.
class ComponentLookup {
public:
    explicit ComponentLookup(const std::vector<OfferedComponent>& components);
    // Positions of the components that the wanted item matches, in catalogue order.
    const std::vector<size_t>& find(const NIMRELAY_EntityItem& wanted);

private:
    const std::vector<OfferedComponent>& m_components;
    std::unordered_map<IntKey<2>, std::vector<size_t>, IntKeyHash> m_byKind;      // klass and type
    std::unordered_map<IntKey<4>, std::vector<size_t>, IntKeyHash> m_byField;     // klass, type, field number, value
    std::unordered_map<EntityKey, std::vector<size_t>, EntityKeyHash> m_answers;  // by wanted item
};

}  // namespace nimrelay
