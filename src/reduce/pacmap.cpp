#include "pacmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "distance.hpp"
#include "linalg.hpp"
#include "nn_descent.hpp"
#include "pool.hpp"
#include "rng.hpp"

namespace lodven {

namespace pacmap_detail {

PhaseWeights phase_weights(std::uint64_t it, std::uint64_t p1, std::uint64_t p2) {
    if (it < p1) {
        // Decay: the mid-near weight falls from 1000 to 3 while the global
        // layout forms.
        const float r = static_cast<float>(it) / static_cast<float>(p1);
        return {2.0f, r * 3.0f + (1.0f - r) * 1000.0f, 1.0f};
    }
    if (it < p2) return {3.0f, 3.0f, 1.0f};
    return {1.0f, 3.0f, 1.0f};
}

void phase_bounds(std::uint64_t num_iters, std::uint64_t& p1, std::uint64_t& p2) {
    const float iters = static_cast<float>(num_iters);
    p1 = saturating_count(0.22f * iters);
    p2 = saturating_count(iters * 0.5f);
}

float adam_step_size(std::uint64_t it, float lr) {
    // The step number as a 32-bit count, in float32 with single-precision powers.
    const float t = static_cast<float>(static_cast<std::uint32_t>(it + 1));
    return std::sqrt(1.0f - std::pow(0.999f, t)) * lr / (1.0f - std::pow(0.9f, t));
}

std::uint64_t pairs_per_point(float ratio, std::size_t k_nb) {
    const std::uint64_t c = saturating_count(ratio * static_cast<float>(k_nb));
    return c == 0 ? 1 : c;
}

Vec<float> random_start(std::size_t n, std::size_t c) {
    // One fixed stream whatever the seed: values in [-1e-4, 1e-4].
    Vec<float> y = make_vec<float>(checked_mul(n, c));
    XorShift64 rng(42);
    for (float& v : y) v = (rng.next_unit_f32() - 0.5f) * 0.0002f;
    return y;
}

Vec<float> pca_start(const float* data, std::size_t n, std::size_t d, std::size_t c) {
    LODVEN_ENSURE(d > 0, "PCA start needs at least one feature");
    LODVEN_ENSURE(c <= d && c <= n, "PCA start: more components than features or points");
    // Column means, rows added in ascending order in float64.
    Vec<double> sum = make_vec<double>(d);
    for (std::size_t i = 0; i < n; ++i) {
        const float* x = data + i * d;
        for (std::size_t a = 0; a < d; ++a) sum[a] += static_cast<double>(x[a]);
    }
    Vec<float> mean = make_vec<float>(d);
    const double inv_n = 1.0 / static_cast<double>(n);
    for (std::size_t a = 0; a < d; ++a) mean[a] = static_cast<float>(sum[a] * inv_n);

    // Scatter matrix (not divided by n): every entry sums its rows in
    // ascending order, rows whose centred value at a is 0 skipped; tasks own
    // bands of matrix rows, so the order is the same on any thread count.
    Vec<float> C = make_vec<float>(checked_mul(d, d));
    constexpr std::size_t kBand = 8;
    parallel_each((d + kBand - 1) / kBand, [&](std::size_t band) {
        const std::size_t a0 = band * kBand, a1 = std::min(d, a0 + kBand);
        Vec<float> xc = make_vec<float>(d);
        for (std::size_t i = 0; i < n; ++i) {
            const float* x = data + i * d;
            for (std::size_t b = a0; b < d; ++b) xc[b] = x[b] - mean[b];
            for (std::size_t a = a0; a < a1; ++a) {
                const float delta = xc[a];
                if (delta == 0.0f) continue;  // a NaN is not skipped
                float* row = C.data() + a * d;
                for (std::size_t b = a; b < d; ++b) row[b] = row[b] + xc[b] * delta;
            }
        }
    });
    linalg::DenseMatrix m(d, d);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t s = r; s < d; ++s) m(r, s) = m(s, r) = C[r * d + s];
    auto res = linalg::thin_svd(std::move(m), linalg::kSvdV);
    if (auto* f = std::get_if<linalg::SvdFailure>(&res))
        fail(fmt::format("PCA init SVD failed: {}", linalg::svd_failure_name(*f)));
    const linalg::DenseMatrix& v = std::get<linalg::ThinSvd>(res).v;

