/*
 * Helpers for training on item sequences: id range checks, a day-gap time bucket, history
 * membership, negative sampling against the history, and one pairwise logistic SGD step with its
 * rate decay.
 */
#include "sequence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace lodven {

// Ids must lie in 0..max_id inclusive; the first one past it raises ValueError.
void check_sequence_ids(Sequences seqs, std::uint64_t max_id, std::string_view arg) {
    for (std::uint64_t id : seqs.values)
        if (id > max_id) [[unlikely]]
            value_error(fmt::format("{}: item id {} is out of range 0..{}", arg, id, max_id));
}

std::size_t day_gap_bucket(std::int64_t later, std::int64_t earlier, std::size_t max_time_steps) {
    LODVEN_ENSURE(max_time_steps > 0, "day-gap bucket of an empty time table");
    std::int64_t gap;
    // Overflow saturates (forward to the int64 maximum, backward to 0), and negative gaps count as
    // 0 days. Example: 200000 s is 2.31 days, floored to 2, then clamped to max_time_steps - 1.
    if (__builtin_sub_overflow(later, earlier, &gap))
        gap = later > earlier ? std::numeric_limits<std::int64_t>::max() : 0;
    const double days = std::floor(static_cast<double>(std::max<std::int64_t>(gap, 0)) / 86400.0);
    // Saturating conversion: 2^64 and above become the largest index.
    const std::uint64_t b = days >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(days);
    return static_cast<std::size_t>(std::min<std::uint64_t>(b, max_time_steps - 1));
}

namespace {
// Above this many ids a membership test sorts a copy once (a step makes up
// to six tests per masked position; a scan of a short list is cheaper).
constexpr std::size_t kScanLimit = 48;
}  // namespace

// ids_ views the caller's ids without copying them, so they must outlive the History.
History::History(std::span<const std::uint64_t> ids) : ids_(ids) {
    if (ids.size() > kScanLimit) {
        sorted_.assign(ids.begin(), ids.end());
        std::sort(sorted_.begin(), sorted_.end());
    }
}

bool History::contains(std::uint64_t id) const {
    if (!sorted_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
    bool found = false;
    for (std::uint64_t x : ids_) found |= (x == id);
    return found;
}

std::uint64_t sample_negative(XorShift64& rng, std::uint64_t n_items, const History& history,
                              int max_redraws) {
    if (n_items == 0) [[unlikely]]
        fail("attempt to calculate the remainder with a divisor of zero");
    // Ids lie in 1..n_items. When all max_redraws redraws hit the history, the last draw is
    // returned anyway.
    std::uint64_t neg = rng.next_u64() % n_items + 1;
    for (int r = 0; r < max_redraws && history.contains(neg); ++r)
        neg = rng.next_u64() % n_items + 1;
    return neg;
}

// ln(1 + e^-d) of the margin d. At d = 0 it is ln 2, and the weight 1 / (1 + e^d) is 0.5.
float pair_loss(float d) { return std::log(std::exp(-d) + 1.0f); }
float pair_weight(float d) { return 1.0f / (std::exp(d) + 1.0f); }

float pair_step(float* et, float* en, const float* h, std::size_t f, float lr, float lambda,
                float* extra0, float* extra1) {
    float sum_t = 0.0f, sum_n = 0.0f;
    for (std::size_t k = 0; k < f; ++k) {
        sum_t = sum_t + shared_load(et[k]) * h[k];
        sum_n = sum_n + shared_load(en[k]) * h[k];
    }
    const float d = sum_t - sum_n;
    const float g = pair_weight(d);
    // Both updates and the extra step use a and b as read before either store. The returned loss
    // is that of the margin before the step.
    for (std::size_t k = 0; k < f; ++k) {
        const float a = shared_load(et[k]);
        const float b = shared_load(en[k]);
        shared_store(et[k], a - lr * (lambda * a - h[k] * g));
        shared_store(en[k], b - lr * (lambda * b + h[k] * g));
        const float step = lr * ((a - b) * g);
        if (extra0) shared_add(extra0[k], step);
        if (extra1) shared_add(extra1[k], step);
    }
    return pair_loss(d);
}

// Epoch 100 halves the rate.
float decayed_rate(float learning_rate, std::size_t epoch) {
    return learning_rate / (static_cast<float>(epoch) * 0.01f + 1.0f);
}

}  // namespace lodven
