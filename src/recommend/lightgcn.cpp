/*
 * Trains user and item embeddings on a bipartite graph given as user-major and item-major CSR
 * arrays. lightgcn_propagate averages K layers of degree-normalised neighbour sums, and the same
 * call carries gradients back through that linear map. Each epoch of lightgcn_train propagates the
 * raw tables and draws one BPR sample per user in per-thread chunks. It can also add an InfoNCE
 * term between two randomly edge-dropped views built by lightgcn_drop_edges. Both gradients go
 * back through their graphs before an Adam step with L2 decay, and partial sums are combined in
 * fixed chunk or batch order rather than as threads finish.
 */
#include "lightgcn.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "writer.hpp"

namespace lodven {
namespace {

// 1/sqrt(d) for d > 0, else 0.
Vec<float> inverse_roots(std::span<const float> degree, std::size_t n) {
    // Degrees must cover all n nodes, and a shorter span fails on index n - 1 before any work.
    // Zero-degree nodes get 0, so isolated nodes neither receive nor send anything during
    // propagation.
    if (degree.size() < n) fail_index(n - 1, degree.size());
    Vec<float> r = make_vec<float>(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = degree[i] > 0.0f ? 1.0f / std::sqrt(degree[i]) : 0.0f;
    return r;
}

// One side of one layer: out row r = sum over the entries c of row r, in row
// order, of (r_c * r_r) * src row c; acc row r then gains out row r.
// The graph's arrays may be the caller's, read in place with the
// interpreter lock released: each row's ids are read once, checked and
// copied, and the product reads the copy.
void propagate_side(const InteractionIds& rows, std::size_t n_rows, const Vec<float>& own_roots,
                    const Vec<float>& other_roots, std::size_t n_other, const float* src,
                    float* out, float* acc, std::size_t f) {
    // Rows are handed out in blocks of 64. Each row is written by exactly one block, so out and
    // acc rows need no locking, while src is only read.
    constexpr std::size_t kGrain = 64;
    parallel_blocks(n_rows, kGrain, [&](std::size_t rb, std::size_t re) {
        Vec<float> coef;
        Vec<std::int32_t> ids;
        for (std::size_t r = rb; r < re; ++r) {
            const CsrRow row = rows.row(r);
            const std::size_t len = row.size();
            // Grown only: a resize to a longer row would clear what is overwritten next.
            if (coef.size() < len) {
                coef.resize(len);
                ids.resize(len);
            }
            // The coefficient for edge (r, c) is 1/sqrt(deg r * deg c), the symmetric
            // normalisation. For degrees 4 and 9 it is 0.5 * 1/3 ≈ 0.167.
            const float ro = own_roots[r];
            for (std::size_t j = 0; j < len; ++j) {
                const std::uint64_t c = rows.id(row.begin + j);
                // The range check is made on the copied value itself, so the product never indexes
                // src with an id that was not checked.
                if (c >= n_other)
                    fail(fmt::format("index out of bounds: the len is {} but the index is {}", n_other,
                                     static_cast<std::int64_t>(c)));
                ids[j] = static_cast<std::int32_t>(c);
                coef[j] = other_roots[static_cast<std::size_t>(c)] * ro;
            }
            float* o = out + r * f;
            // out rows arrive zeroed from lightgcn_propagate. After the weighted sum, the row is
            // added into acc, the running total over layers.
            axpy_rows(src, f, ids.data(), len, coef.data(), false, o, f);
            float* a = acc + r * f;
            for (std::size_t k = 0; k < f; ++k) a[k] = a[k] + o[k];
        }
    });
}

void scale_in_place(Vec<float>& v, float s) {
    // Each element is scaled independently, so blocks of 16384 can run in any order.
    parallel_blocks(v.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) v[i] = v[i] * s;
    });
}

}  // namespace

