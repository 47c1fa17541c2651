// The ALS half-step and its three row solvers.
//
// One half-step fixes the other side's vectors y and solves, for every row x
// of this side, (G + lambda I + sum_k (c_k - 1) y_k y_k^T) x = sum_k c_k y_k
// with G = Y^T Y and c_k = 1 + alpha v_k: the implicit-feedback normal
// equations of Hu, Koren & Volinsky (2008). G is shared, so a row costs in
// proportion to its own entries.

#include <cmath>
#include <cstring>

#include "als.hpp"
#include "kernels.hpp"
#include "pool.hpp"

namespace lodven {

namespace {

// Entries per rank update of the Cholesky solver.
constexpr std::size_t kRankChunk = 256;

// Copies the row's ids (checked against the other side's row count) and
// values into scratch, so later passes never re-read the shared arrays.
void load_entries(const AlsRowContext& ctx, const CsrRow& rr, Vec<std::int32_t>& ids,
                  Vec<float>& vals) {
    if (ids.size() < rr.size()) ids.resize(rr.size());
    if (vals.size() < rr.size()) vals.resize(rr.size());
    for (std::size_t k = 0; k < rr.size(); ++k) {
        const std::uint64_t j = ctx.rows.id(rr.begin + k);
        check_index(j, ctx.n_other);
        ids[k] = static_cast<std::int32_t>(j);
        vals[k] = ctx.rows.data[rr.begin + k];
    }
}

inline const float* other_row(const AlsRowContext& ctx, std::int32_t j) {
    return ctx.other.data() + static_cast<std::size_t>(j) * ctx.factors;
}

void check_target(std::span<float> target, std::size_t first_row, const AlsRowContext& ctx) {
    if (ctx.factors == 0) fail("chunk_size must not be zero");
    LODVEN_ENSURE(target.size() % ctx.factors == 0, "target is not a whole number of rows");
    LODVEN_ENSURE(ctx.gram.size() >= ctx.factors * ctx.factors, "gram matrix too short");
    LODVEN_ENSURE(ctx.other.size() >= checked_mul(ctx.n_other, ctx.factors),
                  "other-side factor matrix too short");
    (void)first_row;
}

struct CgScratch {
    Vec<float> b, r, p, ap, coef, conf;
    Vec<std::int32_t> ids;
    Vec<float> vals;
};

struct EalsScratch {
    Vec<float> rhat, rk, qk, s, yt, wk, ek;
    Vec<std::int32_t> ids;
    Vec<float> vals;
};

struct CholeskyScratch {
    Vec<float> a, b, scaled;
    Vec<std::int32_t> ids;
    Vec<float> vals;
    CgScratch cg;  // fallback after a failed factorisation
};

thread_local CgScratch tls_cg;
thread_local EalsScratch tls_eals;
thread_local CholeskyScratch tls_chol;

void zero_fill(Vec<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), 0.f);
}

// Conjugate gradient on one row (x in place) with at most `iters` steps.
void cg_row(const AlsRowContext& ctx, CgScratch& s, const CsrRow& rr, float* x,
            std::size_t iters) {
    const std::size_t nf = ctx.factors;
    zero_fill(s.b, nf);
    zero_fill(s.r, nf);
    zero_fill(s.p, nf);
    zero_fill(s.ap, nf);
    if (s.coef.size() < rr.size()) s.coef.resize(rr.size());
    load_entries(ctx, rr, s.ids, s.vals);
    float* b = s.b.data();
    float* r = s.r.data();
    float* p = s.p.data();
    float* ap = s.ap.data();
    if (s.conf.size() < rr.size()) s.conf.resize(rr.size());
    for (std::size_t k = 0; k < rr.size(); ++k) {
        const float coef = ctx.alpha * s.vals[k];
        s.coef[k] = coef;
        s.conf[k] = coef + 1.0f;
    }
    // b += c_k y_k in storage order.
    axpy_rows(ctx.other.data(), nf, s.ids.data(), rr.size(), s.conf.data(), false, b, nf);
    const std::span<const std::int32_t> ids(s.ids.data(), rr.size());
    const std::span<const float> coefs(s.coef.data(), rr.size());
    als_apply_normal_matrix(ctx, ids, coefs, x, ap);
    for (std::size_t i = 0; i < nf; ++i) {
        r[i] = b[i] - ap[i];
        p[i] = r[i];
    }
    float rr_old = dot_f32(r, nf, r);
    const float threshold = dot_f32(b, nf, b) * 1e-10f;
    if (threshold >= rr_old) return;
    for (std::size_t it = 0; it < iters; ++it) {
        als_apply_normal_matrix(ctx, ids, coefs, p, ap);
        const float pap = dot_f32(p, nf, ap);
        if (pap <= 0.f) break;
        const float step = rr_old / pap;
        axpy_f32(p, nf, x, step);
        axpy_f32(ap, nf, r, -step);
        const float rr_new = dot_f32(r, nf, r);
        if (rr_new <= threshold) break;
        if (rr_new < 1e-20f) break;
        const float beta = rr_new / rr_old;
        for (std::size_t i = 0; i < nf; ++i) p[i] = beta * p[i] + r[i];
        rr_old = rr_new;
    }
}

}  // namespace

