// Biased-SGD SVD training. The ratings are laid out once as flat triples;
// each epoch's shuffled order is cut into one chunk per pool thread. When the
// chunks run one after another (one thread, or fewer than kConcurrentMin
// ratings), the triples themselves are shuffled in place and each chunk reads
// its ratings front to back. When they run at once on padded rows (AVX2,
// fewer than 128 factors), a list of the ratings' positions is shuffled
// instead and each chunk reads its ratings at random through it; at once
// without padded rows, the triples are shuffled in place as on one thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "sgd.hpp"
#include "svd.hpp"
#include "svd_detail.hpp"
#include "writer.hpp"

namespace lodven {

namespace {

// One rating. Off the padded path the epoch shuffle permutes these records
// themselves rather than a list of their positions (the same swaps on the
// same stream, so record k is always the rating at position k of the
// shuffled order): a chunk then reads its ratings front to back instead of
// at random.
struct Triple {
    std::uint32_t u;
    std::uint32_t i;
    float r;
};

// Below this many ratings an epoch's chunks run one after another.
constexpr std::size_t kConcurrentMin = std::size_t{1} << 19;

// Factor rows of the rating this many steps ahead are prefetched.
constexpr std::size_t kAhead = 6;

Vec<Triple> build_triples(std::span<const std::int64_t> indptr,
                          std::span<const std::int32_t> indices, std::span<const float> data,
                          std::size_t n_users, std::size_t n_items) {
    const std::size_t N = data.size();
    // indptr[n_users] is the first offset read that may be missing.
    if (n_users >= indptr.size()) fail_index(indptr.size(), indptr.size());
    if (indptr[0] != 0)
        value_error(fmt::format("indptr[0] = {} but the first offset must be 0", indptr[0]));
    if (N > std::numeric_limits<std::uint32_t>::max())
        value_error(fmt::format("data holds {} ratings; at most {} are supported", N,
                                std::numeric_limits<std::uint32_t>::max()));
    Vec<Triple> out = make_table<Triple>(N);  // shuffled at random positions
    // Rows follow one another (each starts where the previous one ended), so
    // position p becomes triple p and no position is visited twice. The
    // caller's arrays are read in place with the interpreter lock released:
    // each end offset is read once, and every position is checked at use.
    std::uint64_t p = 0;
    for (std::size_t u = 0; u < n_users; ++u) {
        const std::int64_t next = load_once(indptr.data() + u + 1);
        const auto end = static_cast<std::uint64_t>(next);
        if (end < p)
            value_error(fmt::format("indptr[{}] = {} is below indptr[{}] = {}: offsets must not "
                                    "decrease",
                                    u + 1, next, u, p));
        for (; p < end; ++p) {
            check_index(p, indices.size());
            check_index(p, N);
            const std::int32_t id = load_once(indices.data() + p);
            if (static_cast<std::uint64_t>(static_cast<std::int64_t>(id)) >= n_items)
                value_error(fmt::format("indices[{}] = {} is not a valid item id (n_items = {})",
                                        p, id, n_items));
            LODVEN_ENSURE(u <= std::numeric_limits<std::uint32_t>::max(),
                          "user id does not fit 32 bits");
            out[p] = Triple{static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(id), data[p]};
        }
    }
    if (p != N)
        value_error(fmt::format("indptr[{}] = {} but data holds {} ratings: the rows must cover "
                                "every rating",
                                n_users, p, N));
    return out;
}

struct Params {
    float* uf;
    float* itf;
    float* ub;
    float* ib;
    std::size_t k;
    float mu, lr, reg, lr_reg;
};

// In place on private copies of p_u and q_i, each from the other's old value:
//   p <- (g q + p) - lr_reg p;  q <- (p g + q) - q lr_reg.
inline void svd_update(float* __restrict__ P, float* __restrict__ Q, std::size_t k, float g,
                       float lr_reg) {
    for (std::size_t f = 0; f < k; ++f) {
        const float p = P[f], q = Q[f];
        P[f] = (g * q + p) - lr_reg * p;
        Q[f] = (p * g + q) - q * lr_reg;
    }
}

// svd_update on the private copies P and Q with the results stored to the
// shared rows pu and qi as relaxed pairs (k even, rows 8-byte aligned); P and
// Q are left as they were. The wide path stores each vector of results
// straight from its register instead of writing it to P and Q and copying.
#ifdef LODVEN_AVX2
LODVEN_AVX2 void svd_update_store_pairs_avx2(float* pu, float* qi, const float* P,
                                             const float* Q, std::size_t k, float g,
                                             float lr_reg) {
    auto* wp = reinterpret_cast<relaxed_word*>(pu);
    auto* wq = reinterpret_cast<relaxed_word*>(qi);
    // Four relaxed 64-bit stores of one vector's eight floats.
    auto store8 = [](relaxed_word* w, __m256 v) LODVEN_AVX2 {
        const __m256i x = _mm256_castps_si256(v);
        const __m128i lo = _mm256_castsi256_si128(x), hi = _mm256_extracti128_si256(x, 1);
        __atomic_store_n(w, static_cast<std::uint64_t>(_mm_cvtsi128_si64(lo)), __ATOMIC_RELAXED);
        __atomic_store_n(w + 1, static_cast<std::uint64_t>(_mm_extract_epi64(lo, 1)),
                         __ATOMIC_RELAXED);
        __atomic_store_n(w + 2, static_cast<std::uint64_t>(_mm_cvtsi128_si64(hi)),
                         __ATOMIC_RELAXED);
        __atomic_store_n(w + 3, static_cast<std::uint64_t>(_mm_extract_epi64(hi, 1)),
                         __ATOMIC_RELAXED);
    };
    const __m256 vg = _mm256_set1_ps(g), vl = _mm256_set1_ps(lr_reg);
    const std::size_t m = k / 8;
    for (std::size_t b = 0; b < m; ++b) {
        const __m256 p = _mm256_loadu_ps(P + 8 * b), q = _mm256_loadu_ps(Q + 8 * b);
        // p <- (g q + p) - lr_reg p;  q <- (p g + q) - q lr_reg
        const __m256 np =
            _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(vg, q), p), _mm256_mul_ps(vl, p));
        const __m256 nq =
            _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(p, vg), q), _mm256_mul_ps(q, vl));
        store8(wp + 4 * b, np);
        store8(wq + 4 * b, nq);
    }
    alignas(8) float tp[8], tq[8];
    const std::size_t rest = k - 8 * m;  // even
    for (std::size_t f = 0; f < rest; ++f) {
        const float p = P[8 * m + f], q = Q[8 * m + f];
        tp[f] = (g * q + p) - lr_reg * p;
        tq[f] = (p * g + q) - q * lr_reg;
    }
    relaxed_store_row_pairs(pu + 8 * m, rest, tp);
    relaxed_store_row_pairs(qi + 8 * m, rest, tq);
}
#endif