EmbeddingPair lightgcn_propagate(std::span<const float> users, std::span<const float> items,
                                 const GraphView& g, std::size_t f, std::size_t n_users,
                                 std::size_t n_items, std::size_t k_layers) {
    // Both tables must hold exactly n rows of f values. The graph's degree spans are checked
    // separately in inverse_roots.
    LODVEN_ENSURE(users.size() == checked_mul(n_users, f) && items.size() == checked_mul(n_items, f),
                  "embedding tables do not hold n rows of factors values");
    // With layers to run, f = 0 is refused. With k_layers = 0 the input comes back unchanged,
    // since s below is 1.
    if (k_layers > 0 && f == 0) fail("chunk size must be non-zero");
    const Vec<float> ru = inverse_roots(g.user_degree, n_users);
    const Vec<float> ri = inverse_roots(g.item_degree, n_items);
    const InteractionIds by_user{g.u_indptr, g.u_indices}, by_item{g.i_indptr, g.i_indices};

    // acc starts as layer 0, the input tables themselves, and cur holds the layer being read.
    EmbeddingPair acc{Vec<float>(users.begin(), users.end()), Vec<float>(items.begin(), items.end())};
    EmbeddingPair cur = acc;
    EmbeddingPair nxt;
    for (std::size_t layer = 0; layer < k_layers; ++layer) {
        // nxt is cleared every layer because propagate_side sums into its rows. After the swap,
        // the old cur buffer is reused rather than reallocated.
        nxt.users.assign(users.size(), 0.0f);
        nxt.items.assign(items.size(), 0.0f);
        // Both new tables come from the previous layer.
        propagate_side(by_user, n_users, ru, ri, n_items, cur.items.data(), nxt.users.data(),
                       acc.users.data(), f);
        // The item side reads cur.users, which the user side above left untouched because it wrote
        // nxt.users. So the order of the two calls does not change the result.
        propagate_side(by_item, n_items, ri, ru, n_users, cur.users.data(), nxt.items.data(),
                       acc.items.data(), f);
        std::swap(cur, nxt);
    }
    // This takes the mean over layers 0..K: with k_layers = 3 every layer counts 1/4.
    const float s = 1.0f / (static_cast<float>(k_layers) + 1.0f);
    scale_in_place(acc.users, s);
    scale_in_place(acc.items, s);
    return acc;
}

OwnedGraph lightgcn_drop_edges(std::span<const std::int64_t> u_indptr,
                               std::span<const std::int32_t> u_indices, std::size_t n_users,
                               float ssl_ratio, std::size_t n_items, std::uint64_t seed) {
    // One draw is made per stored edge in user-major order, before the id check, so which edges
    // survive depends only on the seed and the edge's position.
    XorShift64 rng(seed);
    OwnedGraph v;
    const std::size_t nnz = u_indices.size();
    // Room for about (1 - ssl_ratio) * nnz * 1.1 edges, never more than nnz
    // (a view keeps a subset of the edges).
    const float want = (1.0f - ssl_ratio) * static_cast<float>(nnz) * 1.1f;
    // This is only a capacity hint, and a NaN or non-positive estimate reserves nothing. For
    // example, nnz = 1000 and ssl_ratio = 0.2 give 880.
    v.u_indices.reserve(want > 0.0f ? static_cast<std::size_t>(std::min<double>(want, static_cast<double>(nnz))) : 0);
    v.u_indptr = make_vec<std::int64_t>(checked_add(n_users, 1));
    v.item_degree = make_vec<float>(n_items);
    Vec<std::int64_t> counts = make_vec<std::int64_t>(n_items);
    const InteractionIds rows{u_indptr, u_indices};
    for (std::size_t u = 0; u < n_users; ++u) {
        const CsrRow row = rows.row(u);
        for (std::size_t j = row.begin; j < row.end; ++j) {
            const float draw = rng.next_unit_f32();
            // An edge is kept when draw >= ssl_ratio, roughly with probability 1 - ssl_ratio. The
            // negated test also drops every edge when ssl_ratio is NaN.
            if (!(ssl_ratio <= draw)) continue;
            const std::uint64_t item = rows.id(j);
            // Only kept edges are range-checked; a dropped edge's id is never read.
            if (item >= n_items)
                fail(fmt::format("index out of bounds: the len is {} but the index is {}", n_items,
                                 static_cast<std::int64_t>(item)));
            v.u_indices.push_back(static_cast<std::int32_t>(item));
            v.item_degree[static_cast<std::size_t>(item)] += 1.0f;
            counts[static_cast<std::size_t>(item)] += 1;
        }
        // This marks where user u's kept edges end. v.u_indptr[0] stays 0 because the offsets
        // start zero-filled.
        v.u_indptr[u + 1] = static_cast<std::int64_t>(v.u_indices.size());
    }
    v.i_indptr = make_vec<std::int64_t>(checked_add(n_items, 1));
    // Counting sort: the item-major offsets are prefix sums of the kept-edge counts. Counts 2, 0,
    // 3 give offsets 0, 2, 2, 5.
    for (std::size_t i = 0; i < n_items; ++i) v.i_indptr[i + 1] = v.i_indptr[i] + counts[i];
    v.i_indices = make_vec<std::int32_t>(v.u_indices.size());
    // next[i] is the next free slot of item i. Walking users in ascending order leaves each item's
    // user list sorted.
    Vec<std::int64_t> next(v.i_indptr.begin(), v.i_indptr.end() - 1);
    for (std::size_t u = 0; u < n_users; ++u)
        for (auto j = v.u_indptr[u]; j < v.u_indptr[u + 1]; ++j) {
            const auto item = static_cast<std::size_t>(v.u_indices[static_cast<std::size_t>(j)]);
            v.i_indices[static_cast<std::size_t>(next[item]++)] = static_cast<std::int32_t>(u);
        }
    v.user_degree = make_vec<float>(n_users);
    // Degrees are the kept row lengths, so a view is normalised by its own degrees rather than the
    // full graph's.
    for (std::size_t u = 0; u < n_users; ++u)
        v.user_degree[u] = static_cast<float>(v.u_indptr[u + 1] - v.u_indptr[u]);
    return v;
}

