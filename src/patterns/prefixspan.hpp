// PrefixSpan (Pei, Han et al., ICDE 2001): every frequent sequential pattern
// of a set of item sequences, by pseudo-projection: a projected database is a
// list of (sequence, start position) pairs, and each frequent extension of
// the current prefix is followed on its own projection, depth first. Runs on
// the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"

namespace lodven {

// Pattern i has support supports[i] and the items
// items[offsets[i] .. offsets[i+1]) (offsets starts with 0).
struct SequentialPatterns {
    Vec<std::uint64_t> supports;
    Vec<std::uint64_t> offsets;
    Vec<std::uint32_t> items;
};

// Sequence s is indices[indptr[s] .. indptr[s+1]) (none when indptr has
// fewer than two entries); an offset past the end of indices, or below the
// one before it, is an internal failure. A pattern is a list of items that
// occur in this order, not necessarily adjacently, in at least min_count
// sequences (an item repeated inside one sequence counts once for it);
// max_len bounds its length. Order: depth first; at every level the
// extensions by count, highest first, equal counts in the order of their
// first occurrence in the level's scan; each followed by its own extensions.
// Item ids are compacted first when they are sparse (working memory follows
// the input, not the largest id), items held by fewer than min_count
// sequences are dropped before the walk, and up to 64 frequent items are
// counted through per-position suffix masks; the output depends on none of
// it.
SequentialPatterns prefixspan_mine(std::span<const std::uint64_t> indptr,
                                   std::span<const std::uint32_t> indices, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len);

}  // namespace lodven
