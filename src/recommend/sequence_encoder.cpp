/*
 * Builds and runs the transformer encoder of the sequence models. init_seq_encoder draws the
 * seeded embedding tables and layer weights. Two kernels, a row-block projection and a one-row
 * weighted combination, each have a portable path and an AVX2 path picked at run time.
 * encoder_forward sums the input rows, then runs each layer's attention and feed-forward through
 * those kernels. All working buffers live in the caller's EncoderScratch and grow as needed, and
 * layers alternate between sc.x and sc.out, so the returned span is only valid until that scratch
 * runs another pass.
 */
#include "sequence_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels.hpp"
#include "rng.hpp"
#include "sequence.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven {

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

SeqEncoderParams init_seq_encoder(std::size_t item_rows, std::size_t factors, std::size_t n_layers,
                                  std::size_t max_seq, std::uint64_t seed,
                                  std::optional<std::size_t> time_rows) {
    const std::size_t f = factors;
    // f = 0 gives an infinite scale, harmless: every table is then empty.
    const float scale = std::sqrt(1.0f / static_cast<float>(f));
    // ff4 is the element count of both w1 and w2 (f by 4f). It is overflow-checked like every
    // other table size.
    const std::size_t ff = checked_mul(f, f);
    const std::size_t ff4 = checked_mul(ff, 4);

    SeqEncoderParams p;
    p.factors = f;
    p.item_rows = item_rows;
    p.max_seq = max_seq;
    p.item_table = gaussian_vector(checked_mul(item_rows, f), kTableStream.seed_of(seed, 1), scale);
    p.pos_table = gaussian_vector(checked_mul(max_seq, f), kTableStream.seed_of(seed, 3), scale);
    p.layers.reserve(n_layers);
    // Layer seeds come from a running base. Each layer seeds wq, wk, wv and w1 from base and l,
    // then advances the base and seeds w2 with it. Reordering these lines changes the weights of
    // every later layer.
    std::uint64_t base = kTableStream.state(seed, 3);
    for (std::uint64_t l = 0; l < n_layers; ++l) {
        TransformerBlock b;
        b.wq = gaussian_vector(ff, kEncoderQuery.seed_of(base, l), scale);
        b.wk = gaussian_vector(ff, kEncoderKey.seed_of(base, l), scale);
        b.wv = gaussian_vector(ff, kEncoderValue.seed_of(base, l), scale);
        b.w1 = gaussian_vector(ff4, kEncoderExpand.seed_of(base, l), scale);
        // Biases start at zero, and each layer norm starts with gain 1 and shift 0, so it begins
        // as a plain normalisation.
        b.b1 = make_vec<float>(4 * f, 0.0f);
        base = kEncoderNextBase.state(base, l);
        b.w2 = gaussian_vector(ff4, base, scale);
        b.b2 = make_vec<float>(f, 0.0f);
        b.ln1_gamma = make_vec<float>(f, 1.0f);
        b.ln1_beta = make_vec<float>(f, 0.0f);
        b.ln2_gamma = make_vec<float>(f, 1.0f);
        b.ln2_beta = make_vec<float>(f, 0.0f);
        p.layers.push_back(std::move(b));
    }
    // Without time_rows the table stays nullopt and time_rows stays 0. encoder_forward then
    // refuses any time rows it is given.
    if (time_rows) {
        p.time_rows = *time_rows;
        p.time_table = gaussian_vector(checked_mul(*time_rows, f), kTableStream.seed_of(seed, 100), scale);
    }
    return p;
}

// ---------------------------------------------------------------------------
// Kernels. Each output element is a chain init + x0 w0 + x1 w1 + ... in
// ascending order, one rounding for the product and one for the sum, so
// the 8-lane path and the scalar path agree bit for bit.
// ---------------------------------------------------------------------------