    // Projection onto the first c right singular vectors, float32, ascending k.
    Vec<float> y = make_vec<float>(checked_mul(n, c));
    parallel_blocks(n, 256, [&](std::size_t i0, std::size_t i1) {
        Vec<float> xc = make_vec<float>(d);
        for (std::size_t i = i0; i < i1; ++i) {
            const float* x = data + i * d;
            for (std::size_t k = 0; k < d; ++k) xc[k] = x[k] - mean[k];
            for (std::size_t j = 0; j < c; ++j) {
                const float* col = v.col(j);
                float acc = 0.0f;
                for (std::size_t k = 0; k < d; ++k) acc = acc + xc[k] * col[k];
                y[i * c + j] = acc;
            }
        }
    });
    // Each column scaled to a root-mean-square of 1e-4.
    for (std::size_t j = 0; j < c; ++j) {
        double ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(y[i * c + j]);
            ss += t * t;
        }
        const double rms = std::sqrt(ss / static_cast<double>(n));
        if (rms > 1e-10) {
            const float q = 1e-4f / static_cast<float>(rms);
            for (std::size_t i = 0; i < n; ++i) y[i * c + j] = y[i * c + j] * q;
        }
    }
    return y;
}

}  // namespace pacmap_detail

namespace {

using namespace pacmap_detail;

// Every pair stored at both endpoints. Point i's entries form three groups,
// near, mid-near and further, each in the order of its pair list: group
// (i, K) is partner[off[3 i + K] .. off[3 i + K + 1]). Offsets are 64-bit, so
// the pair count is bounded by memory alone.
struct Adjacency {
    Vec<std::uint64_t> off;
    Vec<std::uint32_t> partner;
};

// The pair lists by kind: point e's partners of kind K are
// ids[K][start[K](e) .. start[K](e) + count[K](e)).
struct PairLists {
    const std::uint32_t* ids[3];
    std::size_t stride[3];         // slots per point
    const std::uint32_t* count[3];  // per point, or null when every slot is used
};

Adjacency build_adjacency(std::size_t n, const PairLists& pl) {
    auto pair_count = [&](int K, std::size_t e) -> std::size_t {
        return pl.count[K] ? pl.count[K][e] : pl.stride[K];
    };
    Adjacency adj;
    adj.off = make_vec<std::uint64_t>(checked_add(checked_mul(n, 3), 1));
    Vec<std::uint64_t>& off = adj.off;
    for (int K = 0; K < 3; ++K)
        for (std::size_t e = 0; e < n; ++e) {
            const std::uint32_t* q = pl.ids[K] + e * pl.stride[K];
            const std::size_t m = pair_count(K, e);
            off[3 * e + K + 1] += m;
            for (std::size_t t = 0; t < m; ++t) ++off[3 * std::size_t{q[t]} + K + 1];
        }
    for (std::size_t g = 0; g < 3 * n; ++g) off[g + 1] += off[g];
    adj.partner = make_vec<std::uint32_t>(off[3 * n]);
    Vec<std::uint64_t> cur(off.begin(), off.end() - 1);
    for (int K = 0; K < 3; ++K)
        for (std::size_t e = 0; e < n; ++e) {
            const std::uint32_t* q = pl.ids[K] + e * pl.stride[K];
            const std::size_t m = pair_count(K, e);
            for (std::size_t t = 0; t < m; ++t) {
                adj.partner[cur[3 * e + K]++] = q[t];
                adj.partner[cur[3 * std::size_t{q[t]} + K]++] = static_cast<std::uint32_t>(e);
            }
        }
    return adj;
}

// The gradient of point i: for every entry (j, kind) in adjacency order,
// coef = F (weight / count) / (D + E)^2 with D the squared embedding
// distance, and g += (y_i - y_j) coef. W is the width (0: read `w`).
template <std::size_t W>
void point_gradient(std::size_t i, const float* y, std::size_t w_rt, const Adjacency& adj,
                    const float num[3], float* g) {
    const std::size_t w = W ? W : w_rt;
    constexpr float kE[3] = {10.0f, 10000.0f, 1.0f};
    const float* yi = y + i * w;
    float acc[W ? W : 1];
    float* gi = W ? acc : g;
    for (std::size_t k = 0; k < w; ++k) gi[k] = 0.0f;
    for (int K = 0; K < 3; ++K) {
        const std::uint32_t* p = adj.partner.data() + adj.off[3 * i + K];
        const std::uint32_t* pe = adj.partner.data() + adj.off[3 * i + K + 1];
        const float nk = num[K], ek = kE[K];
        for (; p != pe; ++p) {
            const float* yj = y + std::size_t{*p} * w;
            float dsq = 0.0f;
            for (std::size_t k = 0; k < w; ++k) {
                const float t = yi[k] - yj[k];
                dsq = dsq + t * t;
            }
            const float de = dsq + ek;
            const float coef = nk / (de * de);
            for (std::size_t k = 0; k < w; ++k) gi[k] = gi[k] + (yi[k] - yj[k]) * coef;
        }
    }
    if (W)
        for (std::size_t k = 0; k < w; ++k) g[k] = gi[k];
}

}  // namespace

