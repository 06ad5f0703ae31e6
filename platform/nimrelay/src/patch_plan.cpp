/*
 * Searches backwards from the target digest one chain length at a time. The first length that
 * reaches a held digest wins, and bytes decide only among chains of that length. Each digest
 * reached keeps its bytes to the target and its first patch, which is enough to rebuild the chain
 * forwards.
 */
#include "patch_plan.h"

#include <map>

namespace nimrelay {

std::vector<const OfferedPatch*> planPatches(const std::vector<OfferedPatch>& offered,
                                             const std::set<std::string>& held, const std::string& target,
                                             uint64_t targetSize, int maxChain)
{
    // Backwards from the target, one layer of patches at a time: for each
    // digest reached, the cheapest first patch of a shortest chain from it.
    struct Reached {
        uint64_t bytes;
        const OfferedPatch* first;
    };
    std::map<std::string, Reached> reached{{target, {0, nullptr}}};
    std::map<std::string, Reached> layer = reached;
    // A target already held needs no patches.
    if (held.count(target))
        return {};
    for (int depth = 1; depth <= maxChain && !layer.empty(); ++depth) {
        std::map<std::string, Reached> next;
        for (const OfferedPatch& patch : offered) {
            auto to = layer.find(patch.target);
            // A base reached at a shallower depth already has a shorter chain, and skipping it
            // also stops cycles.
            if (to == layer.end() || reached.count(patch.base))
                continue;
            uint64_t bytes = to->second.bytes + patch.size;
            if (bytes < to->second.bytes)
                continue;  // overflow: no use
            auto from = next.find(patch.base);
            if (from == next.end() || bytes < from->second.bytes)
                next[patch.base] = {bytes, &patch};
        }
        const Reached* best = nullptr;
        // Strict < keeps the first held digest in map order when bytes are equal.
        for (const auto& entry : next)
            if (held.count(entry.first) && (!best || entry.second.bytes < best->bytes))
                best = &entry.second;
        if (best) {
            if (best->bytes >= targetSize)
                return {};
            std::vector<const OfferedPatch*> chain{best->first};
            // Example: with A held and patches A->B of 10 and B->T of 20, the chain starts as
            // [A->B], then reached[B].first adds B->T and the walk stops at T.
            for (std::string node = best->first->target; node != target; node = chain.back()->target)
                chain.push_back(reached[node].first);
            return chain;
        }
        for (auto& entry : next)
            reached.insert(entry);
        layer = std::move(next);
    }
    return {};
}

}  // namespace nimrelay
