// NMF by multiplicative updates: sparse numerators, Gram and denominator
// products on the pool, element-wise updates in place.

#include "nmf.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "writer.hpp"

namespace lodven {

namespace {

constexpr std::size_t kRule = 23;
constexpr float kEps = 1e-7f;
constexpr std::size_t kRowGrain = 64;
constexpr std::size_t kScatterBytes = std::size_t{1} << 20;

// The failure texts of the numerator rows: a reversed row as a slice, a row
// past its arrays by the last position it would read.
struct NumeratorRowTexts {
    [[noreturn]] static void bad_row(std::size_t, std::int64_t start, std::int64_t end,
                                     std::size_t len, std::source_location where) {
        const auto s = static_cast<std::uint64_t>(start), e = static_cast<std::uint64_t>(end);
        if (e < s) fail_slice_order(s, e, where);
        fail_index(static_cast<std::size_t>(e - 1), len, where);
    }
};

// A CSR matrix as the numerator steps read it.
using NumeratorCsr = CsrView<std::int64_t, float, NumeratorRowTexts>;

// num (rows x k) = X F: row r is the sum over the stored entries (c, x) of
// row r, in stored order, of x F[c]. The row's sum stays in registers across
// its entries (axpy_rows: the same bits as one scaled addition per entry).
// The ids are not checked again here: both orientations are the call's own
// arrays, the user-major one validated whole by csr_transpose (every id of
// rows 0..n_users-1 below n_items, offsets within the arrays) and the
// item-major one built by it, so nothing changes them in between. Checking
// each id of every entry at every iteration took a sixth of a one-thread
// fit on a million ratings.
void sparse_numerator(const NumeratorCsr& x, std::size_t rows, const float* F, std::size_t n_other,
                      std::size_t k, float* num) {
    if (rows >= x.indptr.size()) fail_index(x.indptr.size(), x.indptr.size());
    parallel_blocks(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            float* out = num + r * k;
            std::fill(out, out + k, 0.0f);
            const CsrRow row = x.row(r);
            axpy_rows(F, k, x.indices.data() + row.begin, row.size(), x.data.data() + row.begin,
                      false, out, k);
        }
    });
}

// The same numerator from the other orientation: `x` holds the matrix by
// the other side's rows (n_other rows whose ids are output rows), and row c
// of F is added, scaled, into the output row of each of its entries.
// Taking the rows c in ascending order and each row's entries in stored
// order gives every output row its terms in the order its own row lists
// them (the transpose lists them so), hence the same bits. Each row of F is
// read once and held in registers, and the output (rows x k) is what stays
// in cache, not F: for users x items this keeps the item-side numerator in
// L2 where reading the user factors by every rating went to L3. Used with
// one thread (the output rows have several writers).
void scatter_numerator(const NumeratorCsr& x, std::size_t rows, const float* F,
                       std::size_t n_other, std::size_t k, float* num) {
    if (n_other >= x.indptr.size()) fail_index(x.indptr.size(), x.indptr.size());
    std::fill(num, num + rows * k, 0.0f);
    for (std::size_t c = 0; c < n_other; ++c) {
        const CsrRow row = x.row(c);
        axpy_scatter(F + c * k, k, x.indices.data() + row.begin, row.size(),
                     x.data.data() + row.begin, num, k);
    }
}

// The scratch of the half-steps, allocated once per call for the larger
// side: the numerator and the denominator (rows x k each).
struct HalfStepScratch {
    Vec<float> num, den;
};

// Factors that the updates drive towards 0 go subnormal after some tens of
// iterations, and every product with a subnormal operand takes a slow
// microcode path (tens of times a normal multiply). So the Gram and
// denominator products read a copy of each factor table in which subnormal
// values (magnitude below FLT_MIN, not 0) are 0: what such an operand adds
// to them lies below 2^-126 times the other factor, and a denominator
// element is used only in (reg h + d) + eps with eps = 1e-7, whose last bit
// is worth about 2^-47, so the update does not see it. The numerators and
// the updates, whose bits are fixed, read the exact values. Each copy is
// written where its table is (the start, and every update).
inline float flush_subnormal(float v) {
    constexpr float tiny = std::numeric_limits<float>::min();
    return (v < tiny && v > -tiny) ? 0.0f : v;
}

void flush_subnormals(const float* src, std::size_t n, float* dst) {
    parallel_blocks(n, 4096, [&](std::size_t b, std::size_t e) {
        run_elementwise([&] {
            for (std::size_t i = b; i < e; ++i) dst[i] = flush_subnormal(src[i]);
        });
    });
}