namespace encoder_portable {

// Each output row is first set to init, or to zeros, then gains xv * wj[c] for j ascending. Each
// element is therefore one ascending chain in j, the same order project_avx2 keeps lane by lane.
void project(const float* x, std::size_t n, std::size_t kd, std::size_t ldx, const float* w,
             std::size_t ldw, std::size_t m, const float* init, float* y, std::size_t ldy) {
    for (std::size_t i = 0; i < n; ++i) {
        float* yi = y + i * ldy;
        for (std::size_t c = 0; c < m; ++c) yi[c] = init ? init[c] : 0.0f;
        const float* xi = x + i * ldx;
        for (std::size_t j = 0; j < kd; ++j) {
            const float xv = xi[j];
            const float* wj = w + j * ldw;
            for (std::size_t c = 0; c < m; ++c) yi[c] = yi[c] + xv * wj[c];
        }
    }
}

// This is the same chain for a single output row. A coefficient exactly equal to 0 is skipped, and
// combine_avx2 skips the same terms, so both paths drop the same products.
void combine(const float* coef, std::size_t kd, const float* w, std::size_t ldw, std::size_t m,
             const float* init, float* y) {
    for (std::size_t c = 0; c < m; ++c) y[c] = init ? init[c] : 0.0f;
    for (std::size_t j = 0; j < kd; ++j) {
        const float t = coef[j];
        if (t == 0.0f) continue;
        const float* wj = w + j * ldw;
        for (std::size_t c = 0; c < m; ++c) y[c] = y[c] + t * wj[c];
    }
}

}  // namespace encoder_portable

#ifdef LODVEN_AVX2
namespace {

// Scalar chain of one output element (the column tails of the wide path).
inline float chain(const float* x, std::size_t kd, const float* w, std::size_t ldw, float start) {
    // Walks one column of w with stride ldw. It produces the same chain the vector lanes compute.
    float acc = start;
    for (std::size_t j = 0; j < kd; ++j) acc = acc + x[j] * w[j * ldw];
    return acc;
}

// NR rows x 16 columns per block: two vectors per row stay in registers while
// j runs over the whole inner dimension.
template <int NR>
LODVEN_AVX2 void project_rows_avx2(const float* x, std::size_t kd,
                                   std::size_t ldx, const float* w,
                                   std::size_t ldw, std::size_t m,
                                   const float* init, float* y,
                                   std::size_t ldy) {
    // Columns go in blocks of 16, then 8, then single columns through chain. For example, m = 20
    // gives one 16-block, no 8-block and 4 scalar columns. Every block does a multiply then an add
    // per step, never a fused one.
    std::size_t c = 0;
    for (; c + 16 <= m; c += 16) {
        __m256 acc0[NR], acc1[NR];
        const __m256 i0 = init ? _mm256_loadu_ps(init + c) : _mm256_setzero_ps();
        const __m256 i1 = init ? _mm256_loadu_ps(init + c + 8) : _mm256_setzero_ps();
        for (int r = 0; r < NR; ++r) {
            acc0[r] = i0;
            acc1[r] = i1;
        }
        for (std::size_t j = 0; j < kd; ++j) {
            const float* wj = w + j * ldw + c;
            const __m256 w0 = _mm256_loadu_ps(wj);
            const __m256 w1 = _mm256_loadu_ps(wj + 8);
            for (int r = 0; r < NR; ++r) {
                // X[r][j] is broadcast to all lanes, so each lane c accumulates X[r][j] * W[j][c].
                const __m256 xb = _mm256_broadcast_ss(x + r * ldx + j);
                acc0[r] = _mm256_add_ps(acc0[r], _mm256_mul_ps(xb, w0));
                acc1[r] = _mm256_add_ps(acc1[r], _mm256_mul_ps(xb, w1));
            }
        }
        for (int r = 0; r < NR; ++r) {
            _mm256_storeu_ps(y + r * ldy + c, acc0[r]);
            _mm256_storeu_ps(y + r * ldy + c + 8, acc1[r]);
        }
    }
    for (; c + 8 <= m; c += 8) {
        __m256 acc[NR];
        const __m256 i0 = init ? _mm256_loadu_ps(init + c) : _mm256_setzero_ps();
        for (int r = 0; r < NR; ++r) acc[r] = i0;
        for (std::size_t j = 0; j < kd; ++j) {
            const __m256 w0 = _mm256_loadu_ps(w + j * ldw + c);
            for (int r = 0; r < NR; ++r)
                acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_broadcast_ss(x + r * ldx + j), w0));
        }
        for (int r = 0; r < NR; ++r) _mm256_storeu_ps(y + r * ldy + c, acc[r]);
    }
    for (; c < m; ++c)
        for (int r = 0; r < NR; ++r)
            y[r * ldy + c] = chain(x + r * ldx, kd, w + c, ldw, init ? init[c] : 0.0f);
}

