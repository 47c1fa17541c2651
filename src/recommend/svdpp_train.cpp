// SVD++ training: users with ratings shuffled each epoch and trained one at
// a time per task, the implicit sum z kept up to date with every y update.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>

#include "csr.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "sgd.hpp"
#include "svd.hpp"
#include "svd_detail.hpp"
#include "writer.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven {

namespace {

// N(u) for every user, copied once: the item ids of row u are
// items[off[u] .. off[u+1]) in stored order (duplicates kept), and their
// ratings, once training needs them, ratings[off[u] .. off[u+1]).
struct UserLists {
    Vec<std::uint64_t> off;    // n_users + 1
    Vec<std::uint64_t> first;  // position of row u's first entry in the input arrays
    Vec<std::uint32_t> items;
    Vec<float> ratings;
    Vec<float> norm;           // 1 / sqrt(|N(u)|), or 0 for an empty row
    // For entry t of a row: the rank, among the row's distinct items in order
    // of first appearance, of items[t]; so an item listed twice in a row has
    // one slot, and a row without repeats has slot t at entry t.
    Vec<std::uint32_t> slot;
    std::size_t longest = 0;   // the largest |N(u)|
};

UserLists build_lists(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                      std::size_t n_users, std::size_t n_items) {
    UserLists L;
    if (n_users >= indptr.size()) fail_index(indptr.size(), indptr.size());
    L.off = make_vec<std::uint64_t>(checked_add(n_users, 1));
    L.first = make_vec<std::uint64_t>(n_users);
    L.norm = make_vec<float>(n_users);
    // The caller's arrays, read in place with the interpreter lock released:
    // each id is read once, checked and copied.
    const InteractionIds rows{indptr, indices};
    for (std::size_t u = 0; u < n_users; ++u) {
        const CsrRow row = rows.row(u);
        for (std::size_t p = row.begin; p < row.end; ++p) {
            const std::int32_t id = load_once(indices.data() + p);
            if (csr_id(id) >= n_items) [[unlikely]]
                invalid_id(p, id, n_items, "item", "n_items");
            L.items.push_back(static_cast<std::uint32_t>(id));
        }
        L.first[u] = row.begin;
        L.off[u + 1] = L.items.size();
        const std::uint64_t n = row.size();
        L.longest = std::max<std::size_t>(L.longest, n);
        L.norm[u] = n == 0 ? 0.0f : 1.0f / std::sqrt(static_cast<float>(n));
    }
    return L;
}

// The ratings of every listed position (a position past len(data) is an
// internal failure) and the slots of every entry.
void load_ratings(UserLists& L, std::span<const float> data, std::size_t n_items) {
    L.ratings = make_vec<float>(L.items.size());
    L.slot = make_vec<std::uint32_t>(L.items.size());
    const std::size_t n_users = L.first.size();
    // owner[i] = 1 + the last user whose row listed item i, slot_of[i] its slot.
    Vec<std::uint64_t> owner = make_vec<std::uint64_t>(n_items);
    Vec<std::uint32_t> slot_of = make_vec<std::uint32_t>(n_items);
    for (std::size_t u = 0; u < n_users; ++u) {
        const std::uint64_t n = L.off[u + 1] - L.off[u];
        std::uint32_t distinct = 0;
        for (std::uint64_t t = 0; t < n; ++t) {
            const std::uint64_t p = L.first[u] + t;
            check_index(p, data.size());
            L.ratings[L.off[u] + t] = data[p];
            const std::uint32_t i = L.items[L.off[u] + t];
            if (owner[i] != u + 1) {
                owner[i] = u + 1;
                slot_of[i] = distinct++;
            }
            L.slot[L.off[u] + t] = slot_of[i];
        }
    }
}

struct Params {
    float* uf;
    float* itf;
    float* yf;
    float* ub;
    float* ib;
    std::size_t k;
    float mu, lr, reg, lr_reg;
};

// Rows of the task's private blocks are padded to whole 8-float vectors.
inline std::size_t padded(std::size_t k) { return (k + 7) / 8 * 8; }

// Private scratch of one task: z, p_u + z and q_i (padded rows, the padding
// 0), and the copies of the y rows of the user being trained, one padded row
// per distinct item.
// A user whose copies would take more than kPrivateFloats (1 MiB, so the
// block stays in a core's L2) works on the shared rows directly: its steps
// cost |N(u)|^2 k, far more than the traffic the copies would save.
inline constexpr std::size_t kPrivateFloats = std::size_t{1} << 18;

struct Scratch {
    AlignedVec<float> buf;
    AlignedVec<float> ys;
    float *z, *t, *q;
    Scratch(std::size_t k, std::size_t longest)
        : buf(checked_mul(3, padded(k))),
          ys(std::min(checked_mul(longest, padded(k)), kPrivateFloats)) {
        const std::size_t kp = padded(k);
        z = buf.data();
        t = z + kp;
        q = t + kp;
    }
};

// z = norm * sum_{j in items} y_j, the rows added in list order, then scaled.
template <class Rows>
void implicit_sum(const std::uint32_t* items, std::size_t n, const float* yf, std::size_t k,
                  float norm, float* __restrict__ z) {
    std::fill(z, z + k, 0.0f);
    for (std::size_t t = 0; t < n; ++t) {
        const float* y = yf + std::size_t{items[t]} * k;
        for (std::size_t f = 0; f < k; ++f) z[f] = z[f] + Rows::load(y[f]);
    }
    for (std::size_t f = 0; f < k; ++f) z[f] = z[f] * norm;
}

// dot(p_u + z, q) by the portable kernel, whatever the CPU: a one-thread run
// gives the same bits on every machine.
inline float user_dot(const float* z, const float* p, const float* q, float* t, std::size_t k) {
    for (std::size_t f = 0; f < k; ++f) t[f] = z[f] + p[f];
    return dot_f32_portable(t, k, q);
}

// The implicit-factor move of one rating over B * 8 columns from `col` of
// the private y rows: for every entry s in list order, d = qc - lr_reg * y,
// y += d, z += d * norm. z and qc = q_i * c stay in registers across the
// entries (each z column is one chain of additions in entry order).
template <std::size_t B>
inline void y_sweep_cols(const std::uint32_t* __restrict__ slots, std::size_t n,
                         float* __restrict__ ys, std::size_t kp, std::size_t col,
                         const float* __restrict__ qc_in, float* __restrict__ z_io,
                         float lr_reg, float norm) {
    constexpr std::size_t W = B * 8;
    float zz[W], qc[W];
    for (std::size_t l = 0; l < W; ++l) zz[l] = z_io[col + l], qc[l] = qc_in[col + l];
    for (std::size_t s = 0; s < n; ++s) {
        float* row = ys + std::size_t{slots[s]} * kp + col;
        for (std::size_t l = 0; l < W; ++l) {
            const float y = row[l];
            const float d = qc[l] - lr_reg * y;
            row[l] = y + d;
            zz[l] = d * norm + zz[l];
        }
    }
    for (std::size_t l = 0; l < W; ++l) z_io[col + l] = zz[l];
}

inline void y_sweep(const std::uint32_t* slots, std::size_t n, float* ys, std::size_t kp,
                    const float* qc, float* z, float lr_reg, float norm) {
    std::size_t col = 0;
    for (; col + 32 <= kp; col += 32) y_sweep_cols<4>(slots, n, ys, kp, col, qc, z, lr_reg, norm);
    switch ((kp - col) / 8) {
        case 3: y_sweep_cols<3>(slots, n, ys, kp, col, qc, z, lr_reg, norm); break;
        case 2: y_sweep_cols<2>(slots, n, ys, kp, col, qc, z, lr_reg, norm); break;
        case 1: y_sweep_cols<1>(slots, n, ys, kp, col, qc, z, lr_reg, norm); break;
        default: break;
    }
}

// The step of one rating (item i, rating r) up to the implicit rows: the
// prediction from z, p_u and q_i, then b_u, b_i, p_u and q_i moved. The new
// q_i is left in sc.q and stored; returns lr * error for the y sweep.
template <class Rows>
float rating_step(std::size_t i, float r, const Params& pr, Scratch& sc, const float* z, float* P, float& bu) {
    const std::size_t k = pr.k;
    float* Q = sc.q;
    float* qi = pr.itf + i * k;
    Rows::load_row(qi, k, Q);
    const float dot = user_dot(z, P, Q, sc.t, k);
    const float bi = Rows::load(pr.ib[i]);
    const float e = r - (((pr.mu + bu) + bi) + dot);
    const float g = pr.lr * e;
    bu = (e - pr.reg * bu) * pr.lr + bu;
    Rows::store(pr.ib[i], (e - pr.reg * bi) * pr.lr + bi);
    for (std::size_t f = 0; f < k; ++f) {
        const float s = z[f], pv = P[f], q = Q[f];
        Q[f] = ((s + pv) * g + q) - pr.lr_reg * q;
        P[f] = (q * g + pv) - pv * pr.lr_reg;
    }
    Rows::store_row(qi, k, Q);
    return g;
}

// train_user for a user too long for the private block: the same steps on
// the shared y rows.
template <class Rows>
void train_user_shared(std::size_t u, const UserLists& L, const Params& pr, Scratch& sc) {
    const std::size_t k = pr.k;
    const std::uint32_t* items = L.items.data() + L.off[u];
    const float* ratings = L.ratings.data() + L.off[u];
    const std::size_t n = static_cast<std::size_t>(L.off[u + 1] - L.off[u]);
    const float norm = L.norm[u];
    float* z = sc.z;
    float* Q = sc.q;
    implicit_sum<Rows>(items, n, pr.yf, k, norm, z);
    float* P = pr.uf + u * k;
    float bu = pr.ub[u];
    for (std::size_t t = 0; t < n; ++t) {
        const float g = rating_step<Rows>(items[t], ratings[t], pr, sc, z, P, bu);
        const float c = g * norm;
        for (std::size_t s = 0; s < n; ++s) {
            float* yj = pr.yf + std::size_t{items[s]} * k;
            for (std::size_t f = 0; f < k; ++f) {
                const float y = Rows::load(yj[f]);
                const float d = Q[f] * c - pr.lr_reg * y;
                Rows::store(yj[f], y + d);
                z[f] = d * norm + z[f];
            }
        }
    }
    pr.ub[u] = bu;
}

// One user's ratings in stored order. The y rows of N(u) are copied into the
// task's private block when the user starts and stored back when it ends: a
// user moves each of them once per rating, so working on shared rows would
// write every popular item's row |N(u)| times per user while other threads
// read and write it too. For the shared rows this is one admissible order of
// the relaxed accesses (the user's intermediate values are overwritten
// before anyone reads them); with one thread it is the same sequence of
// values.
template <class Rows>
void train_user(std::size_t u, const UserLists& L, const Params& pr, Scratch& sc) {
    const std::size_t k = pr.k, kp = padded(k);
    const std::uint32_t* items = L.items.data() + L.off[u];
    const std::uint32_t* slots = L.slot.data() + L.off[u];
    const float* ratings = L.ratings.data() + L.off[u];
    const std::size_t n = static_cast<std::size_t>(L.off[u + 1] - L.off[u]);
    const float norm = L.norm[u];
    float* z = sc.z;
    float* Q = sc.q;
    float* qc = sc.t;  // q_i * c for the y sweep (the dot's sum is done with sc.t by then)
    float* ys = sc.ys.data();
    if (n * kp > sc.ys.size()) return train_user_shared<Rows>(u, L, pr, sc);
    std::uint32_t distinct = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (slots[s] != distinct) continue;  // a repeat: the row is in already
        float* row = ys + std::size_t{distinct++} * kp;
        Rows::load_row(pr.yf + std::size_t{items[s]} * k, k, row);
        std::fill(row + k, row + kp, 0.0f);
    }
    // z in list order from the copies, as from the shared rows.
    std::fill(z, z + kp, 0.0f);
    for (std::size_t s = 0; s < n; ++s) {
        const float* y = ys + std::size_t{slots[s]} * kp;
        for (std::size_t f = 0; f < kp; ++f) z[f] = z[f] + y[f];
    }
    for (std::size_t f = 0; f < kp; ++f) z[f] = z[f] * norm;
    // p_u and b_u belong to this task alone (each user is trained once per
    // epoch); the item-side rows are shared.
    float* P = pr.uf + u * k;
    float bu = pr.ub[u];
    for (std::size_t t = 0; t < n; ++t) {
        const float g = rating_step<Rows>(items[t], ratings[t], pr, sc, z, P, bu);
        // Every y_j of N(u) moves with the new q_i; z follows each move.
        const float c = g * norm;
        for (std::size_t f = 0; f < kp; ++f) qc[f] = Q[f] * c;
        y_sweep(slots, n, ys, kp, qc, z, pr.lr_reg, norm);
    }
    distinct = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (slots[s] != distinct) continue;
        Rows::store_row(pr.yf + std::size_t{items[s]} * k, k, ys + std::size_t{distinct++} * kp);
    }
    pr.ub[u] = bu;
}