float als_floor_regularization(float reg) { return reg >= 1e-6f ? reg : 1e-6f; }

void als_apply_normal_matrix(const AlsRowContext& ctx, std::span<const std::int32_t> ids,
                             std::span<const float> coefs, const float* v, float* out) {
    const std::size_t nf = ctx.factors;
    const float lambda = ctx.regularization;
    const float* g = ctx.gram.data();
    // Every dot product is dot_f32's, computed several rows at a time.
    dot_rows(g, nf, nullptr, nf, v, nf, out);
    axpy_f32(v, nf, out, lambda);
    // Entries in batches of eight: their dot products with v (which the
    // updates of `out` do not touch), then their updates in storage order
    // while the rows are still in the first-level cache.
    const float* other = ctx.other.data();
    for (std::size_t k0 = 0; k0 < ids.size(); k0 += 8) {
        const std::size_t cnt = std::min<std::size_t>(8, ids.size() - k0);
        float t[8];
        dot_rows(other, nf, ids.data() + k0, cnt, v, nf, t);
        for (std::size_t j = 0; j < cnt; ++j) t[j] = coefs[k0 + j] * t[j];
        axpy_rows(other, nf, ids.data() + k0, cnt, t, true, out, nf);
    }
}

void als_solve_rows_cg(std::span<float> target, std::size_t first_row, const AlsRowContext& ctx) {
    check_target(target, first_row, ctx);
    const std::size_t nf = ctx.factors;
    const std::size_t n_rows = target.size() / nf;
    CgScratch& s = tls_cg;
    for (std::size_t t = 0; t < n_rows; ++t) {
        float* x = target.data() + t * nf;
        const CsrRow rr = ctx.rows.row(first_row + t);
        if (rr.empty()) {
            std::fill(x, x + nf, 0.f);
            continue;
        }
        cg_row(ctx, s, rr, x, ctx.cg_iters);
    }
}