// The SGD steps of one chunk in order; returns the float32 sum of e^2.
// Each step reads its two rows once into private copies, computes there and
// stores the results. When the next rating shares neither its user nor its
// item with this one, its rows are read (and its dot product taken) before
// this step's results are stored: this step cannot change them, and the
// next dot product's chain of additions then overlaps this step's update.
// The two steps use alternate copies.
template <class Rows>
float run_chunk(const Triple* t, std::size_t n, const Params& pr) {
    const std::size_t k = pr.k;
    Vec<float> scratch = make_vec<float>(checked_mul(4, k));
    float* copies[2] = {scratch.data(), scratch.data() + 2 * k};  // P then Q
    std::size_t cur = 0;
    [[maybe_unused]] const bool wide = has_avx2_fma();
    const bool for_write = has_prefetchw();
    float loss = 0.0f;
    float next_dot = 0.0f;
    bool have_next = false;
    for (std::size_t j = 0; j < n; ++j) {
        if (j + kAhead < n) {
            const Triple& a = t[j + kAhead];
            if (for_write) {  // rows other threads write too: ask for ownership
                prefetch_row_for_write(pr.uf + std::size_t{a.u} * k, k);
                prefetch_row_for_write(pr.itf + std::size_t{a.i} * k, k);
                prefetch_row_for_write(pr.ub + a.u, 1);
                prefetch_row_for_write(pr.ib + a.i, 1);
            } else {
                prefetch_row(pr.uf + std::size_t{a.u} * k, k);
                prefetch_row(pr.itf + std::size_t{a.i} * k, k);
                __builtin_prefetch(pr.ub + a.u, 1, 3);
                __builtin_prefetch(pr.ib + a.i, 1, 3);
            }
        }
        const Triple x = t[j];
        float* pu = pr.uf + std::size_t{x.u} * k;
        float* qi = pr.itf + std::size_t{x.i} * k;
        float* P = copies[cur];
        float* Q = P + k;
        const float dot = have_next ? next_dot : Rows::dot_copy(pu, qi, k, P, Q);
        const float bu = Rows::load(pr.ub[x.u]);
        const float bi = Rows::load(pr.ib[x.i]);
        const float e = x.r - (((pr.mu + bu) + bi) + dot);
        Rows::store(pr.ub[x.u], (e - pr.reg * bu) * pr.lr + bu);
        Rows::store(pr.ib[x.i], (e - pr.reg * bi) * pr.lr + bi);
        have_next = j + 1 < n && t[j + 1].u != x.u && t[j + 1].i != x.i;
        if (have_next) {
            const Triple& y = t[j + 1];
            float* NP = copies[cur ^ 1];
            next_dot = Rows::dot_copy(pr.uf + std::size_t{y.u} * k,
                                      pr.itf + std::size_t{y.i} * k, k, NP, NP + k);
        }
        loss = loss + e * e;
#ifdef LODVEN_AVX2
        if (std::is_same_v<Rows, SharedPairRows> && wide) {
            svd_update_store_pairs_avx2(pu, qi, P, Q, k, pr.lr * e, pr.lr_reg);
        } else
#endif
        {
            svd_update(P, Q, k, pr.lr * e, pr.lr_reg);
            Rows::store_row(pu, k, P);
            Rows::store_row(qi, k, Q);
        }
        if (have_next) cur ^= 1;
    }
    return loss;
}

