// The categories the engine makes beside the common one, which it holds
// itself: one row each, with the category's id, below HC_CATEGORY_COUNT. A
// category is usually an HCEventCategory with an event kind of its own,
// declared here.
#include "hcengine/hc_internal.h"

const std::vector<HCCategoryRow> &HCCategoryTable()
{
    static const std::vector<HCCategoryRow> rows = {};
    return rows;
}
