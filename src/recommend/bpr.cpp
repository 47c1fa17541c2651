// BPR training: seeded start, T sampling tasks per epoch, the verbose table.

#include "bpr.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "sgd.hpp"
#include "writer.hpp"

namespace lodven {

namespace {

constexpr std::size_t kRule = 38;
// Samples drawn ahead of the one being applied, so that the three factor
// rows of each are already on their way into the cache when its turn comes
// (the draws stay in stream order).
constexpr std::size_t kAhead = 8;

struct Sample {
    std::size_t u = 0, pos = 0, neg = 0;
    bool skip = true;
};

struct Shared {
    InteractionIds rows;  // the caller's arrays, read in place
    std::size_t n_users, n_items, factors;
    FixedModulus mod_users, mod_items;
    float lr, lr_reg;
    float* uf;
    float* itf;
};

// Whether v occurs in the ascending row [b, e): a branch-free scan for
// short rows (most users), a bisection for long ones.
inline bool row_holds(const std::int32_t* b, const std::int32_t* e, std::int32_t v) {
    if (e - b <= 32) {
        bool found = false;
        for (const std::int32_t* p = b; p < e; ++p) found |= *p == v;
        return found;
    }
    return std::binary_search(b, e, v);
}

// One sample from the stream, exactly as many draws as the sampler makes:
// one for an empty row, else the positive and up to eleven negatives. The
// arrays may be written by another thread while training runs, so every
// offset and id read here is checked where it is used.
inline void draw_sample(XorShift64& rng, const Shared& sh, Sample& out) {
    if (sh.n_users == 0) fail("attempt to calculate the remainder with a divisor of zero");
    const std::size_t u = static_cast<std::size_t>(sh.mod_users(rng.next_u64()));
    // The positive's draw comes before the row's checks (an empty row draws
    // nothing more).
    const auto [first, last] = sh.rows.offsets(u);
    const auto start = static_cast<std::uint64_t>(first);
    const auto end = static_cast<std::uint64_t>(last);
    out.skip = start == end;
    if (out.skip) return;
    const std::uint64_t idx = start + rng.next_u64() % (end - start);
    check_index(idx, sh.rows.indices.size());
    if (sh.n_items == 0) fail("attempt to calculate the remainder with a divisor of zero");
    const CsrRow r = sh.rows.check_row(u, first, last);
    const std::uint64_t pos = sh.rows.id(idx);
    check_index(pos, sh.n_items);
    // Negative: redrawn while it is one of the user's items, at most ten
    // times; the tenth redraw is taken untested.
    const std::int32_t* row = sh.rows.indices.data() + r.begin;
    const std::int32_t* row_end = sh.rows.indices.data() + r.end;
    std::uint64_t neg = sh.mod_items(rng.next_u64());
    for (int redraws = 0;
         redraws < 10 && row_holds(row, row_end, static_cast<std::int32_t>(neg)); ++redraws)
        neg = sh.mod_items(rng.next_u64());
    out.u = u;
    out.pos = static_cast<std::size_t>(pos);
    out.neg = static_cast<std::size_t>(neg);
    const std::size_t k = sh.factors;
    prefetch_row(sh.uf + out.u * k, k);
    prefetch_row(sh.itf + out.pos * k, k);
    prefetch_row(sh.itf + out.neg * k, k);
}

// In place on private copies of p_u, q_pos, q_neg: all three new values from
// the old ones, each operation rounded on its own:
//   p <- ((a - b) g + p) - lr_reg p;  a <- (a + p g) - lr_reg a;  b <- (b - p g) - lr_reg b.
inline void bpr_update(float* __restrict__ P, float* __restrict__ A, float* __restrict__ B,
                       std::size_t k, float g, float lr_reg) {
    for (std::size_t f = 0; f < k; ++f) {
        const float p = P[f], a = A[f], b = B[f];
        const float pg = p * g;
        P[f] = ((a - b) * g + p) - lr_reg * p;
        A[f] = (a + pg) - lr_reg * a;
        B[f] = (b - pg) - lr_reg * b;
    }
}

// The samples of task t in epoch e: S draws from its kTaskEpochStream.
template <class Rows>
void sample_task(const Shared& sh, std::uint64_t state, std::size_t S) {
    if (S == 0) return;
    XorShift64 rng(state);
    const std::size_t k = sh.factors;
    Vec<float> scratch = make_vec<float>(checked_mul(3, k));
    float* P = scratch.data();
    float* A = P + k;
    float* B = A + k;
    Sample ring[kAhead];
    const std::size_t primed = std::min(kAhead, S);
    for (std::size_t s = 0; s < primed; ++s) draw_sample(rng, sh, ring[s]);
    for (std::size_t s = 0; s < S; ++s) {
        const Sample cur = ring[s % kAhead];
        if (s + kAhead < S) draw_sample(rng, sh, ring[s % kAhead]);
        if (cur.skip) continue;
        float* pu = sh.uf + cur.u * k;
        float* qi = sh.itf + cur.pos * k;
        float* qj = sh.itf + cur.neg * k;
        float x_ui;
        if constexpr (std::is_same_v<Rows, SharedPairRows>) {
            // Vectors built from the 64-bit loads in registers (no wait on
            // narrower stores); the same sum as dot_f32 over the copies.
            x_ui = Rows::dot_copy(pu, qi, k, P, A);
        } else {
            Rows::load_row(pu, k, P);
            Rows::load_row(qi, k, A);
            x_ui = dot_f32(P, k, A);
        }
        Rows::load_row(qj, k, B);
        const float x_uj = dot_f32(P, k, B);
        const float g = (1.0f - fast_sigmoid(x_ui - x_uj)) * sh.lr;
        bpr_update(P, A, B, k, g, sh.lr_reg);
        Rows::store_row(pu, k, P);
        Rows::store_row(qi, k, A);
        // When pos = neg the negative's values are the ones that stay.
        Rows::store_row(qj, k, B);
    }
}

}  // namespace

void bpr_check_input(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                     std::size_t n_users, std::size_t n_items) {
    if (indptr.empty()) return;  // an internal failure of the trainer itself
    check_offsets_nondecreasing(indptr, indptr.size() - 1);
    // Non-decreasing, so every offset is at most the last one; the last one
    // bounds the samples per epoch and must lie within `indices`.
    const auto last = static_cast<std::uint64_t>(indptr.back());
    if (last > indices.size())
        value_error(fmt::format("indptr[{}] = {} is past the end of indices (length {})",
                                indptr.size() - 1, indptr.back(), indices.size()));
    const std::size_t rows = std::min(n_users, indptr.size() - 1);
    if (rows == 0) return;
    check_ids_below(indices, static_cast<std::uint64_t>(indptr[0]),
                    static_cast<std::uint64_t>(indptr[rows]), n_items, "item", "n_items");
}

BprModel bpr_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                   const BprSettings& s) {
    using clock = std::chrono::steady_clock;
    bpr_check_input(indptr, indices, s.n_users, s.n_items);

    BprModel m;
    m.user_factors = seeded_factors(s.n_users, s.factors, kTableStream.seed_of(s.seed, 0));
    m.item_factors = seeded_factors(s.n_items, s.factors, kTableStream.seed_of(s.seed, 1));

    const std::size_t T = pool_threads();
    if (indptr.empty()) fail_index(indptr.size(), indptr.size());
    const auto nnz = static_cast<std::uint64_t>(indptr.back());

    if (s.verbose) {
        stdout_write("  BPR (Bayesian Personalized Ranking)\n");
        stdout_write(fmt::format("  Users: {}, Items: {}, Interactions: {}\n", s.n_users,
                                 s.n_items, nnz));
        stdout_write(fmt::format("  Factors: {}, lr={}, reg={}\n", s.factors,
                                 num_shortest(s.learning_rate), num_shortest(s.regularization)));
        stdout_write("  ITER |  SAMPLES/s | TIME\n");
        print_rule(kRule);
    }
    const auto t_start = clock::now();

    const Shared sh{InteractionIds{indptr, indices},
                    s.n_users,
                    s.n_items,
                    s.factors,
                    FixedModulus(s.n_users),
                    FixedModulus(s.n_items),
                    s.learning_rate,
                    s.learning_rate * s.regularization,
                    m.user_factors.data(),
                    m.item_factors.data()};
    const std::size_t S = static_cast<std::size_t>(nnz / T);
    // Even rows on 8-byte boundaries move as relaxed pairs: half the moves of
    // one 32-bit access per float when several tasks share them.
    const bool pairs = relaxed_pairs_fit(sh.uf, s.factors) && relaxed_pairs_fit(sh.itf, s.factors);
    for (std::size_t e = 0; e < s.iterations; ++e) {
        const auto t_epoch = clock::now();
        with_row_access(T, pairs, [&](auto rows) {
            parallel_tasks(T, [&](std::size_t t) {
                // The steps are element-wise float32 arithmetic: AVX2 code
                // when the CPU has it, the same bits either way.
                run_elementwise([&] {
                    sample_task<decltype(rows)>(sh, kTaskEpochStream.seed_of(s.seed, e, t), S);
                });
            });
        });
        if (s.verbose) {
            const double secs = seconds_since(t_epoch);
            stdout_write(fmt::format("  {} | {} | {}s\n", epoch_field(e + 1),
                                     throughput_field(static_cast<double>(nnz), secs),
                                     seconds_field(secs)));
        }
    }
    if (s.verbose) print_table_end(kRule, seconds_since(t_start));
    return m;
}

}  // namespace lodven
