// ALS training loop, Anderson acceleration and the bias model.

#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "als.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "writer.hpp"

namespace lodven {

namespace {

// Reports the solver in the same precedence als_recalculate_user uses to pick it: eALS, then
// Cholesky, then CG.
std::string solver_name(const AlsSettings& s) {
    if (s.use_eals) return fmt::format("eALS(iters={})", s.eals_iters);
    if (s.use_cholesky) return "Cholesky";
    return fmt::format("CG(iters={})", s.cg_iters);
}

// Fits one bias per row in closed form: the confidence-weighted mean residual, bias = sum c (r -
// pred) / (lambda + sum c), with c = alpha r + 1. The prediction uses the other side's bias and
// the global bias but not the row's own bias. For example, a single entry r = 1 with alpha = 0
// gives c = 1; with pred = 0.5 and lambda = 1 this is 0.5 / 2 = 0.25. Rows run in parallel blocks,
// and each writes only out[u].
void fit_biases(const InteractionView& rows, std::span<const float> own,
                std::span<const float> other, std::span<const float> other_biases,
                std::size_t factors, float regularization, float alpha, float global_bias,
                std::span<float> out) {
    const std::size_t n_rows = out.size();
    const std::size_t n_other = other_biases.size();
    // The factor spans may be longer than needed; only shorter ones fail.
    LODVEN_ENSURE(own.size() >= checked_mul(n_rows, factors), "bias fit: own factors too short");
    LODVEN_ENSURE(other.size() >= checked_mul(n_other, factors),
                  "bias fit: other-side factors too short");
    parallel_blocks(n_rows, 1, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t u = r0; u < r1; ++u) {
            const CsrRow row = rows.row<ReversedRow::empty>(u);
            float num = 0.0f;
            float den = regularization;
            const float* xu = own.data() + u * factors;
            for (std::size_t p = row.begin; p < row.end; ++p) {
                const std::uint64_t i = rows.id(p);
                // Each id is checked against the other side's bias count, which also bounds its
                // factor row.
                check_index(i, n_other);
                const float r = rows.data[p];
                const float c = alpha * r + 1.0f;
                const float pred =
                    (dot_f32(xu, factors, other.data() + i * factors) + other_biases[i]) +
                    global_bias;
                num = num + (r - pred) * c;
                den = den + c;
            }
            const bool any = !row.empty();
            // A row without entries would get 0 / lambda; with lambda = 0 that
            // is 0 / 0, so such a row gets the neutral bias 0 instead of NaN.
            if (!any && regularization == 0.0f)
                out[u] = 0.0f;
            else
                out[u] = num / den;
        }
    });
}

}  // namespace

Vec<float> als_initial_factors(std::size_t rows, std::size_t factors, std::uint64_t seed) {
    return seeded_factors(rows, factors, seed);
}

// Identical to als_fit_item_biases. Which side is fitted depends only on the arguments passed.
void als_fit_user_biases(const InteractionView& rows, std::span<const float> own,
                         std::span<const float> other, std::span<const float> other_biases,
                         std::size_t factors, float regularization, float alpha,
                         float global_bias, std::span<float> out) {
    fit_biases(rows, own, other, other_biases, factors, regularization, alpha, global_bias, out);
}

void als_fit_item_biases(const InteractionView& rows, std::span<const float> own,
                         std::span<const float> other, std::span<const float> other_biases,
                         std::size_t factors, float regularization, float alpha,
                         float global_bias, std::span<float> out) {
    fit_biases(rows, own, other, other_biases, factors, regularization, alpha, global_bias, out);
}

bool anderson_coefficients(std::span<const float> h, std::size_t r, Vec<float>& a) {
    const std::size_t n = r + 1;
    Vec<float> m = make_vec<float>(n * n);
    Vec<float> e = make_vec<float>(n);
    for (std::size_t i = 0; i < r; ++i) {
        for (std::size_t j = 0; j < r; ++j) m[i * n + j] = h[i * r + j];
        m[i * n + r] = 1.0f;
        m[r * n + i] = 1.0f;
    }
    m[r * n + r] = 0.0f;
    e[r] = 1.0f;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t piv = k;
        float best = std::fabs(m[k * n + k]);
        for (std::size_t row = k + 1; row < n; ++row) {
            const float v = std::fabs(m[row * n + k]);
            if (v > best) {
                best = v;
                piv = row;
            }
        }
        // A near-singular system (for example, two identical residuals) reports failure, and the
        // caller then takes the plain step.
        if (best < 1e-12f) return false;
        if (piv != k) {
            for (std::size_t c = 0; c < n; ++c) std::swap(m[k * n + c], m[piv * n + c]);
            std::swap(e[k], e[piv]);
        }
        for (std::size_t j = k + 1; j < n; ++j) {
            const float l = m[j * n + k] / m[k * n + k];
            for (std::size_t c = k; c < n; ++c) m[j * n + c] = m[j * n + c] - l * m[k * n + c];
            e[j] = e[j] - l * e[k];
        }
    }
    a.assign(n, 0.0f);
    // Back-substitution from the last unknown upward, moving each solved term to the right-hand
    // sides above it.
    for (std::size_t i = n; i-- > 0;) {
        a[i] = e[i] / m[i * n + i];
        for (std::size_t row = 0; row < i; ++row) e[row] = e[row] - m[row * n + i] * a[i];
    }
    return true;
}