SslLoss lightgcn_ssl_loss(std::span<const float> z1, std::span<const float> z2, std::size_t f,
                          float temp, std::size_t n) {
    // Negatives are the other rows of the same 512-row batch, which bounds c at 512 * 512 floats
    // per task.
    constexpr std::size_t kBatch = 512;
    const std::size_t len = checked_mul(n, f);
    // Both inputs need n rows of f values; longer spans are allowed and their extra rows are
    // ignored.
    if (z1.size() < len) fail_index(len - 1, z1.size());
    if (z2.size() < len) fail_index(len - 1, z2.size());
    SslLoss out;
    out.g1 = make_vec<float>(len);
    out.g2 = make_vec<float>(len);
    // Batch bi covers rows [512 bi, 512 bi + nb). n = 1000 gives batches of 512 and 488, and n = 0
    // gives none and a loss of 0.
    const std::size_t n_batches = (n + kBatch - 1) / kBatch;
    Vec<float> batch_loss = make_vec<float>(n_batches);
    // Batches touch disjoint rows of g1 and g2 and their own batch_loss slot, so tasks need no
    // synchronisation.
    parallel_each(n_batches, [&](std::size_t bi) {
        const std::size_t b0 = bi * kBatch, nb = std::min(kBatch, n - b0);
        const float* Z1 = z1.data() + b0 * f;
        const float* Z2 = z2.data() + b0 * f;
        // c[a][b]: d loss_a / d s_ab divided by the temperature.
        Vec<float> c = make_vec<float>(nb * nb);
        Vec<float> scratch = make_vec<float>(f);
        float loss = 0.0f;
        for (std::size_t a = 0; a < nb; ++a) {
            float* ca = c.data() + a * nb;
            // Row a of c first holds the raw scores <z1 row a, z2 row b> for every b in the batch.
            dot_rows(Z2, f, nullptr, nb, Z1 + a * f, f, ca);
            float m = -std::numeric_limits<float>::infinity();
            for (std::size_t b = 0; b < nb; ++b) {
                ca[b] = ca[b] / temp;
                if (ca[b] > m) m = ca[b];
            }
            // The positive logit s_aa is kept before the row is overwritten by exponentials.
            const float p = ca[a];
            // exp(s - max): equal ratios, no overflow.
            float S = 0.0f;
            for (std::size_t b = 0; b < nb; ++b) {
                ca[b] = std::exp(ca[b] - m);
                S = S + ca[b];
            }
            // loss_a = log sum_b exp(s_ab) - s_aa, computed as log S - (s_aa - m) from the shifted
            // sums.
            loss = loss + (std::log(S) - (p - m));
            for (std::size_t b = 0; b < nb; ++b)
                ca[b] = (b == a ? ca[b] / S - 1.0f : ca[b] / S) / temp;
            std::fill(scratch.begin(), scratch.end(), 0.0f);
            // g1 row a = sum over b of c[a][b] * z2 row b, built in scratch (cleared first) and
            // then added to the row.
            axpy_rows(Z2, f, nullptr, nb, ca, false, scratch.data(), f);
            float* g1 = out.g1.data() + (b0 + a) * f;
            for (std::size_t k = 0; k < f; ++k) g1[k] = g1[k] + scratch[k];
        }
        // g2 row b gains c[a][b] * z1 row a for the anchors a in order.
        Vec<float> col = make_vec<float>(nb);
        // For z2 the roles swap: column b of c weights the z1 rows. It is gathered into col so
        // axpy_rows reads it contiguously.
        for (std::size_t b = 0; b < nb; ++b) {
            for (std::size_t a = 0; a < nb; ++a) col[a] = c[a * nb + b];
            axpy_rows(Z1, f, nullptr, nb, col.data(), false, out.g2.data() + (b0 + b) * f, f);
        }
        batch_loss[bi] = loss;
    });
    // Batch losses are summed serially in batch order, whichever task finished first.
    float total = 0.0f;
    for (float l : batch_loss) total = total + l;
    out.loss = total;
    return out;
}