#ifdef LODVEN_AVX2
// The steps of one chunk on padded rows (make_padded_rows: p_u then b_u,
// q_i then b_i), V = k / 8 + 1 vectors per row, the bias in lane k mod 8 of
// the last one. Each step reads both rows whole into registers, computes
// there and stores them whole: 2 V aligned vector loads and stores (each
// float read or written whole, shared_load8) where the row-by-row path moved
// a pair of floats per access, plus two separate bias accesses. The
// arithmetic is the in-place step's, in its order: the dot product as
// dot_f32_avx2 sums it (one accumulator over the whole blocks, its lanes
// left to right, then the k mod 8 last products one by one), then the
// biases, then every factor from the other row's old value.
template <std::size_t V>
LODVEN_AVX2 float run_chunk_padded(const Triple* base, const std::uint32_t* ord, std::size_t n,
                                   const Params& pr, PaddedRows& users, PaddedRows& items) {
    constexpr std::size_t full = V - 1;  // whole blocks of factors
    const std::size_t rem = pr.k - 8 * full;
    const std::size_t su = users.stride, si = items.stride;
    float* ub = users.buf.data();
    float* ib = items.buf.data();
    // Lanes below rem hold factors, lane rem the bias.
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 bias_lane =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(lane, _mm256_set1_epi32(int(rem))));
    const __m256 vl = _mm256_set1_ps(pr.lr_reg);
    const bool for_write = has_prefetchw();
    constexpr std::size_t lines = (V * 32 + 63) / 64;
    float loss = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        if (j + 2 * kAhead < n) __builtin_prefetch(base + ord[j + 2 * kAhead], 0, 3);
        if (j + kAhead < n) {
            const Triple& a = base[ord[j + kAhead]];
            const char* pu = reinterpret_cast<const char*>(ub + std::size_t{a.u} * su);
            const char* qi = reinterpret_cast<const char*>(ib + std::size_t{a.i} * si);
            for (std::size_t l = 0; l < lines; ++l) {
                if (for_write) {  // rows other threads write too: ask for ownership
                    asm volatile("prefetchw %0" : : "m"(pu[64 * l]));
                    asm volatile("prefetchw %0" : : "m"(qi[64 * l]));
                } else {
                    __builtin_prefetch(pu + 64 * l, 1, 3);
                    __builtin_prefetch(qi + 64 * l, 1, 3);
                }
            }
        }
        const Triple x = base[ord[j]];
        float* pu = ub + std::size_t{x.u} * su;
        float* qi = ib + std::size_t{x.i} * si;
        __m256 P[V], Q[V];
        for (std::size_t v = 0; v < V; ++v) {
            P[v] = shared_load8(pu + 8 * v);
            Q[v] = shared_load8(qi + 8 * v);
        }
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t v = 0; v < full; ++v) acc = _mm256_fmadd_ps(P[v], Q[v], acc);
        alignas(32) float lanes[8], tail[8], pb[8], qb[8];
        _mm256_store_ps(lanes, acc);
        _mm256_store_ps(tail, _mm256_mul_ps(P[full], Q[full]));
        _mm256_store_ps(pb, P[full]);
        _mm256_store_ps(qb, Q[full]);
        float dot = lanes[0];
        for (int l = 1; l < 8; ++l) dot = dot + lanes[l];
        for (std::size_t l = 0; l < rem; ++l) dot = dot + tail[l];
        const float bu = pb[rem], bi = qb[rem];
        const float e = x.r - (((pr.mu + bu) + bi) + dot);
        const float nbu = (e - pr.reg * bu) * pr.lr + bu;
        const float nbi = (e - pr.reg * bi) * pr.lr + bi;
        const __m256 vg = _mm256_set1_ps(pr.lr * e);
        for (std::size_t v = 0; v < V; ++v) {
            // p <- (g q + p) - lr_reg p;  q <- (p g + q) - q lr_reg
            __m256 np = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(vg, Q[v]), P[v]),
                                      _mm256_mul_ps(vl, P[v]));
            __m256 nq = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(P[v], vg), Q[v]),
                                      _mm256_mul_ps(Q[v], vl));
            if (v == full) {
                np = _mm256_blendv_ps(np, _mm256_set1_ps(nbu), bias_lane);
                nq = _mm256_blendv_ps(nq, _mm256_set1_ps(nbi), bias_lane);
            }
            shared_store8(pu + 8 * v, np);
            shared_store8(qi + 8 * v, nq);
        }
        loss = loss + e * e;
    }
    return loss;
}