LODVEN_AVX2 void project_avx2(const float* x, std::size_t n, std::size_t kd,
                              std::size_t ldx, const float* w, std::size_t ldw,
                              std::size_t m, const float* init, float* y,
                              std::size_t ldy) {
    std::size_t i = 0;
    // Rows go in blocks of four, and the remaining one to three rows use the instance with that
    // NR. For example, n = 7 runs one block of 4, then NR = 3.
    for (; i + 4 <= n; i += 4) project_rows_avx2<4>(x + i * ldx, kd, ldx, w, ldw, m, init, y + i * ldy, ldy);
    switch (n - i) {
        case 3: project_rows_avx2<3>(x + i * ldx, kd, ldx, w, ldw, m, init, y + i * ldy, ldy); break;
        case 2: project_rows_avx2<2>(x + i * ldx, kd, ldx, w, ldw, m, init, y + i * ldy, ldy); break;
        case 1: project_rows_avx2<1>(x + i * ldx, kd, ldx, w, ldw, m, init, y + i * ldy, ldy); break;
        default: break;
    }
}

// One output row, 64 columns (eight vectors) at a time; zero coefficients skipped.
LODVEN_AVX2 void combine_avx2(const float* coef, std::size_t kd, const float* w,
                              std::size_t ldw, std::size_t m,
                              const float* init, float* y) {
    // Columns go 64 at a time in eight registers, then 8 at a time, then singly. For example, m =
    // 72 gives one 64-block and one 8-block with no scalar tail.
    std::size_t c = 0;
    for (; c + 64 <= m; c += 64) {
        __m256 acc[8];
        for (int v = 0; v < 8; ++v)
            acc[v] = init ? _mm256_loadu_ps(init + c + 8 * v) : _mm256_setzero_ps();
        for (std::size_t j = 0; j < kd; ++j) {
            const float t = coef[j];
            if (t == 0.0f) continue;
            const __m256 tb = _mm256_set1_ps(t);
            const float* wj = w + j * ldw + c;
            for (int v = 0; v < 8; ++v)
                acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(tb, _mm256_loadu_ps(wj + 8 * v)));
        }
        for (int v = 0; v < 8; ++v) _mm256_storeu_ps(y + c + 8 * v, acc[v]);
    }
    for (; c + 8 <= m; c += 8) {
        __m256 acc = init ? _mm256_loadu_ps(init + c) : _mm256_setzero_ps();
        for (std::size_t j = 0; j < kd; ++j) {
            const float t = coef[j];
            if (t == 0.0f) continue;
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(t), _mm256_loadu_ps(w + j * ldw + c)));
        }
        _mm256_storeu_ps(y + c, acc);
    }
    for (; c < m; ++c) {
        float acc = init ? init[c] : 0.0f;
        for (std::size_t j = 0; j < kd; ++j) {
            const float t = coef[j];
            if (t == 0.0f) continue;
            acc = acc + t * w[j * ldw + c];
        }
        y[c] = acc;
    }
}

}  // namespace
#endif

void encoder_project(const float* x, std::size_t n, std::size_t kd, std::size_t ldx,
                     const float* w, std::size_t ldw, std::size_t m, const float* init, float* y,
                     std::size_t ldy) {
#ifdef LODVEN_AVX2
    // The wide path runs only when it was compiled in and has_avx2_fma() holds. Both paths produce
    // the same chains, so the choice does not change results.
    if (has_avx2_fma()) return project_avx2(x, n, kd, ldx, w, ldw, m, init, y, ldy);
#endif
    encoder_portable::project(x, n, kd, ldx, w, ldw, m, init, y, ldy);
}

void encoder_combine(const float* coef, std::size_t kd, const float* w, std::size_t ldw,
                     std::size_t m, const float* init, float* y) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) return combine_avx2(coef, kd, w, ldw, m, init, y);
#endif
    encoder_portable::combine(coef, kd, w, ldw, m, init, y);
}

// ---------------------------------------------------------------------------
// Forward pass
// ---------------------------------------------------------------------------