#ifdef LODVEN_AVX2

// train_user<OwnRows> (one thread) with the user's rows in registers: p_u, z
// and q_i c stay in V vector registers across all the user's ratings, and
// the step of one rating runs from register to register. Between two
// ratings the work is one dependent chain (the sweep's last z, the dot
// product, the error, the new q_i, q_i c, the next sweep), so every
// store and reload of a scratch row on it was latency the core could not
// hide. Same operations in the same order, element by element, as
// train_user: the same bits. Rows of k = 8 (V - 1) + 1 .. 8 V values; the
// shared rows are read and written through a mask of their k values, the
// padding lanes of the private block stay out of every sum.
// Block v of a shared row of k values: whole, or through the mask of the k
// mod 8 values of the last block (the lanes past the row are neither read
// nor written).
struct RowMask {
    std::size_t full;  // whole blocks
    __m256i tail;
    LODVEN_AVX2 __m256 load(const float* row, std::size_t v) const {
        return v < full ? _mm256_loadu_ps(row + 8 * v) : _mm256_maskload_ps(row + 8 * v, tail);
    }
    LODVEN_AVX2 void store(float* row, std::size_t v, __m256 x) const {
        if (v < full)
            _mm256_storeu_ps(row + 8 * v, x);
        else
            _mm256_maskstore_ps(row + 8 * v, tail, x);
    }
};

