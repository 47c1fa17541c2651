/*
 * Input checks and a finiteness test shared by the SGD trainers. The two range checks scan a
 * caller's array and raise a ValueError, through invalid_id or value_error, on the first bad
 * entry. all_finite reduces a float array to a single flag.
 */
#include "sgd.hpp"

#include <cmath>

#include <fmt/format.h>


namespace lodven {

void invalid_id(std::uint64_t p, std::int32_t id, std::size_t n, const char* kind,
                const char* count_name) {
    value_error(fmt::format("indices[{}] = {} is not a valid {} id ({} = {})", p, id, kind,
                            count_name, n));
}

void check_ids_below(std::span<const std::int32_t> ids, std::uint64_t begin, std::uint64_t end,
                     std::size_t n, const char* kind, const char* count_name) {
    LODVEN_ENSURE(begin <= end && end <= ids.size(), "id range outside its array");
    const std::int32_t* p = ids.data();
    // One unsigned compare per id: negative ids wrap to huge values.
    for (std::uint64_t i = begin; i < end; ++i) {
        // Sign-extending and then reading as unsigned turns id -1 into 2^64-1, so a negative id
        // fails the same test as one at or above n.
        const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(p[i]));
        if (v >= n) [[unlikely]]
            invalid_id(i, p[i], n, kind, count_name);
    }
}

void check_offsets_nondecreasing(std::span<const std::int64_t> indptr, std::size_t last) {
    // The loop reads indptr[0] through indptr[last], so `last` must index inside indptr.
    LODVEN_ENSURE(last < indptr.size() || indptr.empty(), "offset range outside indptr");
    for (std::size_t r = 0; r < last; ++r) {
        // Offsets compare as unsigned, so a negative offset counts as huge: offsets 5 then -1 pass
        // this check.
        if (static_cast<std::uint64_t>(indptr[r + 1]) < static_cast<std::uint64_t>(indptr[r]))
            [[unlikely]]
            value_error(fmt::format("indptr[{}] = {} is below indptr[{}] = {}: offsets must not "
                                    "decrease",
                                    r + 1, indptr[r + 1], r, indptr[r]));
    }
}

bool all_finite(std::span<const float> v) {
    // Branch-free scan: x - x is 0 for finite x and NaN otherwise, and a NaN
    // stays in its accumulator. Eight independent lanes vectorise.
    float acc[8] = {};
    // `m` is `n` rounded down to a multiple of 8. For example, n = 19 gives m = 16: the lanes
    // cover 0..15 and the tail loop covers 16..18.
    const std::size_t n = v.size(), m = n / 8 * 8;
    for (std::size_t i = 0; i < m; i += 8)
        for (std::size_t l = 0; l < 8; ++l) acc[l] = acc[l] + (v[i + l] - v[i + l]);
    for (std::size_t i = m; i < n; ++i) acc[0] = acc[0] + (v[i] - v[i]);
    float all = 0.0f;
    for (float a : acc) all = all + a;
    // Infinity minus infinity is also NaN, so any non-finite input leaves a NaN sum, which never
    // equals 0.
    return all == 0.0f;
}

}  // namespace lodven
