// The catalogue the listing benchmarks read: one product with n components,
// each its own identity and without files, so that the figures are the
// relay's and the module's bookkeeping rather than copying.
#ifndef BENCH_COMMON_LISTING_SOURCE_H
#define BENCH_COMMON_LISTING_SOURCE_H

#include <cstdio>
#include <string>

#include "bench/common/bench_support.h"

namespace bench {

// Writes source/catalogue.txt, making the folder source and its parents.
inline bool WriteListingSource(const std::string& source, int components)
{
    if (Shell("mkdir -p '" + source + "'") != 0)
        return false;
    FILE* catalogue = std::fopen((source + "/catalogue.txt").c_str(), "w");
    if (!catalogue)
        return false;
    std::fprintf(catalogue, "version 1\nexpires 2099-01-01T00:00:00Z\nproduct 1 100 -1 -1 -1 -1 5.0.0.0\n");
    const int types[] = {4, 0x48040066, 0x48000202, 2213, 0x800, 7};
    const int klasses[] = {3, 3, 2, 22, 3, 2};
    for (int i = 0; i < components; ++i)
        std::fprintf(catalogue, "component %d %d %d -1 -1 %d %d.%d.%d.0\n", klasses[i % 6], types[i % 6], i % 5, i,
                     1 + i % 900, i % 10000, i);
    return std::fclose(catalogue) == 0;
}

}  // namespace bench

#endif