// ---------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------

namespace {

// These are Adam's decay rates and denominator offset, used by lightgcn_adam_step and by the bias
// correction in lightgcn_train.
constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f, kEps = 1e-8f;

// (2 u - 1) * scale element by element from one stream.
Vec<float> uniform_init(std::size_t len, std::uint64_t seed, float scale) {
    Vec<float> t = make_vec<float>(len);
    XorShift64 rng(seed);
    for (float& x : t) x = (2.0f * rng.next_unit_f32() - 1.0f) * scale;
    return t;
}

// These are gradients of the summed BPR loss with respect to the propagated embeddings, before
// they are carried back through the graph.
struct BprOut {
    Vec<float> g_users;  // n_users x f
    Vec<float> g_items;  // n_items x f
    float loss = 0.0f;
};

// One BPR sample per user with a non-empty row, users cut into C chunks with
// one stream each; the user gradient rows belong to one chunk each, the item
// gradients go to per-chunk buffers added in chunk order.
BprOut lightgcn_bpr(const GraphView& g, const EmbeddingPair& P, const LightgcnSettings& s,
                    std::size_t C, std::size_t e) {
    const std::size_t f = s.factors, nu = s.n_users, ni = s.n_items;
    BprOut out;
    out.g_users = make_vec<float>(checked_mul(nu, f));
    const std::size_t item_len = checked_mul(ni, f);
    Vec<Vec<float>> chunk_items(C);
    Vec<float> chunk_loss = make_vec<float>(C);
    // Users are cut into C runs of step = max(1, nu / C), and the last run takes the remainder. nu
    // = 10, C = 4 gives [0,2) [2,4) [4,6) [6,10), while nu = 3, C = 4 leaves the last run empty.
    const std::size_t step = std::max<std::size_t>(1, nu / C);
    const InteractionIds rows{g.u_indptr, g.u_indices};
    parallel_each(C, [&](std::size_t c) {
        // Chunk c: users [ub, ue), its own stream and item-gradient buffer.
        const std::size_t ub = std::min(c * step, nu);
        const std::size_t ue = c + 1 == C ? nu : std::min((c + 1) * step, nu);
        XorShift64 rng = kChunkEpochStream.stream(s.seed, e, c);
        Vec<float>& buf = chunk_items[c];
        // Each chunk gets a full n_items x f buffer, so item rows shared between chunks need no
        // locking, at the cost of C copies.
        buf = make_vec<float>(item_len);
        float loss = 0.0f;
        for (std::size_t u = ub; u < ue; ++u) {
            const CsrRow items = rows.row(u);
            const std::size_t len = items.size();
            if (len == 0) continue;
            const std::int32_t* row = rows.indices.data() + items.begin;
            const auto pos = static_cast<std::size_t>(rows.id(items.begin + rng.next_below(len)));
            check_index(pos, ni);
            std::uint64_t neg = rng.next_below(ni);
            // The membership test is a binary search, so it needs each user's row sorted
            // ascending. After ten redraws the last draw is used even if it is a positive.
            for (int redraw = 0; redraw < 10 && std::binary_search(row, row + len, static_cast<std::int64_t>(neg),
                                                                  [](std::int64_t x, std::int64_t y) { return x < y; });
                 ++redraw)
                neg = rng.next_below(ni);
            const float* pu = P.users.data() + u * f;
            const float* pp = P.items.data() + pos * f;
            const float* pn = P.items.data() + static_cast<std::size_t>(neg) * f;
            const float d = dot_f32(pu, f, pp) - dot_f32(pu, f, pn);
            float sigma;
            // Both branches give loss = log(1 + exp(-d)) = -ln sigma(d) without overflowing exp.
            // For d = 0 the loss is ln 2 ≈ 0.693 and sigma is 0.5.
            if (d >= 0.0f) {
                loss = loss + std::log(1.0f + std::exp(-d));
                sigma = 1.0f / (1.0f + std::exp(-d));
            } else {
                loss = loss + (std::log(1.0f + std::exp(d)) - d);
                sigma = std::exp(d) / (1.0f + std::exp(d));
            }
            // w = sigma - 1 is dLoss/dd, which is -0.5 at d = 0. The user row gains w * (pp - pn),
            // the positive item row gains w * pu and the negative row loses it.
            const float w = sigma - 1.0f;
            float* gu = out.g_users.data() + u * f;
            for (std::size_t k = 0; k < f; ++k) gu[k] = gu[k] + (pp[k] - pn[k]) * w;
            float* bp = buf.data() + pos * f;
            float* bn = buf.data() + static_cast<std::size_t>(neg) * f;
            for (std::size_t k = 0; k < f; ++k) {
                const float a = pu[k] * w;
                bp[k] = bp[k] + a;
                bn[k] = bn[k] - a;
            }
        }
        chunk_loss[c] = loss;
    });
    out.g_items = make_vec<float>(item_len);
    // Chunk buffers are added element by element in chunk order 0..C-1, so each element's float
    // sum does not depend on which block runs where.
    parallel_blocks(item_len, 1 << 14, [&](std::size_t b, std::size_t e2) {
        for (std::size_t c = 0; c < C; ++c) {
            const float* src = chunk_items[c].data();
            for (std::size_t i = b; i < e2; ++i) out.g_items[i] = out.g_items[i] + src[i];
        }
    });
    for (std::size_t c = 0; c < C; ++c) out.loss = out.loss + chunk_loss[c];
    return out;
}

// lightgcn_adam_step: theta -= step * m / (sqrt(v) + eps) with the moments of
// g = lambda * theta + (b + q); the bias corrections live in `step`.
void lightgcn_adam_step(Vec<float>& theta, Vec<float>& m, Vec<float>& v, const Vec<float>& b,
                        const Vec<float>* q, float lambda, float step) {
    parallel_blocks(theta.size(), 1 << 13, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            const float qk = q ? (*q)[k] : 0.0f;
            // L2 decay folds into the gradient as lambda * theta. b + q is summed first, with q
            // absent when there is no contrastive term.
            const float g = lambda * theta[k] + (b[k] + qk);
            m[k] = (1.0f - kBeta1) * g + kBeta1 * m[k];
            v[k] = (1.0f - kBeta2) * g * g + kBeta2 * v[k];
            // step already carries the bias correction, so m and v are stored uncorrected.
            theta[k] = theta[k] - step * m[k] / (std::sqrt(v[k]) + kEps);
        }
    });
}

