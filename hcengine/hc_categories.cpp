// The table of the categories the engine makes beside the common one, which
// it holds itself. A row gives the category's id, below HC_CATEGORY_COUNT,
// and how to make it; such a category is usually a small subclass of
// HCEventCategory with an event kind of its own, both written here.
#include "hcengine/hc_internal.h"

const std::vector<HCCategoryRow>& HCCategoryTable()
{
    static const std::vector<HCCategoryRow> rows = {};
    return rows;
}
