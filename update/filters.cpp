/*
 * Filters the components of an information request and downloads only those that pass.
 * filterAndDownload first asks the relay for information. It then copies each product's passing
 * components into one contiguous array, with each kept product pointing at its own slice, and
 * drops products left empty. Finally it replaces information with what NIMRELAY_Duplicate returns
 * for the kept products. The three filters share one signature; only onlyNamedComponents reads the
 * names.
 */
#include "filters.h"

#include "ids.h"

#include <cstdlib>

namespace update {

bool onlyPatterns(const NIMRELAY_EntityItem& component, const NIMRELAY_Product*, int)
{
    return component.klass == kClassPattern || IsPatternItem(component.klass, component.type);
}

bool onlyPatternsNoVexo(const NIMRELAY_EntityItem& component, const NIMRELAY_Product*, int)
{
    // Like onlyPatterns, but a pattern of type kTypeVexo is dropped; the pattern item is kept
    // either way.
    return (component.klass == kClassPattern && component.type != kTypeVexo) ||
           IsPatternItem(component.klass, component.type);
}

bool onlyNamedComponents(const NIMRELAY_EntityItem& component, const NIMRELAY_Product* names, int count)
{
    // Matches on klass and type alone, ignoring language, platform, region, oem and version; with
    // zero names, nothing passes.
    for (int i = 0; i < count; ++i)
        if (names[i].entity.klass == component.klass && names[i].entity.type == component.type)
            return true;
    return false;
}

NIMRELAY_Status filterAndDownload(ComponentFilter filter, NIMRELAY_Context* context, const NIMRELAY_Product* products,
                                  int count, const NIMRELAY_Source* sources, int sourceCount,
                                  NIMRELAY_Information*& information, const NIMRELAY_Product* names, int nameCount)
{
    NIMRELAY_Status status = NIMRELAY_GetInformation(context, products, count, sources, sourceCount, &information);
    // A status of zero or below is returned unchanged, with information as that call left it.
    if (status <= 0)
        return status;
    long productCount = information ? information->productCount : 0;
    long componentCount = 0;
    for (long p = 0; p < productCount; ++p)
        componentCount += information->products[p].componentCount;
    // At least one element is always requested, so a null result means the allocation failed even
    // when nothing was offered.
    auto* room = static_cast<NIMRELAY_EntityItem*>(
        std::malloc(static_cast<size_t>(componentCount > 0 ? componentCount : 1) * sizeof(NIMRELAY_EntityItem)));
    auto* kept = static_cast<NIMRELAY_Product*>(
        std::malloc(static_cast<size_t>(productCount > 0 ? productCount : 1) * sizeof(NIMRELAY_Product)));
    if (!room || !kept) {
        std::free(room);
        std::free(kept);
        // Information is destroyed and nulled so the caller, who still holds the reference, does
        // not free it a second time.
        NIMRELAY_DestroyData(information);
        information = nullptr;
        return NIMRELAY_E_MEMORY;
    }
    long keptProducts = 0;
    long used = 0;
    for (long p = 0; p < productCount; ++p) {
        const NIMRELAY_Product& offered = information->products[p];
        // This product's kept components start here; if none are added, the product is left out of
        // kept.
        NIMRELAY_EntityItem* first = room + used;
        for (long c = 0; c < offered.componentCount; ++c)
            if (filter(offered.components[c], names, nameCount))
                room[used++] = offered.components[c];
        if (room + used != first)
            kept[keptProducts++] = NIMRELAY_Product{offered.entity, first, room + used - first};
    }
    // Information is released before Duplicate writes into the same reference; room and kept are
    // freed only after Duplicate returns.
    NIMRELAY_DestroyData(information);
    information = nullptr;
    status = NIMRELAY_Duplicate(context, kept, keptProducts, sources, sourceCount, &information);
    std::free(room);
    std::free(kept);
    return status;
}

}  // namespace update