// RowMask for rows that several tasks share, of k = 8 full + 4 rem values
// (rem 0 or 4) starting on 16-byte boundaries: every block is moved by
// aligned 16-byte vector accesses (shared_load8: each float whole), a last
// block of four by one of them, its upper lanes zero. tail is unused.
struct SharedRowMask {
    std::size_t full;
    __m256i tail;
    LODVEN_AVX2 __m256 load(const float* row, std::size_t v) const {
        return v < full ? shared_load8(row + 8 * v)
                        : _mm256_zextps128_ps256(shared_load4(row + 8 * v));
    }
    LODVEN_AVX2 void store(float* row, std::size_t v, __m256 x) const {
        if (v < full)
            shared_store8(row + 8 * v, x);
        else
            shared_store4(row + 8 * v, _mm256_castps256_ps128(x));
    }
};

// Item biases: plain, or relaxed while tasks share them.
template <class Mask>
inline float load_bias(const float& b) {
    if constexpr (std::is_same_v<Mask, SharedRowMask>) return relaxed_load(b);
    return b;
}
template <class Mask>
inline void store_bias(float& b, float v) {
    if constexpr (std::is_same_v<Mask, SharedRowMask>)
        relaxed_store(b, v);
    else
        b = v;
}

// One rating's step from registers, shared by both register forms: the dot
// product of T = p_u + z and q_i as dot_f32_portable sums it (lanes 0-3 its
// A sums, 4-7 its B sums; the rem values of block mask.full, when rem > 0,
// one by one into A0), the error, both biases, the new p_u in P and the new
// q_i stored through the mask; QC gets q_i c for the sweep.
template <std::size_t N, class Mask>
LODVEN_AVX2 __attribute__((always_inline)) inline void rating_step_avx2(
    std::size_t i, float r, const Params& pr, const Mask& mask, std::size_t rem, float norm,
    __m256 vlr_reg, const __m256 (&Z)[N], __m256 (&P)[N], __m256 (&QC)[N], float& bu) {
    float* qi = pr.itf + i * pr.k;
    __m256 Q[N], T[N];
    for (std::size_t v = 0; v < N; ++v) {
        Q[v] = mask.load(qi, v);
        T[v] = _mm256_add_ps(Z[v], P[v]);
    }
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t v = 0; v < N; ++v)
        if (v < mask.full) acc = _mm256_add_ps(acc, _mm256_mul_ps(T[v], Q[v]));
    alignas(32) float a[8], last[8];
    _mm256_store_ps(a, acc);
    float head = a[0];
    if (rem != 0) {
        _mm256_store_ps(last, _mm256_mul_ps(T[mask.full], Q[mask.full]));
        for (std::size_t l = 0; l < rem; ++l) head = head + last[l];
    }
    const float dot = (((a[4] + a[5]) + a[6]) + a[7]) + (((head + a[1]) + a[2]) + a[3]);
    const float bi = load_bias<Mask>(pr.ib[i]);
    const float e = r - (((pr.mu + bu) + bi) + dot);
    const float g = pr.lr * e;
    bu = (e - pr.reg * bu) * pr.lr + bu;
    store_bias<Mask>(pr.ib[i], (e - pr.reg * bi) * pr.lr + bi);
    const __m256 vg = _mm256_set1_ps(g), vc = _mm256_set1_ps(g * norm);
    for (std::size_t v = 0; v < N; ++v) {
        const __m256 q = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(T[v], vg), Q[v]),
                                       _mm256_mul_ps(vlr_reg, Q[v]));
        P[v] = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(Q[v], vg), P[v]),
                             _mm256_mul_ps(P[v], vlr_reg));
        mask.store(qi, v, q);
        QC[v] = _mm256_mul_ps(q, vc);
    }
}