// Element-wise ALS (He, Zhang, Kan & Chua 2016): cyclic coordinate descent
// on the row's objective with the caches rhat_k = x . y_k and s = G x kept
// current through every coordinate update.
//
// With item weights Q (the missing-data weights of that paper), the row's
// objective is
//   sum_i Q_i (x.y_i)^2 + sum_k [c_k (1 - x.y_k)^2 - Q_k (x.y_k)^2] + lambda |x|^2,
// c_k = 1 + R_k, R_k = alpha v_k: every item counts as a zero preference with
// weight Q_i (the weighted Gram matrix), and an observed item trades its
// missing-data term for c_k (1 - p)^2. Setting the derivative in coordinate f
// to zero, with W_k = R_k + (1 - Q_k) and P = y_k[f]:
//   x_f' (lambda + G_ff + sum_k W_k P^2)
//     = -(s_f - G_ff x_f) + sum_k [x_f W_k P^2 + (1 - rhat_k) W_k P + P + (Q_k - 1) P].
// An entry with Q_k = 1 has W_k = R_k and no last term, so it contributes
// exactly the unweighted terms.
void als_solve_rows_eals(std::span<float> target, std::size_t first_row,
                         const AlsRowContext& ctx) {
    check_target(target, first_row, ctx);
    const std::size_t nf = ctx.factors;
    const std::size_t n_rows = target.size() / nf;
    const float lambda = ctx.regularization;
    const float* g = ctx.gram.data();
    const bool weighted = ctx.item_weights.has_value();
    EalsScratch& s = tls_eals;
    for (std::size_t t = 0; t < n_rows; ++t) {
        float* x = target.data() + t * nf;
        const CsrRow rr = ctx.rows.row(first_row + t);
        if (rr.empty()) {
            std::fill(x, x + nf, 0.f);
            continue;
        }
        const std::size_t n = rr.size();
        load_entries(ctx, rr, s.ids, s.vals);
        if (s.rhat.size() < n) {
            s.rhat.resize(n);
            s.rk.resize(n);
            s.qk.resize(n);
            s.wk.resize(n);
            s.ek.resize(n);
        }
        const std::size_t yt_len = checked_mul(nf, n);
        if (s.yt.size() < yt_len) s.yt.resize(yt_len);
        if (s.s.size() < nf) s.s.resize(nf);
        float* yt = s.yt.data();
        bool any_extra = false;
        for (std::size_t k = 0; k < n; ++k) {
            const float* y = other_row(ctx, s.ids[k]);
            for (std::size_t f = 0; f < nf; ++f) yt[f * n + k] = y[f];
            const float rk = ctx.alpha * s.vals[k];
            s.rk[k] = rk;
            float q = 1.0f;
            if (weighted) {
                const auto& w = *ctx.item_weights;
                check_index(static_cast<std::size_t>(s.ids[k]), w.size());
                q = w[static_cast<std::size_t>(s.ids[k])];
            }
            s.qk[k] = q;
            if (q == 1.0f) {
                s.wk[k] = rk;
                s.ek[k] = 0.f;
            } else {
                s.wk[k] = rk + (1.0f - q);
                s.ek[k] = q - 1.0f;
                any_extra = true;
            }
        }
        dot_rows(ctx.other.data(), nf, s.ids.data(), n, x, nf, s.rhat.data());
        float* rhat = s.rhat.data();
        const float* wk = s.wk.data();
        const float* ek = s.ek.data();
        float* sv = s.s.data();
        for (std::size_t it = 0; it < ctx.eals_iters; ++it) {
            dot_rows(g, nf, nullptr, nf, x, nf, sv);
            for (std::size_t f = 0; f < nf; ++f) {
                const float gff = g[f * nf + f];
                const float xf = x[f];
                float num = -(sv[f] - gff * xf);
                float den = lambda + gff;
                const float* pf = yt + f * n;
                if (!any_extra) {
                    for (std::size_t k = 0; k < n; ++k) {
                        const float p = pf[k];
                        const float rp = wk[k] * p;
                        const float w = rp * p;
                        num = num + (xf * w + ((1.0f - rhat[k]) * rp + p));
                        den = den + w;
                    }
                } else {
                    for (std::size_t k = 0; k < n; ++k) {
                        const float p = pf[k];
                        const float rp = wk[k] * p;
                        const float w = rp * p;
                        const float base = (1.0f - rhat[k]) * rp + p;
                        const float term =
                            ek[k] != 0.f ? xf * w + (base + ek[k] * p) : xf * w + base;
                        num = num + term;
                        den = den + w;
                    }
                }
                const float xn = num / den;
                const float d = xn - xf;
                if (std::fabs(d) > 1e-9f) {
                    for (std::size_t k = 0; k < n; ++k) rhat[k] = pf[k] * d + rhat[k];
                    axpy_f32(g + f * nf, nf, sv, d);
                    x[f] = xn;
                }
            }
        }
    }
}