using PaddedChunkFn = float (*)(const Triple*, const std::uint32_t*, std::size_t, const Params&,
                                PaddedRows&, PaddedRows&);

// The padded form for k / 8 + 1 vectors per row, up to 16 (k < 128); null
// above, or without AVX2.
PaddedChunkFn padded_chunk_for(std::size_t k) {
    if (!has_avx2_fma()) return nullptr;
    switch (k / 8 + 1) {
        case 1: return run_chunk_padded<1>;
        case 2: return run_chunk_padded<2>;
        case 3: return run_chunk_padded<3>;
        case 4: return run_chunk_padded<4>;
        case 5: return run_chunk_padded<5>;
        case 6: return run_chunk_padded<6>;
        case 7: return run_chunk_padded<7>;
        case 8: return run_chunk_padded<8>;
        case 9: return run_chunk_padded<9>;
        case 10: return run_chunk_padded<10>;
        case 11: return run_chunk_padded<11>;
        case 12: return run_chunk_padded<12>;
        case 13: return run_chunk_padded<13>;
        case 14: return run_chunk_padded<14>;
        case 15: return run_chunk_padded<15>;
        case 16: return run_chunk_padded<16>;
        default: return nullptr;
    }
}
#endif

// run_chunk for a task that owns every row (a one-thread pool): the steps
// work on the rows in place, and the dot product of the next rating, when
// that rating shares neither its user nor its item with this one (so this
// step's update cannot change its operands), is started before this step's
// update, so its chain of additions overlaps the update's arithmetic. Same
// operands, same kernel: the same bits as one step after another.
float run_chunk_owned(const Triple* t, std::size_t n, const Params& pr) {
    const std::size_t k = pr.k;
    float loss = 0.0f;
    float next_dot = 0.0f;
    bool have_next = false;
    for (std::size_t j = 0; j < n; ++j) {
        if (j + kAhead < n) {
            const Triple& a = t[j + kAhead];
            prefetch_row(pr.uf + std::size_t{a.u} * k, k);
            prefetch_row(pr.itf + std::size_t{a.i} * k, k);
            __builtin_prefetch(pr.ub + a.u, 1, 3);
            __builtin_prefetch(pr.ib + a.i, 1, 3);
        }
        const Triple x = t[j];
        float* pu = pr.uf + std::size_t{x.u} * k;
        float* qi = pr.itf + std::size_t{x.i} * k;
        const float dot = have_next ? next_dot : dot_f32(pu, k, qi);
        const float bu = pr.ub[x.u];
        const float bi = pr.ib[x.i];
        const float e = x.r - (((pr.mu + bu) + bi) + dot);
        pr.ub[x.u] = (e - pr.reg * bu) * pr.lr + bu;
        pr.ib[x.i] = (e - pr.reg * bi) * pr.lr + bi;
        have_next = j + 1 < n && t[j + 1].u != x.u && t[j + 1].i != x.i;
        if (have_next) {
            const Triple& y = t[j + 1];
            next_dot = dot_f32(pr.uf + std::size_t{y.u} * k, k, pr.itf + std::size_t{y.i} * k);
        }
        svd_update(pu, qi, k, pr.lr * e, pr.lr_reg);
        loss = loss + e * e;
    }
    return loss;
}

}  // namespace

