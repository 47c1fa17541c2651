/*
 * Splits interaction rows into train and test lists of row positions. leave_one_out groups each
 * user's positions in a hash map, keeps users with a single row wholly in train, and moves one row
 * of every other user to test, picked by latest timestamp or by the thread's generator.
 * train_test_split shuffles all positions and takes a rounded share from the front as test.
 */
#include "model_selection.hpp"

#include <cmath>

#include "hash.hpp"
#include "rng.hpp"

namespace lodven {

IndexSplit leave_one_out(std::span<const std::int32_t> user_ids, std::size_t n_item_ids,
                         std::optional<std::span<const double>> timestamps) {
    const std::size_t n = user_ids.size();
    if (n_item_ids != n) fail("User and item arrays must have the same length.");
    if (timestamps && timestamps->size() != n)
        fail("Timestamps array must have the same length as user and item arrays.");

    // Each user's rows, ascending (one pass in row order).
    HashMap<std::int32_t, Vec<std::uint64_t>> rows_of;
    // Rows are pushed in ascending r, so each user's list is ascending and its train rows stay in
    // that order.
    for (std::size_t r = 0; r < n; ++r) rows_of[user_ids[r]].push_back(r);

    IndexSplit out;
    out.train.reserve(n);
    ThreadRng& rng = thread_local_rng();
    for (const auto& [user, rows] : rows_of) {
        if (rows.size() < 2) {
            // Every map entry got at least one push, so rows[0] exists.
            out.train.push_back(rows[0]);
            continue;
        }
        std::size_t held = 0;
        if (timestamps) {
            // Running maximum: only a strictly later time replaces the held
            // row, so ties keep the earliest row and NaN never replaces.
            double latest = (*timestamps)[rows[0]];
            for (std::size_t i = 1; i < rows.size(); ++i) {
                const double t = (*timestamps)[rows[i]];
                if (t > latest) {
                    latest = t;
                    held = i;
                }
            }
        } else {
            held = static_cast<std::size_t>(rng.below(rows.size()));
        }
        out.test.push_back(rows[held]);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (i != held) out.train.push_back(rows[i]);
    }
    return out;
}

IndexSplit train_test_split(std::size_t n, float test_ratio) {
    // Written as a negated range test so NaN fails too.
    if (!(test_ratio >= 0.0f && test_ratio <= 1.0f)) fail("test_ratio must be between 0 and 1.");
    Vec<std::uint64_t> order = make_vec<std::uint64_t>(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    thread_local_rng().shuffle(order.data(), n);
    // The product in float32, so above 2^24 rows n itself is rounded first.
    const float product = static_cast<float>(n) * test_ratio;
    // Example: n = 10, ratio 0.25 gives 2.5, rounded to 3 test rows; the min keeps the cut inside
    // the permutation.
    const auto n_test = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::round(product)), n);
    IndexSplit out;
    out.test.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_test));
    out.train.assign(order.begin() + static_cast<std::ptrdiff_t>(n_test), order.end());
    return out;
}

}  // namespace lodven