// x_t is the iterate taken before the ALS sweep, and the factors passed in are the sweep's result,
// so the residual is f = g(x) - x. A history of at most m pairs is kept, and the new point z = sum
// a_j (x_j + f_j) is written back over both factor arrays, users first.
void anderson_mix(AndersonHistory& h, Vec<float> x_t, std::span<float> user_factors,
                  std::span<float> item_factors) {
    const std::size_t nu = user_factors.size();
    const std::size_t len = nu + item_factors.size();
    LODVEN_ENSURE(x_t.size() == len, "anderson iterate of the wrong length");
    Vec<float> f = make_vec<float>(len);
    for (std::size_t k = 0; k < nu; ++k) f[k] = user_factors[k] - x_t[k];
    for (std::size_t k = nu; k < len; ++k) f[k] = item_factors[k - nu] - x_t[k];
    // Once the window is full, the oldest pair is evicted before the new one is appended.
    if (h.iterates.size() >= h.m && !h.iterates.empty()) {
        h.iterates.pop_front();
        h.residuals.pop_front();
    }
    h.iterates.push_back(std::move(x_t));
    h.residuals.push_back(std::move(f));
    const std::size_t r = h.iterates.size();

    auto write_back = [&](const Vec<float>& z) {
        std::copy(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(nu), user_factors.begin());
        std::copy(z.begin() + static_cast<std::ptrdiff_t>(nu), z.end(), item_factors.begin());
    };
    // Writes x + f of the newest pair, which is the sweep's own result recomputed from the stored
    // pair.
    auto plain = [&] {
        const Vec<float>& x = h.iterates.back();
        const Vec<float>& res = h.residuals.back();
        Vec<float> z = make_vec<float>(len);
        for (std::size_t k = 0; k < len; ++k) z[k] = x[k] + res[k];
        write_back(z);
    };
    if (r == 1) {
        plain();
        return;
    }
    // Residual Gram matrix: each pair one dot product (dot_f32, a fixed
    // summation order); the pairs are independent, so they run in parallel.
    Vec<float> hm = make_vec<float>(r * r);
    const std::size_t n_pairs = r * (r + 1) / 2;
    parallel_each(n_pairs, [&](std::size_t p) {
        // Maps p to the pair i <= j in row-major order of the upper triangle. With r = 3, p = 4
        // leaves rem 1 at i = 1, giving j = 2.
        std::size_t i = 0, rem = p;
        while (rem >= r - i) {
            rem -= r - i;
            ++i;
        }
        const std::size_t j = i + rem;
        const float* fi = h.residuals[i].data();
        const float* fj = h.residuals[j].data();
        const float acc = dot_f32(fi, len, fj);
        hm[i * r + j] = acc;
        // Both mirror cells are written by the one task that owns the pair, so no cell is shared
        // between tasks.
        hm[j * r + i] = acc;
    });
    Vec<float> a;
    if (!anderson_coefficients(hm, r, a)) {
        plain();
        return;
    }
    Vec<float> z = make_vec<float>(len);
    // Only the first r coefficients are used; a[r] is the multiplier.
    for (std::size_t j = 0; j < r; ++j) {
        const float aj = a[j];
        const float* x = h.iterates[j].data();
        const float* res = h.residuals[j].data();
        // Each z[k] accumulates over j in ascending order, so the mix rounds the same way
        // regardless of threading.
        for (std::size_t k = 0; k < len; ++k) z[k] = ((x[k] + res[k]) * aj) + z[k];
    }
    write_back(z);
}

// Counts (n_users + n_items) rows of factors + 1 floats, each holding a bias beside its factors.
// For example, 1000 users, 500 items and 10 factors give 1500 * 11 * 4 = 66000 bytes. Any overflow
// fails in the checked helpers.
std::size_t als_model_bytes(const AlsSettings& s) {
    const std::size_t rows = checked_add(s.n_users, s.n_items);
    return checked_mul(checked_mul(rows, checked_add(s.factors, 1)), sizeof(float));
}