// With SharedRowMask (Mask), the form for several tasks: item rows, item
// biases and y rows moved as whole floats while other tasks move them too.
template <std::size_t V, class Mask = RowMask>
LODVEN_AVX2 void train_user_avx2(std::size_t u, const UserLists& L, const Params& pr,
                                 Scratch& sc) {
    constexpr std::size_t kp = 8 * V;
    const std::size_t k = pr.k;
    const std::size_t full = k / 8, rem = k % 8;  // whole blocks; values in the last
    const std::uint32_t* items = L.items.data() + L.off[u];
    const std::uint32_t* slots = L.slot.data() + L.off[u];
    const float* ratings = L.ratings.data() + L.off[u];
    const std::size_t n = static_cast<std::size_t>(L.off[u + 1] - L.off[u]);
    float* ys = sc.ys.data();
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(rem == 0 ? 8 : rem)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const Mask mask{full, tail};
    std::uint32_t distinct = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (slots[s] != distinct) continue;  // a repeat: the row is in already
        float* row = ys + std::size_t{distinct++} * kp;
        const float* y = pr.yf + std::size_t{items[s]} * k;
        for (std::size_t v = 0; v < V; ++v) _mm256_store_ps(row + 8 * v, mask.load(y, v));
    }
    const float norm = L.norm[u];
    const __m256 vnorm = _mm256_set1_ps(norm), vlr_reg = _mm256_set1_ps(pr.lr_reg);
    __m256 Z[V], P[V], QC[V];
    for (std::size_t v = 0; v < V; ++v) Z[v] = _mm256_setzero_ps();
    for (std::size_t s = 0; s < n; ++s) {
        const float* row = ys + std::size_t{slots[s]} * kp;
        for (std::size_t v = 0; v < V; ++v) Z[v] = _mm256_add_ps(Z[v], _mm256_load_ps(row + 8 * v));
    }
    for (std::size_t v = 0; v < V; ++v) Z[v] = _mm256_mul_ps(Z[v], vnorm);
    float* pu = pr.uf + u * k;
    for (std::size_t v = 0; v < V; ++v) P[v] = mask.load(pu, v);
    float bu = pr.ub[u];
    for (std::size_t t = 0; t < n; ++t) {
        rating_step_avx2<V, Mask>(items[t], ratings[t], pr, mask, rem, norm, vlr_reg, Z, P, QC,
                                  bu);
        // Every y_j of N(u) moves with the new q_i; z follows each move.
        for (std::size_t s = 0; s < n; ++s) {
            float* row = ys + std::size_t{slots[s]} * kp;
            for (std::size_t v = 0; v < V; ++v) {
                const __m256 y = _mm256_load_ps(row + 8 * v);
                const __m256 d = _mm256_sub_ps(QC[v], _mm256_mul_ps(vlr_reg, y));
                _mm256_store_ps(row + 8 * v, _mm256_add_ps(y, d));
                Z[v] = _mm256_add_ps(_mm256_mul_ps(d, vnorm), Z[v]);
            }
        }
    }
    for (std::size_t v = 0; v < V; ++v) mask.store(pu, v, P[v]);
    pr.ub[u] = bu;
    distinct = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (slots[s] != distinct) continue;
        const float* row = ys + std::size_t{distinct++} * kp;
        float* y = pr.yf + std::size_t{items[s]} * k;
        for (std::size_t v = 0; v < V; ++v) mask.store(y, v, _mm256_load_ps(row + 8 * v));
    }
}