// a = (a + b) * w element by element.
void sum_scaled(Vec<float>& a, const Vec<float>& b, float w) {
    parallel_blocks(a.size(), 1 << 14, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) a[k] = (a[k] + b[k]) * w;
    });
}

}  // namespace

LightgcnModel lightgcn_train(std::span<const std::int64_t> u_indptr,
                             std::span<const std::int32_t> u_indices,
                             std::span<const std::int64_t> i_indptr,
                             std::span<const std::int32_t> i_indices, const LightgcnSettings& s) {
    using clock = std::chrono::steady_clock;
    const std::size_t nu = s.n_users, ni = s.n_items, f = s.factors;
    LODVEN_ENSURE(!u_indptr.empty(), "u_indptr is empty");
    // Each offset array needs n + 1 entries; a short one fails on the index it lacks.
    if (u_indptr.size() < checked_add(nu, 1)) fail_index(nu, u_indptr.size());
    if (i_indptr.size() < checked_add(ni, 1)) fail_index(ni, i_indptr.size());
    // Every row's offsets, then every id, before any work.
    const InteractionIds by_user{u_indptr, u_indices}, by_item{i_indptr, i_indices};
    // These calls exist only for the checks row() makes on a row's offsets, and the result is
    // discarded.
    for (std::size_t u = 0; u < nu; ++u) by_user.row(u);
    for (std::size_t i = 0; i < ni; ++i) by_item.row(i);
    for (std::size_t u = 0; u < nu; ++u) {
        const CsrRow row = by_user.row(u);
        for (std::size_t j = row.begin; j < row.end; ++j)
            if (const std::uint64_t id = by_user.id(j); id >= ni)
                value_error(fmt::format("u_indices: item id {} is out of range for n_items={}",
                                        static_cast<std::int64_t>(id), ni));
    }
    for (std::size_t i = 0; i < ni; ++i) {
        const CsrRow row = by_item.row(i);
        for (std::size_t j = row.begin; j < row.end; ++j)
            if (const std::uint64_t id = by_item.id(j); id >= nu)
                value_error(fmt::format("i_indices: user id {} is out of range for n_users={}",
                                        static_cast<std::int64_t>(id), nu));
    }
    // f = 0 is refused here too, so the failure comes before the tables are allocated.
    if (s.k_layers > 0 && f == 0) fail("chunk size must be non-zero");

    // Degrees come from the full graph's row lengths and stay fixed for every epoch.
    Vec<float> user_degree = make_vec<float>(nu), item_degree = make_vec<float>(ni);
    for (std::size_t u = 0; u < nu; ++u) user_degree[u] = static_cast<float>(by_user.row(u).size());
    for (std::size_t i = 0; i < ni; ++i) item_degree[i] = static_cast<float>(by_item.row(i).size());
    const GraphView base{u_indptr, u_indices, i_indptr, i_indices, user_degree, item_degree};

    // The embeddings of both sides with their two Adam moments, before any
    // is filled.
    ensure_memory_for(checked_mul(checked_mul(checked_add(nu, ni), f), 3 * sizeof(float)));
    // Initial values lie within ±0.1 / sqrt(f); f = 64 gives ±0.0125.
    const float scale = std::sqrt(1.0f / static_cast<float>(f)) * 0.1f;
    EmbeddingPair theta{uniform_init(checked_mul(nu, f), kTableStream.seed_of(s.seed, 0), scale),
                        uniform_init(checked_mul(ni, f), kTableStream.seed_of(s.seed, 1), scale)};
    Vec<float> mu = make_vec<float>(theta.users.size()), vu = make_vec<float>(theta.users.size());
    Vec<float> mi = make_vec<float>(theta.items.size()), vi = make_vec<float>(theta.items.size());

    const std::size_t C = pool_threads();
    const float nnz = static_cast<float>(u_indptr.back());
    if (s.verbose) {
        stdout_write(fmt::format("LightGCN | users={} items={} k={} layers={}\n", nu, ni, f, s.k_layers));
        stdout_write("ITER |    LOSS | TIME\n");
    }
    // NaN in either turns the contrastive term off.
    const bool ssl = s.ssl_ratio > 0.0f && s.ssl_weight > 0.0f;
    for (std::size_t e = 0; e < s.iterations; ++e) {
        const auto start = clock::now();
        // This is the forward pass on the current parameters. P is released right after sampling,
        // since only its gradients are needed further on.
        EmbeddingPair P = lightgcn_propagate(theta.users, theta.items, base, f, nu, ni, s.k_layers);
        BprOut bpr = lightgcn_bpr(base, P, s, C, e);
        P = {};

        float ssl_loss = 0.0f;
        EmbeddingPair ssl_grad;
        if (ssl) {
            // The two views per epoch come from separate streams keyed by the epoch, so their edge
            // draws are independent and change from epoch to epoch.
            const OwnedGraph v1 = lightgcn_drop_edges(u_indptr, u_indices, nu, s.ssl_ratio, ni,
                                                      kFirstViewStream.seed_of(s.seed, e));
            const EmbeddingPair P1 =
                lightgcn_propagate(theta.users, theta.items, v1.view(), f, nu, ni, s.k_layers);
            const OwnedGraph v2 = lightgcn_drop_edges(u_indptr, u_indices, nu, s.ssl_ratio, ni,
                                                      kSecondViewStream.seed_of(s.seed, e));
            const EmbeddingPair P2 =
                lightgcn_propagate(theta.users, theta.items, v2.view(), f, nu, ni, s.k_layers);
            // InfoNCE on each side pairs row r of view 1 with row r of view 2, users and items
            // separately.
            SslLoss lu = lightgcn_ssl_loss(P1.users, P2.users, f, s.ssl_temp, nu);
            SslLoss li = lightgcn_ssl_loss(P1.items, P2.items, f, s.ssl_temp, ni);
            // The loss is weighted here; the gradients are weighted later in sum_scaled.
            ssl_loss = (lu.loss + li.loss) * s.ssl_weight;
            // Gradients with respect to each view's propagated tables go back through that view's
            // own graph, with the same layer averaging.
            EmbeddingPair B1 = lightgcn_propagate(lu.g1, li.g1, v1.view(), f, nu, ni, s.k_layers);
            const EmbeddingPair B2 = lightgcn_propagate(lu.g2, li.g2, v2.view(), f, nu, ni, s.k_layers);
            sum_scaled(B1.users, B2.users, s.ssl_weight);
            sum_scaled(B1.items, B2.items, s.ssl_weight);
            ssl_grad = std::move(B1);
        }

        // The BPR gradient goes back through the full graph. Propagation is linear with symmetric
        // weights, so when the item-major arrays are the transpose of the user-major ones, the
        // same call applies the map's transpose.
        const EmbeddingPair B = lightgcn_propagate(bpr.g_users, bpr.g_items, base, f, nu, ni, s.k_layers);
        const float t = static_cast<float>(e + 1);
        // Adam bias correction for update t = e + 1: at t = 1, step is sqrt(0.001) / 0.1 ≈ 0.316
        // times the learning rate.
        const float step = std::sqrt(1.0f - std::pow(kBeta2, t)) * s.learning_rate /
                           (1.0f - std::pow(kBeta1, t));
        lightgcn_adam_step(theta.users, mu, vu, B.users, ssl ? &ssl_grad.users : nullptr, s.lambda, step);
        lightgcn_adam_step(theta.items, mi, vi, B.items, ssl ? &ssl_grad.items : nullptr, s.lambda, step);

        if (s.verbose) {
            const double secs = std::chrono::duration<double>(clock::now() - start).count();
            const float bpr_mean = bpr.loss / nnz;
            // The two-column line depends on ssl_ratio alone, so with ssl_weight <= 0 it prints an
            // SSL of 0.
            if (s.ssl_ratio > 0.0f) {
                const float ssl_mean = ssl_loss / static_cast<float>(nu + ni);
                stdout_write(fmt::format("{:>4} | BPR: {} SSL: {} | {}s\n", e + 1,
                                         pad_left(num_fixed(bpr_mean, 4), 6),
                                         pad_left(num_fixed(ssl_mean, 4), 6), num_fixed(secs, 2)));
            } else {
                stdout_write(fmt::format("{:>4} | {} | {}s\n", e + 1,
                                         pad_left(num_fixed(bpr_mean, 4), 7), num_fixed(secs, 2)));
            }
        }
    }
    // Only the raw tables are returned, not their propagated form; the Adam moments are discarded.
    return {std::move(theta.users), std::move(theta.items)};
}

}  // namespace lodven