AlsModel als_train(const InteractionView& user_major, const InteractionView& item_major,
                   const AlsSettings& s) {
    using clock = std::chrono::steady_clock;
    AlsModel m;
    // Streams 0 and 1 of one seed give users and items different starting tables.
    m.user_factors = als_initial_factors(s.n_users, s.factors, kTableStream.seed_of(s.seed, 0));
    m.item_factors = als_initial_factors(s.n_items, s.factors, kTableStream.seed_of(s.seed, 1));
    m.user_biases = make_vec<float>(s.n_users);
    m.item_biases = make_vec<float>(s.n_items);
    m.global_bias = 0.0f;
    // The global bias is the mean of all interaction values, and it stays 0 without biases or
    // without data.
    if (s.use_biases && !user_major.data.empty()) m.global_bias = mean_f32(user_major.data);

    if (s.verbose) {
        stdout_write(fmt::format("  Solver: {}  factors={}\n", solver_name(s), s.factors));
        stdout_write("  ITER | USER FACTORS | ITEM FACTORS | TOTAL TIME \n");
        print_rule(48);
    }

    AlsSolverOptions opts;
    opts.factors = s.factors;
    opts.regularization = s.regularization;
    opts.alpha = s.alpha;
    opts.use_eals = s.use_eals;
    opts.use_cholesky = s.use_cholesky;
    opts.eals_iters = s.eals_iters;
    opts.cg_iters = s.cg_iters;
    // Popularity weights apply only to the user half-step of eALS. The item half-step uses the
    // plain Gram matrix and no weights.
    const OptSpan weights = s.use_eals ? s.item_pop_weights : std::nullopt;

    AndersonHistory history;
    history.m = s.anderson_m;
    Duration total;
    for (std::size_t t = 1; t <= s.iterations; ++t) {
        const auto t_iter = clock::now();
        Vec<float> x_t;
        // Snapshot of the iterate in the same user-then-item layout that anderson_mix splits back.
        if (s.anderson_m > 0) {
            x_t = make_vec<float>(checked_add(m.user_factors.size(), m.item_factors.size()));
            std::copy(m.user_factors.begin(), m.user_factors.end(), x_t.begin());
            std::copy(m.item_factors.begin(), m.item_factors.end(),
                      x_t.begin() + static_cast<std::ptrdiff_t>(m.user_factors.size()));
        }
        const auto t_user = clock::now();
        // Rebuilt every iteration because the item factors changed in the previous step or mix.
        Vec<float> gram_items =
            weights ? weighted_gram_matrix(m.item_factors, *weights, s.n_items, s.factors)
                    : gram_matrix(m.item_factors, s.n_items, s.factors);
        als_half_step(opts, user_major, m.item_factors, gram_items, m.user_factors, weights);
        const double user_secs = seconds_of(clock::now() - t_user);

        const auto t_item = clock::now();
        // Built from the user factors just solved, so the user half-step must come first.
        Vec<float> gram_users = gram_matrix(m.user_factors, s.n_users, s.factors);
        als_half_step(opts, item_major, m.user_factors, gram_users, m.item_factors, std::nullopt);
        const double item_secs = seconds_of(clock::now() - t_item);

        // Mixing overwrites both factor tables in place before the next iteration's snapshot.
        if (s.anderson_m > 0) anderson_mix(history, std::move(x_t), m.user_factors, m.item_factors);
        total.add(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t_iter));

        if (s.verbose) {
            stdout_write(fmt::format("  {:>4}{} | {:>10.1f}s | {:>10.1f}s | {:>9.1f}s \n", t,
                                     s.anderson_m > 0 ? " AA" : "   ", user_secs, item_secs,
                                     total.seconds()));
        }
    }
    if (s.verbose) {
        print_rule(48);
        stdout_write(fmt::format("  Done in {:.1f}s\n", total.seconds()));
    }
    // Biases are fitted once, after all iterations, on frozen factors. Users are fitted first
    // against item_biases as they stand, and then items against the new user biases.
    if (s.use_biases) {
        als_fit_user_biases(user_major, m.user_factors, m.item_factors, m.item_biases, s.factors,
                            s.regularization, s.alpha, m.global_bias, m.user_biases);
        als_fit_item_biases(item_major, m.item_factors, m.user_factors, m.user_biases, s.factors,
                            s.regularization, s.alpha, m.global_bias, m.item_biases);
    }
    return m;
}

}  // namespace lodven