Vec<float> pacmap_embed(const float* data, std::size_t n, std::size_t d, const PacmapParams& p) {
    const std::size_t w = p.n_components;
    LODVEN_ENSURE(n >= 3 && n <= kMaxPoints, "pacmap_embed: point count out of range");
    LODVEN_ENSURE(w >= 1 && w <= std::min(n, d), "pacmap_embed: n_components out of range");
    LODVEN_ENSURE(p.n_neighbors >= 1, "pacmap_embed: n_neighbors must be at least 1");
    ensure_pool();

    const std::size_t k_nb = std::min(n - 1, p.n_neighbors);
    const KnnGraph graph = build_knn_graph(data, n, d, k_nb, 0.001f, 12, p.seed);
    const std::uint64_t n_mn = pairs_per_point(p.mn_ratio, k_nb);
    const std::uint64_t n_fp = pairs_per_point(p.fp_ratio, k_nb);

    // Near pairs: the graph's rows without their empty slots.
    Vec<std::uint32_t> near_count = make_vec<std::uint32_t>(n);
    Vec<std::uint32_t> near = make_vec<std::uint32_t>(checked_mul(n, k_nb));
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t m = 0;
        for (std::size_t j = 0; j < k_nb; ++j) {
            const std::uint32_t q = graph.indices[i * k_nb + j];
            if (q != kNoNeighbour) near[i * k_nb + m++] = q;
        }
        near_count[i] = m;
    }

    // Mid-near pairs: partners whose distance lies between 2 and 20 times
    // the point's k_nb-th neighbour distance, topped up at random.
    const FixedModulus below(n);
    Vec<std::uint32_t> mid = make_vec<std::uint32_t>(checked_mul(n, n_mn));
    const std::uint64_t window_draws =
        n_mn > std::numeric_limits<std::uint64_t>::max() / 30 ? std::numeric_limits<std::uint64_t>::max()
                                                               : 30 * n_mn;
    parallel_each(n, [&](std::size_t e) {
        XorShift64 rng = kMidNearStream.stream(p.seed, e);
        float dk = graph.distances[e * k_nb + k_nb - 1];
        if (!(dk >= 1e-10f)) dk = 1e-10f;
        const float lower = dk + dk, upper = dk * 20.0f;
        const float* row = data + e * d;
        std::uint32_t* out = mid.data() + e * n_mn;
        std::uint64_t held = 0;
        for (std::uint64_t draw = 0; draw < window_draws && held < n_mn; ++draw) {
            const std::uint64_t q = below(rng.next_u64());
            if (q == e) continue;
            const float s = squared_distance(row, data + q * d, d);
            if (lower <= s && s <= upper) out[held++] = static_cast<std::uint32_t>(q);
        }
        while (held < n_mn) {
            const std::uint64_t q = below(rng.next_u64());
            if (q != e) out[held++] = static_cast<std::uint32_t>(q);
        }
    }, 64);

    // Further pairs: n_fp uniform draws, the point itself dropped.
    Vec<std::uint32_t> further = make_vec<std::uint32_t>(checked_mul(n, n_fp));
    Vec<std::uint32_t> further_count = make_vec<std::uint32_t>(n);
    parallel_each(n, [&](std::size_t e) {
        XorShift64 rng = kFurtherStream.stream(p.seed, e);
        std::uint32_t* out = further.data() + e * n_fp;
        std::uint64_t m = 0;
        for (std::uint64_t draw = 0; draw < n_fp; ++draw) {
            const std::uint64_t q = below(rng.next_u64());
            if (q != e) out[m++] = static_cast<std::uint32_t>(q);
        }
        further_count[e] = static_cast<std::uint32_t>(m);
    }, 64);

    Vec<float> y = d <= 500 ? pca_start(data, n, d, w) : random_start(n, w);

    std::uint64_t totals[3] = {0, 0, 0};
    for (std::size_t e = 0; e < n; ++e) {
        totals[0] += near_count[e];
        totals[1] += n_mn;
        totals[2] += further_count[e];
    }
    float inv[3];
    for (int K = 0; K < 3; ++K) inv[K] = totals[K] ? 1.0f / static_cast<float>(totals[K]) : 0.0f;
    std::uint64_t p1 = 0, p2 = 0;
    phase_bounds(p.num_iters, p1, p2);

    const PairLists lists{{near.data(), mid.data(), further.data()},
                          {k_nb, static_cast<std::size_t>(n_mn), static_cast<std::size_t>(n_fp)},
                          {near_count.data(), nullptr, further_count.data()}};
    const Adjacency adj = build_adjacency(n, lists);
    near = Vec<std::uint32_t>();
    mid = Vec<std::uint32_t>();
    further = Vec<std::uint32_t>();

    const std::size_t len = checked_mul(n, w);
    Vec<float> grad = make_vec<float>(len), m1 = make_vec<float>(len), m2 = make_vec<float>(len);
    constexpr float kB1 = 0.9f, kB2 = 0.999f, kEps = 1e-7f;
    constexpr float kF[3] = {20.0f, 20000.0f, -2.0f};
    for (std::uint64_t it = 0; it < p.num_iters; ++it) {
        const PhaseWeights pw = phase_weights(it, p1, p2);
        const float weight[3] = {pw.near, pw.mid_near, pw.further};
        float num[3];
        for (int K = 0; K < 3; ++K) num[K] = kF[K] * (weight[K] * inv[K]);
        parallel_blocks(n, 512, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                if (w == 2)
                    point_gradient<2>(i, y.data(), w, adj, num, grad.data() + i * w);
                else
                    point_gradient<0>(i, y.data(), w, adj, num, grad.data() + i * w);
            }
        });
        const float step = adam_step_size(it, p.lr);
        parallel_blocks(len, 8192, [&](std::size_t j0, std::size_t j1) {
            for (std::size_t j = j0; j < j1; ++j) {
                const float g = grad[j];
                const float m = (1.0f - kB1) * g + m1[j] * kB1;
                const float v = ((1.0f - kB2) * g) * g + m2[j] * kB2;
                m1[j] = m;
                m2[j] = v;
                y[j] = y[j] - (step * m) / (std::sqrt(v) + kEps);
            }
        });
    }
    return y;
}

}  // namespace lodven