namespace {

// LN(x): (x - mean) / sqrt(variance + 1e-8) * gain + shift, the variance
// divided by f (not f - 1); both sums in ascending order.
void layer_norm(const float* x, std::size_t f, const float* gain, const float* shift, float* y) {
    // Example with f = 2, x = {1, 3}: mean is 2 and variance is 1, so r is about 1 and y is {-1,
    // 1} * gain + shift.
    const float nf = static_cast<float>(f);
    float sum = 0.0f;
    for (std::size_t k = 0; k < f; ++k) sum = sum + x[k];
    const float mean = sum / nf;
    float sq = 0.0f;
    for (std::size_t k = 0; k < f; ++k) {
        const float d = x[k] - mean;
        sq = sq + d * d;
    }
    const float var = sq / nf;
    const float r = 1.0f / std::sqrt(var + 1e-8f);
    for (std::size_t k = 0; k < f; ++k) y[k] = (x[k] - mean) * r * gain[k] + shift[k];
}

// Row softmax in place: the largest entry (NaN ignored) is subtracted before
// the exponentials; rows whose sum is not positive stay unnormalised.
void softmax_row(float* s, std::size_t n) {
    // m starts at -inf, and any comparison with NaN is false, so a NaN entry never becomes the
    // maximum. A masked -inf entry becomes exp(-inf) = 0, a weight of exactly zero.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j)
        if (s[j] > m) m = s[j];
    float z = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        s[j] = std::exp(s[j] - m);
        z = z + s[j];
    }
    if (z > 0.0f)
        for (std::size_t j = 0; j < n; ++j) s[j] = s[j] / z;
}

// grow never shrinks, so each scratch vector keeps its largest size across windows. Resizing may
// move the data, which is why callers take the pointer only after growing.
template <class T>
T* grow(Vec<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

}  // namespace