// train_user_avx2 for rows whose last block holds 1 to 4 values (k = 8 F +
// 1 .. 8 F + 4; 20 factors is 8 * 2 + 4), for a user who lists no item
// twice. The private block holds the rows in pairs, entries 2j and 2j+1 in
// 2F + 1 vectors: the F whole blocks of each, then their two short blocks
// side by side in one vector. The sweep then moves both short blocks with
// one vector operation each, where one padded row per entry spent a whole
// vector (half of it padding) on each; z's short block takes the two
// entries' terms one after the other, as before. 13 vector operations per
// entry instead of 15 for 20 factors, and 80 bytes of block instead of 96.
template <std::size_t F>
LODVEN_AVX2 void train_user_avx2_pairs(std::size_t u, const UserLists& L, const Params& pr,
                                       Scratch& sc) {
    constexpr std::size_t PS = (2 * F + 1) * 8;  // floats per pair of entries
    constexpr std::size_t TO = 2 * F * 8;        // the short blocks' offset in a pair
    const std::size_t k = pr.k;
    const std::size_t rem = k % 8;
    const std::uint32_t* items = L.items.data() + L.off[u];
    const float* ratings = L.ratings.data() + L.off[u];
    const std::size_t n = static_cast<std::size_t>(L.off[u + 1] - L.off[u]);
    float* ys = sc.ys.data();
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(rem)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m128i tail4 = _mm256_castsi256_si128(tail);
    const RowMask mask{F, tail};
    // Entry s: pair s / 2, whole block v at (s % 2) F + v, short block at
    // TO + 4 (s % 2).
    auto block = [ys](std::size_t s) { return ys + (s / 2) * PS + (s % 2) * F * 8; };
    auto short_block = [ys](std::size_t s) { return ys + (s / 2) * PS + TO + (s % 2) * 4; };
    for (std::size_t s = 0; s < n; ++s) {
        const float* y = pr.yf + std::size_t{items[s]} * k;
        float* b = block(s);
        for (std::size_t v = 0; v < F; ++v) _mm256_store_ps(b + 8 * v, _mm256_loadu_ps(y + 8 * v));
        _mm_store_ps(short_block(s), _mm_maskload_ps(y + 8 * F, tail4));
    }
    const float norm = L.norm[u];
    const __m256 vnorm = _mm256_set1_ps(norm), vlr_reg = _mm256_set1_ps(pr.lr_reg);
    const __m128 vnorm4 = _mm256_castps256_ps128(vnorm), vlr_reg4 = _mm256_castps256_ps128(vlr_reg);
    __m256 Z[F + 1], P[F + 1], QC[F + 1];
    __m128 Zt = _mm_setzero_ps();
    for (std::size_t v = 0; v < F; ++v) Z[v] = _mm256_setzero_ps();
    for (std::size_t s = 0; s < n; ++s) {
        const float* b = block(s);
        for (std::size_t v = 0; v < F; ++v) Z[v] = _mm256_add_ps(Z[v], _mm256_load_ps(b + 8 * v));
        Zt = _mm_add_ps(Zt, _mm_load_ps(short_block(s)));
    }
    for (std::size_t v = 0; v < F; ++v) Z[v] = _mm256_mul_ps(Z[v], vnorm);
    Zt = _mm_mul_ps(Zt, vnorm4);
    float* pu = pr.uf + u * k;
    for (std::size_t v = 0; v <= F; ++v) P[v] = mask.load(pu, v);
    float bu = pr.ub[u];
    for (std::size_t t = 0; t < n; ++t) {
        Z[F] = _mm256_zextps128_ps256(Zt);
        rating_step_avx2<F + 1, RowMask>(items[t], ratings[t], pr, mask, rem, norm, vlr_reg, Z, P,
                                         QC, bu);
        // The short block's q_i c in both halves, for the two entries of a pair.
        const __m256 qc2 = _mm256_permute2f128_ps(QC[F], QC[F], 0x00);
        const __m128 qc1 = _mm256_castps256_ps128(QC[F]);
        for (std::size_t j = 0; j < n / 2; ++j) {
            float* b = ys + j * PS;
            for (std::size_t h = 0; h < 2; ++h) {
                for (std::size_t v = 0; v < F; ++v) {
                    float* row = b + (h * F + v) * 8;
                    const __m256 y = _mm256_load_ps(row);
                    const __m256 d = _mm256_sub_ps(QC[v], _mm256_mul_ps(vlr_reg, y));
                    _mm256_store_ps(row, _mm256_add_ps(y, d));
                    Z[v] = _mm256_add_ps(_mm256_mul_ps(d, vnorm), Z[v]);
                }
            }
            const __m256 y = _mm256_load_ps(b + TO);
            const __m256 d = _mm256_sub_ps(qc2, _mm256_mul_ps(vlr_reg, y));
            _mm256_store_ps(b + TO, _mm256_add_ps(y, d));
            const __m256 m = _mm256_mul_ps(d, vnorm);
            Zt = _mm_add_ps(_mm256_castps256_ps128(m), Zt);
            Zt = _mm_add_ps(_mm256_extractf128_ps(m, 1), Zt);
        }
        if (n % 2 != 0) {  // the last entry, alone in its pair
            float* b = block(n - 1);
            for (std::size_t v = 0; v < F; ++v) {
                const __m256 y = _mm256_load_ps(b + 8 * v);
                const __m256 d = _mm256_sub_ps(QC[v], _mm256_mul_ps(vlr_reg, y));
                _mm256_store_ps(b + 8 * v, _mm256_add_ps(y, d));
                Z[v] = _mm256_add_ps(_mm256_mul_ps(d, vnorm), Z[v]);
            }
            float* sb = short_block(n - 1);
            const __m128 y = _mm_load_ps(sb);
            const __m128 d = _mm_sub_ps(qc1, _mm_mul_ps(vlr_reg4, y));
            _mm_store_ps(sb, _mm_add_ps(y, d));
            Zt = _mm_add_ps(_mm_mul_ps(d, vnorm4), Zt);
        }
    }
    for (std::size_t v = 0; v <= F; ++v) mask.store(pu, v, P[v]);
    pr.ub[u] = bu;
    for (std::size_t s = 0; s < n; ++s) {
        float* y = pr.yf + std::size_t{items[s]} * k;
        const float* b = block(s);
        for (std::size_t v = 0; v < F; ++v) _mm256_storeu_ps(y + 8 * v, _mm256_load_ps(b + 8 * v));
        _mm_maskstore_ps(y + 8 * F, tail4, _mm_load_ps(short_block(s)));
    }
}

