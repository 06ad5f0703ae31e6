/*
 * Checks ComponentLookup against a plain scan: for each wanted entity, find must return exactly
 * the indices of offered components that matches accepts, in ascending order, and give the same
 * answer when asked again.
 */
#include "selection.h"

#include <gtest/gtest.h>

using namespace nimrelay;

TEST(ComponentLookup, FindsWhatMatchingFindsAcrossTheCatalogue)
{
    std::vector<OfferedComponent> offered;
    // Crossing three language values, two oem values and two majors gives twelve entries of 3 4.
    // One 3 5 entry follows, so the wanted items hit several entries, one entry or none.
    for (int language : {-1, 1, 2})
        for (int oem : {-1, 7})
            for (uint64_t major : {1, 2})
                offered.push_back({NIMRELAY_EntityItem{3, 4, language, -1, -1, oem, {major, 0, 0, 0}}, {}});
    offered.push_back({NIMRELAY_EntityItem{3, 5, 1, -1, -1, 7, {1, 0, 0, 0}}, {}});
    ComponentLookup lookup(offered);
    const NIMRELAY_EntityItem wanted[] = {
        {3, 4, -1, -1, -1, -1, {0, 0, 0, 0}}, {3, 4, 1, -1, -1, -1, {0, 0, 0, 0}}, {3, 4, 1, -1, -1, 7, {2, 0, 0, 0}},
        {3, 4, 2, 9, 9, 8, {0, 0, 0, 0}},     {3, 5, 1, 1, 1, 7, {1, 0, 0, 0}},    {3, 6, -1, -1, -1, -1, {0, 0, 0, 0}},
        {3, 4, 3, -1, -1, 9, {1, 0, 0, 0}},
    };
    for (const NIMRELAY_EntityItem& item : wanted) {
        std::vector<size_t> expected;
        for (size_t i = 0; i < offered.size(); ++i)
            if (matches(item, offered[i].entity))
                expected.push_back(i);
        EXPECT_EQ(lookup.find(item), expected) << item.type << " " << item.language << " " << item.oem;
        // A second call catches any state that find keeps between calls and that would change its
        // answer.
        EXPECT_EQ(lookup.find(item), expected) << "asked again";
    }
}