// One half-step on `target` (rows x k) against the fixed `other`
// (n_other x k): denominator D = target (other^T other), then
// t <- num / ((reg t + d) + eps) * t element-wise. `target_flushed` and
// `other_flushed` are the tables' copies without subnormal values; the
// target's is rewritten from the updated values.
// `by_other`, when given, is the same matrix by the other side's rows, each
// listing its entries in the order of the other side's ids (so that the
// scatter keeps every target row's order): the numerator is scattered from
// it instead when the pool has one thread.
void half_step(const NumeratorCsr& by_target, const NumeratorCsr* by_other, Vec<float>& target,
               Vec<float>& target_flushed, std::size_t rows, const Vec<float>& other,
               const Vec<float>& other_flushed, std::size_t n_other, std::size_t k, float reg,
               HalfStepScratch& sc) {
    const std::size_t n = checked_mul(rows, k);
    LODVEN_ENSURE(sc.num.size() >= n && sc.den.size() >= n && target_flushed.size() == n &&
                      other_flushed.size() == other.size(),
                  "half-step scratch too small");
    float* num = sc.num.data();
    float* den = sc.den.data();
    // The gather reads one row of `other` per entry and keeps the output row
    // in registers; the scatter reads `other` once and moves the output
    // rows. The scatter pays when `other` is the larger table and too large
    // for a core's L2 (the gather then takes its rows from L3).
    const bool scatter = by_other != nullptr && pool_threads() == 1 && n_other > rows &&
                         n_other * k * sizeof(float) > kScatterBytes;
    if (scatter)
        scatter_numerator(*by_other, rows, other.data(), n_other, k, num);
    else
        sparse_numerator(by_target, rows, other.data(), n_other, k, num);
    const Vec<float> gram = gram_matrix(other_flushed, n_other, k);
    float* tf = target_flushed.data();
    // The Gram matrix is symmetric, so row r of target times it is the score
    // of row r against the Gram matrix's rows.
    parallel_blocks(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        matmul_nt(tf + r0 * k, r1 - r0, gram.data(), k, k, den + r0 * k, k);
    });
    float* t = target.data();
    parallel_blocks(n, 4096, [&](std::size_t b, std::size_t e) {
        // One division per element, exactly rounded on either path.
        run_elementwise([&] {
            for (std::size_t i = b; i < e; ++i) {
                const float h = t[i];
                const float h_new = num[i] / ((reg * h + den[i]) + kEps) * h;
                t[i] = h_new;
                tf[i] = flush_subnormal(h_new);
            }
        });
    });
}

}  // namespace

NmfModel nmf_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                   std::span<const float> data, const NmfSettings& s) {
    using clock = std::chrono::steady_clock;
    const std::size_t k = s.factors;
    {
        // The factors, the transpose and the update scratch (two tables of
        // the larger side, a flushed copy of both), before any is filled.
        const std::size_t model = checked_mul(checked_add(s.n_users, s.n_items), k);
        const std::size_t larger = checked_mul(std::max(s.n_users, s.n_items), k);
        const std::size_t scratch = s.iterations >= 1 ? checked_add(checked_mul(2, larger), model) : 0;
        ensure_memory_for(checked_add(checked_mul(checked_add(model, scratch), sizeof(float)),
                                      csr_transpose_bytes(s.n_items, indices.size())));
    }
    NmfModel m;
    m.user_factors = make_vec<float>(checked_mul(s.n_users, k));
    m.item_factors = make_vec<float>(checked_mul(s.n_items, k));
    {
        XorShift64 rng(s.seed);
        for (float& x : m.user_factors) x = rng.next_unit_f32() * 0.01f + kEps;
        for (float& x : m.item_factors) x = rng.next_unit_f32() * 0.01f + kEps;
    }
    // The caller's offsets and ids are copied once: the numerators read them
    // many times while the interpreter lock is released, and the transpose
    // validates exactly what they will read.
    const Vec<std::int64_t> own_indptr(indptr.begin(), indptr.end());
    const Vec<std::int32_t> own_indices(indices.begin(), indices.end());
    indptr = own_indptr;
    indices = own_indices;
    const InteractionCsr xt = csr_transpose(indptr, indices, data, s.n_users, s.n_items);

    const NumeratorCsr by_user{indptr, indices, data}, by_item{xt.indptr, xt.indices, xt.data};

    const auto t_start = clock::now();
    if (s.verbose) {
        stdout_write("  NMF (Multiplicative Update)\n");
        stdout_write(fmt::format("  Users: {}, Items: {}\n", s.n_users, s.n_items));
        stdout_write(fmt::format("  Factors: {}, reg={}\n", k, num_shortest(s.regularization)));
        stdout_write("  ITER |  TIME\n");
        print_rule(kRule);
    }
    if (s.iterations >= 1 && k == 0) fail("chunk_size must not be zero");
    const std::size_t every = std::max<std::size_t>(1, s.iterations / 10);
    HalfStepScratch scratch;
    Vec<float> users_flushed, items_flushed;
    if (s.iterations >= 1) {
        const std::size_t most = checked_mul(std::max(s.n_users, s.n_items), k);
        scratch.num = make_vec<float>(most);
        scratch.den = make_vec<float>(most);
        users_flushed = make_vec<float>(m.user_factors.size());
        items_flushed = make_vec<float>(m.item_factors.size());
        flush_subnormals(m.user_factors.data(), m.user_factors.size(), users_flushed.data());
        flush_subnormals(m.item_factors.data(), m.item_factors.size(), items_flushed.data());
    }
    for (std::size_t t = 1; t <= s.iterations; ++t) {
        const auto t_iter = clock::now();
        // X^T lists each item's users ascending, and the scatter from X takes
        // the users ascending: the item side is scattered with one thread. The
        // user rows need not be sorted by item, so the user side is gathered.
        half_step(by_item, &by_user, m.item_factors, items_flushed, s.n_items, m.user_factors,
                  users_flushed, s.n_users, k, s.regularization, scratch);
        half_step(by_user, nullptr, m.user_factors, users_flushed, s.n_users, m.item_factors,
                  items_flushed, s.n_items, k, s.regularization, scratch);
        if (s.verbose && (t % every == 0 || t == s.iterations))
            stdout_write(fmt::format("  {} | {}s\n", epoch_field(t),
                                     seconds_field(seconds_since(t_iter))));
    }
    if (s.verbose) print_table_end(kRule, seconds_since(t_start));
    return m;
}

}  // namespace lodven
