// NMF by multiplicative updates: sparse numerators, Gram and denominator
// products on the pool, element-wise updates in place.

#include "nmf.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "als.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "writer.hpp"

namespace lodven {

namespace {

constexpr std::size_t kRule = 23;
constexpr float kEps = 1e-7f;
constexpr std::size_t kRowGrain = 64;

// num (rows x k) = X F: row r is the sum over the stored entries (c, x) of
// row r, in stored order, of x F[c], multiply then add. Offsets and ids are
// checked where they are read (the caller's arrays may change meanwhile).
void sparse_numerator(std::span<const std::int64_t> indptr, std::span<const std::int32_t> ids,
                      std::span<const float> vals, std::size_t rows, const float* F,
                      std::size_t n_other, std::size_t k, float* num) {
    if (rows >= indptr.size()) fail_index(indptr.size(), indptr.size());
    parallel_blocks(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            float* out = num + r * k;
            std::fill(out, out + k, 0.0f);
            const auto start = static_cast<std::uint64_t>(indptr[r]);
            const auto end = static_cast<std::uint64_t>(indptr[r + 1]);
            if (start > end) fail(fmt::format("slice index starts at {} but ends at {}", start, end));
            if (end > ids.size()) fail_index(end - 1, ids.size());
            if (end > vals.size()) fail_index(end - 1, vals.size());
            for (std::uint64_t p = start; p < end; ++p) {
                const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(ids[p]));
                check_index(c, n_other);
                const float x = vals[p];
                const float* f = F + c * k;
                axpy_f32(f, k, out, x);
            }
        }
    });
}

// One half-step on `target` (rows x k) against the fixed `other`
// (n_other x k): denominator D = target (other^T other), then
// t <- num / ((reg t + d) + eps) * t element-wise.
void half_step(std::span<const std::int64_t> indptr, std::span<const std::int32_t> ids,
               std::span<const float> vals, Vec<float>& target, std::size_t rows,
               const Vec<float>& other, std::size_t n_other, std::size_t k, float reg) {
    const std::size_t n = checked_mul(rows, k);
    Vec<float> num = make_vec<float>(n);
    sparse_numerator(indptr, ids, vals, rows, other.data(), n_other, k, num.data());
    const Vec<float> gram = gram_matrix(other, n_other, k);
    Vec<float> den = make_vec<float>(n);
    // The Gram matrix is symmetric, so row r of target times it is the score
    // of row r against the Gram matrix's rows.
    parallel_blocks(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        matmul_nt(target.data() + r0 * k, r1 - r0, gram.data(), k, k, den.data() + r0 * k, k);
    });
    float* t = target.data();
    parallel_blocks(n, 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const float h = t[i];
            t[i] = num[i] / ((reg * h + den[i]) + kEps) * h;
        }
    });
}

}  // namespace

NmfModel nmf_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                   std::span<const float> data, const NmfSettings& s) {
    using clock = std::chrono::steady_clock;
    const std::size_t k = s.factors;
    NmfModel m;
    m.user_factors = make_vec<float>(checked_mul(s.n_users, k));
    m.item_factors = make_vec<float>(checked_mul(s.n_items, k));
    {
        XorShift64 rng(s.seed);
        for (float& x : m.user_factors) x = rng.next_unit_f32() * 0.01f + kEps;
        for (float& x : m.item_factors) x = rng.next_unit_f32() * 0.01f + kEps;
    }
    const InteractionCsr xt = csr_transpose(indptr, indices, data, s.n_users, s.n_items);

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
    for (std::size_t t = 1; t <= s.iterations; ++t) {
        const auto t_iter = clock::now();
        half_step(xt.indptr, xt.indices, xt.data, m.item_factors, s.n_items, m.user_factors,
                  s.n_users, k, s.regularization);
        half_step(indptr, indices, data, m.user_factors, s.n_users, m.item_factors, s.n_items, k,
                  s.regularization);
        if (s.verbose && (t % every == 0 || t == s.iterations))
            stdout_write(fmt::format("  {} | {}s\n", epoch_field(t),
                                     seconds_field(seconds_since(t_iter))));
    }
    if (s.verbose) print_table_end(kRule, seconds_since(t_start));
    return m;
}

}  // namespace lodven