namespace svd_detail {

void print_header(const char* title, const SvdSettings& s, std::size_t n_ratings, float mu) {
    stdout_write(title);
    stdout_write(fmt::format("  Users: {}, Items: {}, Ratings: {}\n", s.n_users, s.n_items,
                             n_ratings));
    stdout_write(fmt::format("  Factors: {}, lr={}, reg={}, \u03bc={}\n", s.factors,
                             num_shortest(s.learning_rate), num_shortest(s.regularization),
                             num_fixed(mu, 4)));
    stdout_write("  ITER |     RMSE     | SAMPLES/s  | TIME\n");
    print_rule(kRule);
}

void print_row(std::size_t epoch, double rmse, std::size_t n_ratings, double secs) {
    stdout_write(fmt::format("  {} | {} | {} | {}s\n", epoch_field(epoch),
                             pad_left(num_fixed(rmse, 6), 12),
                             throughput_field(static_cast<double>(n_ratings), secs),
                             seconds_field(secs)));
}

}  // namespace svd_detail

SvdModel svd_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                   std::span<const float> data, const SvdSettings& s) {
    return svd_detail::svd_train_with(indptr, indices, data, s, pool_threads(), false);
}

SvdModel svd_detail::svd_train_with(std::span<const std::int64_t> indptr,
                                    std::span<const std::int32_t> indices,
                                    std::span<const float> data, const SvdSettings& s,
                                    std::size_t T, bool shared_rows) {
    using clock = std::chrono::steady_clock;
    const std::size_t N = data.size();
    const std::size_t k = s.factors;
    // Factors and biases of both sides, before any is filled.
    ensure_memory_for(
        checked_mul(checked_mul(checked_add(s.n_users, s.n_items), checked_add(k, 1)), sizeof(float)));
    SvdModel m;
    svd_detail::start_model(m, s, data);

    LODVEN_ENSURE(T >= 1, "no thread to train on");
    if (s.verbose)
        svd_detail::print_header("  SVD (Funk SVD / Biased SGD Matrix Factorization)\n", s, N,
                                 m.global_mean);
    const auto t_start = clock::now();

    Vec<Triple> triples = build_triples(indptr, indices, data, s.n_users, s.n_items);
    const Params pr{m.user_factors.data(),
                    m.item_factors.data(),
                    m.user_biases.data(),
                    m.item_biases.data(),
                    k,
                    m.global_mean,
                    s.learning_rate,
                    s.regularization,
                    s.learning_rate * s.regularization};

    if (s.iterations >= 1) {
        if (N == 0) fail("chunk_size must not be zero");
        const std::size_t C = (N + T - 1) / T;
        const std::size_t n_chunks = (N + C - 1) / C;
        Vec<float> losses = make_vec<float>(n_chunks);
        ShuffleScratch shuffle_scratch;
        // Shared factor rows move two floats per access when every row
        // starts on an 8-byte boundary (an even factor count).
        const bool pairs = relaxed_pairs_fit(pr.uf, k) && relaxed_pairs_fit(pr.itf, k);
        // Epochs of fewer than kConcurrentMin ratings run their chunks one
        // after another on the calling thread (one order the parallel map
        // may take; the model is then the one-thread model, bit for bit).
        // Their rows fit in a core's cache, so sharing them among cores made
        // every step wait for lines another core held: 100,000 ratings took
        // 1.3 to 1.4 times the one-thread time at 2 to 8 threads, while 1M
        // took 0.5 times at 8.
        const bool concurrent = shared_rows || (n_chunks > 1 && N >= kConcurrentMin);
        // Concurrent chunks: train on padded copies of the rows with their
        // biases (kernels.hpp), written back after the last epoch.
#ifdef LODVEN_AVX2
        const PaddedChunkFn padded = concurrent ? padded_chunk_for(k) : nullptr;
#else
        constexpr std::nullptr_t padded = nullptr;
#endif
        PaddedRows users, items;
        // The padded steps read the ratings through a shuffled list of their
        // positions: a 4-byte entry moves where a 12-byte rating would (the
        // same swaps on the same stream, so entry k names the rating the
        // in-place shuffle puts at k), a shuffle that took a third of the
        // time of the ratings' own at 10M, and each task fetches its ratings
        // ahead of use, in parallel.
        Vec<std::uint32_t> order;
        if (padded != nullptr) {
            users = make_padded_rows(pr.uf, s.n_users, k, pr.ub);
            items = make_padded_rows(pr.itf, s.n_items, k, pr.ib);
            order = make_table<std::uint32_t>(N);
            for (std::size_t p = 0; p < N; ++p) order[p] = static_cast<std::uint32_t>(p);
        }
        for (std::size_t e = 0; e < s.iterations; ++e) {
            const auto t_epoch = clock::now();
            if (padded != nullptr)
                shuffle_epoch(std::span<std::uint32_t>(order), kShuffleStream.seed_of(s.seed, e),
                              shuffle_scratch);
            else
                shuffle_epoch(std::span<Triple>(triples), kShuffleStream.seed_of(s.seed, e),
                              shuffle_scratch);
            with_row_access(concurrent ? 2 : 1, [&](auto rows) {
                auto chunk = [&](std::size_t c) {
                    const std::size_t b = c * C;
                    // Element-wise float32 steps: AVX2 code when the CPU has
                    // it, the same bits either way.
                    run_elementwise([&] {
                        const Triple* t = triples.data() + b;
                        const std::size_t len = std::min(C, N - b);
                        if constexpr (std::is_same_v<decltype(rows), OwnRows>)
                            losses[c] = run_chunk_owned(t, len, pr);
#ifdef LODVEN_AVX2
                        else if (padded != nullptr)
                            losses[c] = padded(triples.data(), order.data() + b, len, pr,
                                               users, items);
#endif
                        else if (pairs)
                            losses[c] = run_chunk<SharedPairRows>(t, len, pr);
                        else
                            losses[c] = run_chunk<SharedRows>(t, len, pr);
                    });
                };
                if (concurrent)
                    parallel_tasks(n_chunks, chunk);
                else
                    for (std::size_t c = 0; c < n_chunks; ++c) chunk(c);
            });
            if (s.verbose) {
                float loss = 0.0f;
                for (float l : losses) loss = loss + l;
                const double rmse =
                    std::sqrt(static_cast<double>(loss) / static_cast<double>(N));
                svd_detail::print_row(e + 1, rmse, N, seconds_since(t_epoch));
            }
        }
        if (padded != nullptr) {
            unpad_rows(users, s.n_users, pr.uf, pr.ub);
            unpad_rows(items, s.n_items, pr.itf, pr.ib);
        }
    }
    if (s.verbose) print_table_end(svd_detail::kRule, seconds_since(t_start));
    return m;
}

}  // namespace lodven