#endif

// One epoch's users in order on one thread: the register form above for
// rows of up to 32 values on a CPU with AVX2, train_user otherwise.
void train_users_one_thread(std::span<const std::size_t> users, const UserLists& L,
                            const Params& pr, Scratch& sc) {
#ifdef LODVEN_AVX2
    using Wide = void (*)(std::size_t, const UserLists&, const Params&, Scratch&);
    Wide wide = nullptr;
    if (has_avx2_fma()) {
        switch (padded(pr.k) / 8) {
            case 1: wide = train_user_avx2<1>; break;
            case 2: wide = train_user_avx2<2>; break;
            case 3: wide = train_user_avx2<3>; break;
            case 4: wide = train_user_avx2<4>; break;
            default: break;
        }
    }
    // Users who list no item twice, when the last block holds 1 to 4 values.
    Wide pairs = nullptr;
    if (wide != nullptr && pr.k % 8 != 0 && pr.k % 8 <= 4) {
        switch (pr.k / 8) {
            case 0: pairs = train_user_avx2_pairs<0>; break;
            case 1: pairs = train_user_avx2_pairs<1>; break;
            case 2: pairs = train_user_avx2_pairs<2>; break;
            case 3: pairs = train_user_avx2_pairs<3>; break;
            default: break;
        }
    }
    if (wide != nullptr) {
        const std::size_t kp = padded(pr.k);
        const std::size_t pair_floats = (pr.k / 8 * 2 + 1) * 8;
        for (std::size_t u : users) {
            const std::size_t n = static_cast<std::size_t>(L.off[u + 1] - L.off[u]);
            // Slots count the distinct items in order: no repeats leaves slot n - 1.
            const bool no_repeats = n != 0 && L.slot[L.off[u] + n - 1] == n - 1;
            if (pairs != nullptr && no_repeats && (n + 1) / 2 * pair_floats <= sc.ys.size())
                pairs(u, L, pr, sc);
            else if (n * kp > sc.ys.size())
                run_elementwise([&] { train_user_shared<OwnRows>(u, L, pr, sc); });
            else
                wide(u, L, pr, sc);
        }
        return;
    }
#endif
    run_elementwise([&] {
        for (std::size_t u : users) train_user<OwnRows>(u, L, pr, sc);
    });
}

