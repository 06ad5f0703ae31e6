// Small fixed keys for hash maps of entities, without a heap string each.
#pragma once

#include "nimrelay/nimrelay.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nimrelay {

// A fixed array of ints compares with ==, so it can serve as an unordered_map key when paired with
// IntKeyHash.
template <size_t N>
using IntKey = std::array<int, N>;

struct IntKeyHash {
    template <size_t N>
    size_t operator()(const IntKey<N>& key) const
    {
        // Each value is folded in as its 32-bit pattern, xor first and then multiply, so -1 adds
        // 0xffffffff and swapping two fields changes the hash.
        uint64_t hash = 14695981039346656037ull;
        for (int value : key)
            hash = (hash ^ static_cast<uint32_t>(value)) * 1099511628211ull;
        return static_cast<size_t>(hash);
    }
};

// An entity with its version, as a key.
struct EntityKey {
    NIMRELAY_EntityItem entity;
    // Equality is byte-wise over the whole struct, so two keys are equal only when every byte
    // matches.
    bool operator==(const EntityKey& other) const { return std::memcmp(&entity, &other.entity, sizeof entity) == 0; }
};

struct EntityKeyHash {
    size_t operator()(const EntityKey& key) const
    {
        const NIMRELAY_EntityItem& e = key.entity;
        // The version fields are narrowed to int only for hashing; equality still compares every
        // byte, so a collision caused by the narrowing never merges two keys.
        IntKey<10> fields{e.klass,
                          e.type,
                          e.language,
                          e.platform,
                          e.region,
                          e.oem,
                          static_cast<int>(e.version.major),
                          static_cast<int>(e.version.minor),
                          static_cast<int>(e.version.build),
                          static_cast<int>(e.version.revision)};
        return IntKeyHash()(fields);
    }
};

}  // namespace nimrelay