void als_solve_rows_cholesky(std::span<float> target, std::size_t first_row,
                             const AlsRowContext& ctx) {
    check_target(target, first_row, ctx);
    const std::size_t nf = ctx.factors;
    const std::size_t ff = nf * nf;
    const std::size_t n_rows = target.size() / nf;
    const float lambda = ctx.regularization;
    CholeskyScratch& s = tls_chol;
    if (s.a.size() < ff) s.a.resize(ff);
    if (s.b.size() < nf) s.b.resize(nf);
    for (std::size_t t = 0; t < n_rows; ++t) {
        float* x = target.data() + t * nf;
        const CsrRow rr = ctx.rows.row<ReversedRow::empty>(first_row + t);
        if (rr.empty()) {
            std::fill(x, x + nf, 0.f);
            continue;
        }
        const std::size_t n = rr.size();
        load_entries(ctx, rr, s.ids, s.vals);
        // The scaled vectors are added into A in chunks of kRankChunk rows, so
        // the scratch stays small even for rows with very many entries.
        const std::size_t sc_len = checked_mul(std::min(n, kRankChunk), nf);
        if (s.scaled.size() < sc_len) s.scaled.resize(sc_len);
        float* a = s.a.data();
        float* b = s.b.data();
        std::memcpy(a, ctx.gram.data(), ff * sizeof(float));
        for (std::size_t j = 0; j < nf; ++j) a[j * nf + j] = lambda + a[j * nf + j];
        std::fill(b, b + nf, 0.f);
        // Entries whose weight c - 1 is not positive add nothing to A; they
        // are left out of the rank update instead of adding zero rows.
        std::size_t m = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const float* y = other_row(ctx, s.ids[k]);
            const float c = ctx.alpha * s.vals[k] + 1.0f;
            axpy_f32(y, nf, b, c);
            const float e = c - 1.0f;
            if (e > 0.f) {
                const float sq = std::sqrt(e);
                float* row = s.scaled.data() + m * nf;
                for (std::size_t f = 0; f < nf; ++f) row[f] = y[f] * sq;
                if (++m == kRankChunk) {
                    syrk_lower_add(a, nf, s.scaled.data(), nf, m);
                    m = 0;
                }
            }
        }
        bool all_zero = true;
        for (std::size_t f = 0; f < nf; ++f)
            if (b[f] != 0.f) {
                all_zero = false;
                break;
            }
        if (all_zero) {
            std::fill(x, x + nf, 0.f);
            continue;
        }
        syrk_lower_add(a, nf, s.scaled.data(), nf, m);
        if (cholesky_lower(a, nf)) {
            cholesky_solve(a, nf, b);
            std::memcpy(x, b, nf * sizeof(float));
        } else {
            // Only rounding or non-finite input can make A fail to factor
            // (lambda >= 1e-6). Fall back to conjugate gradient from the
            // row's previous vector, with up to `factors` steps.
            cg_row(ctx, s.cg, rr, x, nf);
        }
    }
}

void als_half_step(const AlsSolverOptions& opts, const InteractionView& rows,
                   std::span<const float> other, std::span<const float> gram,
                   std::span<float> target, OptSpan item_weights) {
    if (opts.factors == 0) fail("chunk_size must not be zero");
    AlsRowContext ctx;
    ctx.rows = rows;
    ctx.other = other;
    ctx.n_other = other.size() / opts.factors;
    ctx.gram = gram;
    ctx.regularization = als_floor_regularization(opts.regularization);
    ctx.alpha = opts.alpha;
    ctx.cg_iters = opts.cg_iters;
    ctx.eals_iters = opts.eals_iters;
    ctx.factors = opts.factors;
    if (opts.use_eals) ctx.item_weights = item_weights;
    const std::size_t n_rows = (target.size() + opts.factors - 1) / opts.factors;
    LODVEN_ENSURE(target.size() % opts.factors == 0, "target is not a whole number of rows");
    auto* solve = opts.use_eals ? &als_solve_rows_eals
                  : opts.use_cholesky ? &als_solve_rows_cholesky
                                      : &als_solve_rows_cg;
    parallel_blocks(n_rows, 1, [&](std::size_t r0, std::size_t r1) {
        solve(target.subspan(r0 * opts.factors, (r1 - r0) * opts.factors), r0, ctx);
    });
}

}  // namespace lodven