// The model's RMSE over every rating, on the calling thread.
double rmse_pass(const UserLists& L, const Params& pr, std::size_t n_ratings, Scratch& sc) {
    const std::size_t k = pr.k;
    const std::size_t n_users = L.first.size();
    double sum = 0.0;
    for (std::size_t u = 0; u < n_users; ++u) {
        const std::uint32_t* items = L.items.data() + L.off[u];
        const float* ratings = L.ratings.data() + L.off[u];
        const std::size_t n = static_cast<std::size_t>(L.off[u + 1] - L.off[u]);
        implicit_sum<OwnRows>(items, n, pr.yf, k, L.norm[u], sc.z);
        const float* P = pr.uf + u * k;
        for (std::size_t t = 0; t < n; ++t) {
            const std::size_t i = items[t];
            const float dot = user_dot(sc.z, P, pr.itf + i * k, sc.t, k);
            const float e = ratings[t] - (((pr.mu + pr.ub[u]) + pr.ib[i]) + dot);
            sum += static_cast<double>(e) * static_cast<double>(e);
        }
    }
    return std::sqrt(sum / static_cast<double>(n_ratings));
}

}  // namespace

SvdppModel svdpp_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                       std::span<const float> data, const SvdSettings& s) {
    using clock = std::chrono::steady_clock;
    const std::size_t N = data.size();
    const std::size_t k = s.factors;
    {
        // Factors and biases of both sides, the implicit factors, and the
        // per-user (offsets, first entry, norm) and per-item (owner, slot)
        // tables of the lists, before any is filled.
        const std::size_t values = checked_add(
            checked_mul(checked_add(s.n_users, s.n_items), checked_add(k, 1)), checked_mul(s.n_items, k));
        const std::size_t model = checked_mul(values, sizeof(float));
        const std::size_t lists =
            checked_add(checked_mul(checked_add(s.n_users, 1), 20), checked_mul(s.n_items, 12));
        ensure_memory_for(checked_add(model, lists));
    }
    SvdppModel m;
    svd_detail::start_model(m, s, data);
    m.y_factors = seeded_factors(s.n_items, k, kTableStream.seed_of(s.seed, 2));

    UserLists L = build_lists(indptr, indices, s.n_users, s.n_items);
    if (s.verbose)
        svd_detail::print_header(
            "  SVD++ (Koren 2008, Factorization Meets the Neighborhood)\n", s, N,
            m.global_mean);
    const auto t_start = clock::now();

    Vec<std::size_t> active;
    for (std::size_t u = 0; u < s.n_users; ++u)
        if (L.off[u + 1] > L.off[u]) active.push_back(u);

    const Params pr{m.user_factors.data(),
                    m.item_factors.data(),
                    m.y_factors.data(),
                    m.user_biases.data(),
                    m.item_biases.data(),
                    k,
                    m.global_mean,
                    s.learning_rate,
                    s.regularization,
                    s.learning_rate * s.regularization};
    if (s.iterations >= 1) load_ratings(L, data, s.n_items);
    const bool sequential = pool_threads() == 1;
    Scratch main_scratch(k, s.iterations >= 1 ? L.longest : 0);
    LeasePool<Scratch> scratch_pool(k, L.longest);
#ifdef LODVEN_AVX2
    // Several tasks: the register form on shared rows, for rows of 4, 8, .. 32
    // values whose matrices start on 16-byte boundaries (so does every row).
    using Wide = void (*)(std::size_t, const UserLists&, const Params&, Scratch&);
    Wide shared_wide = nullptr;
    const bool aligned16 = reinterpret_cast<std::uintptr_t>(pr.itf) % 16 == 0 &&
                           reinterpret_cast<std::uintptr_t>(pr.yf) % 16 == 0 &&
                           reinterpret_cast<std::uintptr_t>(pr.uf) % 16 == 0;
    if (!sequential && has_avx2_fma() && k % 4 == 0 && aligned16) {
        switch (padded(k) / 8) {
            case 1: shared_wide = train_user_avx2<1, SharedRowMask>; break;
            case 2: shared_wide = train_user_avx2<2, SharedRowMask>; break;
            case 3: shared_wide = train_user_avx2<3, SharedRowMask>; break;
            case 4: shared_wide = train_user_avx2<4, SharedRowMask>; break;
            default: break;
        }
    }
#endif
    for (std::size_t e = 0; e < s.iterations; ++e) {
        const auto t_epoch = clock::now();
        shuffle_epoch(std::span<std::size_t>(active), kShuffleStream.seed_of(s.seed, e));
        // Element-wise float32 steps: AVX2 code when the CPU has it, the
        // same bits either way.
        if (sequential) {
            // One thread: strictly the shuffled order, rows owned.
            train_users_one_thread(active, L, pr, main_scratch);
        } else {
            parallel_blocks(active.size(), 4, [&](std::size_t b, std::size_t end) {
                // A scratch block per running task, not per block of users
                // (a fresh one was allocated and cleared for every 4 users).
                LeasePool<Scratch>::Lease sc(scratch_pool);
#ifdef LODVEN_AVX2
                if (shared_wide != nullptr) {
                    const std::size_t kp = padded(k);
                    for (std::size_t a = b; a < end; ++a) {
                        const std::size_t u = active[a];
                        const std::size_t n = static_cast<std::size_t>(L.off[u + 1] - L.off[u]);
                        if (n * kp > sc->ys.size())
                            run_elementwise([&] { train_user_shared<SharedRows>(u, L, pr, *sc); });
                        else
                            shared_wide(u, L, pr, *sc);
                    }
                    return;
                }
#endif
                run_elementwise([&] {
                    for (std::size_t a = b; a < end; ++a)
                        train_user<SharedRows>(active[a], L, pr, *sc);
                });
            });
        }
        if (s.verbose) {
            const double rmse = rmse_pass(L, pr, N, main_scratch);
            svd_detail::print_row(e + 1, rmse, N, seconds_since(t_epoch));
        }
    }
    if (s.verbose) print_table_end(svd_detail::kRule, seconds_since(t_start));
    return m;
}

}  // namespace lodven