std::span<const float> encoder_forward(const SeqEncoderParams& p,
                                       std::span<const std::uint64_t> tokens, Attention attention,
                                       std::span<const std::size_t> time_rows,
                                       EncoderScratch& sc, std::span<const std::uint8_t> wanted) {
    const std::size_t n = tokens.size();
    const std::size_t f = p.factors;
    // The window must fit the positional table, which has max_seq rows, and it must hold at least
    // one token.
    LODVEN_ENSURE(n >= 1 && n <= p.max_seq, "encoder window is empty or longer than max_seq");
    LODVEN_ENSURE(time_rows.empty() || time_rows.size() == n, "one time row per input expected");
    LODVEN_ENSURE(wanted.empty() || wanted.size() == n, "one output flag per input expected");
    // With f = 0 every row is empty, so the pass returns before touching any table.
    if (f == 0) return {};
    const std::size_t nf = n * f;

    // Input rows: item row plus positional row (counted from the end), then
    // the time row.
    float* x = grow(sc.x, nf);
    // Position rows count from the newest token. With n = 3, tokens 0, 1, 2 take pos rows 2, 1, 0,
    // so the last token always gets row 0.
    for (std::size_t i = 0; i < n; ++i) {
        const float* item = p.item_table.data() + row_start(tokens[i], p.item_rows, f);
        const float* pos = p.pos_table.data() + row_start(n - 1 - i, p.max_seq, f);
        float* xi = x + i * f;
        // The item, positional and time tables may be written concurrently by other training
        // tasks, hence the relaxed loads. The layer weights are only read.
        for (std::size_t c = 0; c < f; ++c) xi[c] = relaxed_load(item[c]) + relaxed_load(pos[c]);
        if (!time_rows.empty()) {
            LODVEN_ENSURE(p.time_table.has_value(), "time rows given without a time table");
            const float* t = p.time_table->data() + row_start(time_rows[i], p.time_rows, f);
            for (std::size_t c = 0; c < f; ++c) xi[c] = xi[c] + relaxed_load(t[c]);
        }
    }
    // With no layers the summed input rows are the output.
    if (p.layers.empty()) return {x, nf};

    // This is the attention scale f^-0.5; for example, f = 64 gives 0.125.
    const float scale = std::pow(static_cast<float>(f), -0.5f);
    const float neg_inf = -std::numeric_limits<float>::infinity();
    float* out = grow(sc.out, nf);
    // The feed-forward width is read from the first layer's w1 (4f as initialised). The check
    // below requires every layer to match it.
    const std::size_t hidden = p.layers.front().w1.size() / f;

    for (std::size_t li = 0; li < p.layers.size(); ++li) {
        const TransformerBlock& L = p.layers[li];
        LODVEN_ENSURE(L.w1.size() == hidden * f && L.w2.size() == hidden * f,
                      "feed-forward width differs between layers");
        // Query rows: every row, except in the last layer when only some
        // outputs are wanted (keys and values always cover the window).
        auto& rows = sc.query_rows;
        rows.clear();
        const bool last = li + 1 == p.layers.size();
        for (std::size_t i = 0; i < n; ++i)
            if (!last || wanted.empty() || wanted[i]) rows.push_back(i);
        const std::size_t nq = rows.size();
        // When no row is wanted, the last layer is skipped and the returned rows are the previous
        // layer's output, which the contract leaves unspecified.
        if (nq == 0) break;
        const float* xq = x;
        // Wanted rows are gathered into one compact block, so the query projection runs over nq
        // rows only.
        if (nq != n) {
            float* g = grow(sc.xq, nq * f);
            for (std::size_t r = 0; r < nq; ++r) std::copy_n(x + rows[r] * f, f, g + r * f);
            xq = g;
        }

        float* q = grow(sc.q, nq * f);
        float* k = grow(sc.k, nf);
        float* v = grow(sc.v, nf);
        encoder_project(xq, nq, f, f, L.wq.data(), f, f, nullptr, q, f);
        // Keys and values always cover the whole window, because every query may attend to any
        // earlier or later position.
        encoder_project(x, n, f, f, L.wk.data(), f, f, nullptr, k, f);
        encoder_project(x, n, f, f, L.wv.data(), f, f, nullptr, v, f);

        // S = (Q K^T) * f^-0.5 through K^T, so each score is one ascending chain.
        float* kt = grow(sc.kt, nf);
        // K is transposed into kt (f by n), so each score q·k_j runs through encoder_project as
        // one chain in ascending c.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t c = 0; c < f; ++c) kt[c * n + j] = k[j * f + c];
        float* s = grow(sc.s, nq * n);
        encoder_project(q, nq, f, f, kt, n, n, nullptr, s, n);

        float* h1 = grow(sc.h1, nq * f);
        float* a = grow(sc.a, f);
        // r indexes the compacted query rows, and i is the window position. i drives both the
        // causal mask and the residual row.
        for (std::size_t r = 0; r < nq; ++r) {
            const std::size_t i = rows[r];
            float* si = s + r * n;
            for (std::size_t j = 0; j < n; ++j)
                si[j] = (attention == Attention::Causal && j > i) ? neg_inf : si[j] * scale;
            softmax_row(si, n);
            // The attention output is the weights times V. Masked weights are exactly 0, so
            // combine skips them.
            encoder_combine(si, n, v, f, f, nullptr, a);
            const float* xi = x + i * f;
            // The residual adds the layer's input row i before the first layer norm.
            for (std::size_t c = 0; c < f; ++c) a[c] = xi[c] + a[c];
            layer_norm(a, f, L.ln1_gamma.data(), L.ln1_beta.data(), h1 + r * f);
        }

        // Feed-forward: u = relu(b1 + H1 W1), then H2 = LN(H1 + b2 + u W2).
        float* u = grow(sc.u, nq * hidden);
        // u starts at b1 and gains h1 W1. !(u > 0) zeroes negatives and NaN alike.
        encoder_project(h1, nq, f, f, L.w1.data(), hidden, hidden, L.b1.data(), u, hidden);
        for (std::size_t t = 0; t < nq * hidden; ++t)
            if (!(u[t] > 0.0f)) u[t] = 0.0f;
        for (std::size_t r = 0; r < nq; ++r) {
            // Zero activations add nothing to a chain that started at b2 (the
            // weights are finite), so skipping them leaves every bit in place.
            encoder_combine(u + r * hidden, hidden, L.w2.data(), f, f, L.b2.data(), a);
            // The second residual adds the post-attention row h1, not the layer input.
            const float* hr = h1 + r * f;
            for (std::size_t c = 0; c < f; ++c) a[c] = hr[c] + a[c];
            // Results land at the original position rows[r], so rows not computed in the last
            // layer keep whatever the buffer held.
            layer_norm(a, f, L.ln2_gamma.data(), L.ln2_beta.data(), out + rows[r] * f);
        }
        // The swap makes this layer's output the next layer's input. The swap exchanges buffers,
        // so the raw pointers are refetched.
        std::swap(sc.x, sc.out);
        x = sc.x.data();
        out = sc.out.data();
    }
    // The span points into sc.x and stays valid only until the next pass that uses this scratch.
    return {x, nf};
}

}  // namespace lodven
