// Factorisation-machine training (lock-free SGD tasks) and prediction.

#include "fm.hpp"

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

constexpr std::size_t kRule = 45;
constexpr float kClipLow = 1e-7f;
constexpr float kClipHigh = 0.99999988f;  // the float32 nearest 0.9999999, just below 1

// sum_f (s_f^2 - q_f) in factor order, halved: the pairwise term.
inline float pairwise(const float* s, const float* q, std::size_t k) {
    float inter = 0.0f;
    for (std::size_t f = 0; f < k; ++f) inter = inter + (s[f] * s[f] - q[f]);
    return inter * 0.5f;
}

inline float logistic(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

struct Shared {
    InteractionIds rows;  // the caller's arrays, read in place
    std::span<const float> y;
    std::size_t n_samples, n_features, k;
    FixedModulus mod_samples;
    float lr, reg;
    float* w0;
    float* w;
    float* v;
};

inline std::size_t feature_at(const Shared& sh, std::uint64_t p) {
    const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(sh.rows.indices[p]));
    check_index(j, sh.n_features);
    return static_cast<std::size_t>(j);
}

// Draws are made kDrawAhead samples before their step, so the sample's
// label and offsets (kDrawAhead ahead), its feature ids (kIdsAhead ahead)
// and its parameter rows (kRowsAhead ahead) are fetched while earlier steps
// run: a draw lands anywhere in the arrays, and taken one after another
// each of these reads was a miss the step waited for. The draws are the
// same, in the same order; the prefetches only read.
constexpr std::size_t kDrawAhead = 16, kIdsAhead = 8, kRowsAhead = 4;

// The read-ahead of a task's draws: a ring of the next kDrawAhead indices.
// `rows(j)` gives the start of the parameter row of feature j (lines(j)
// cache lines are fetched there).
struct DrawAhead {
    std::uint64_t ring[kDrawAhead];
    const Shared& sh;
    std::size_t S;
    XorShift64& rng;

    std::uint64_t draw() {
        const std::uint64_t idx = sh.mod_samples(rng.next_u64());
        if (idx < sh.y.size()) __builtin_prefetch(sh.y.data() + idx, 0, 3);
        if (idx + 1 < sh.rows.indptr.size()) {
            __builtin_prefetch(sh.rows.indptr.data() + idx, 0, 3);
            __builtin_prefetch(sh.rows.indptr.data() + idx + 1, 0, 3);
        }
        return idx;
    }
    // The offsets of a drawn sample when they describe a range of
    // `indices` (else an empty range: its step fails or reads nothing).
    CsrRow span_of(std::uint64_t idx) const {
        if (idx + 1 >= sh.rows.indptr.size()) return {};
        const auto start = static_cast<std::uint64_t>(sh.rows.indptr[idx]);
        const auto end = static_cast<std::uint64_t>(sh.rows.indptr[idx + 1]);
        if (start > end || end > sh.rows.indices.size()) return {};
        return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
    }
    template <class RowAt>
    void ahead(std::size_t rep, RowAt&& row_at) {
        if (rep + kIdsAhead < S) {
            const CsrRow r = span_of(ring[(rep + kIdsAhead) % kDrawAhead]);
            if (!r.empty()) __builtin_prefetch(sh.rows.indices.data() + r.begin, 0, 3);
        }
        if (rep + kRowsAhead < S) {
            const CsrRow r = span_of(ring[(rep + kRowsAhead) % kDrawAhead]);
            for (std::size_t p = r.begin; p < std::min(r.end, r.begin + 8); ++p) {
                const std::uint64_t j = csr_id(sh.rows.indices[p]);
                if (j < sh.n_features) row_at(static_cast<std::size_t>(j));
            }
        }
    }
};

// S draws of one task from `state`; returns the float32 sum of their log
// losses. Rows = OwnRows for a task alone (a one-thread pool): the model is
// worked on in place with plain loads and stores, and w0 is kept in a local
// and written back at the end. SharedRows while several tasks run at once:
// every parameter is read and written as a relaxed atomic (kernels.hpp), a
// row of v is read whole into scratch before it is summed, and w0 is read
// and written in its shared slot at every step. The arithmetic is the same,
// so with one task the bits are too.
template <class Rows>
float sgd_task(const Shared& sh, std::uint64_t state, std::size_t S) {
    constexpr bool own = std::is_same_v<Rows, OwnRows>;
    XorShift64 rng(state);
    const std::size_t k = sh.k;
    Vec<float> scratch = make_vec<float>(checked_mul(own ? 2 : 3, k));
    float* s = scratch.data();
    float* q = s + k;
    float* copy = q + k;  // shared rows: the row of v being summed
    // Rows other tasks write too are fetched for ownership.
    const bool for_write = !own && has_prefetchw();
    float loss = 0.0f;
    float w0 = Rows::load(*sh.w0);
    if (S != 0 && sh.n_samples == 0) fail("attempt to calculate the remainder with a divisor of zero");
    DrawAhead da{{}, sh, S, rng};
    for (std::size_t i = 0; i < std::min(kDrawAhead, S); ++i) da.ring[i] = da.draw();
    for (std::size_t rep = 0; rep < S; ++rep) {
        const std::uint64_t idx = da.ring[rep % kDrawAhead];
        if (rep + kDrawAhead < S) da.ring[rep % kDrawAhead] = da.draw();
        da.ahead(rep, [&](std::size_t j) {
            if (for_write) {
                prefetch_row_for_write(sh.v + j * k, k);
                prefetch_row_for_write(sh.w + j, 1);
            } else {
                prefetch_row(sh.v + j * k, k);
                __builtin_prefetch(sh.w + j, 1, 3);
            }
        });
        check_index(idx, sh.y.size());
        const float label = sh.y[idx];
        const CsrRow r = sh.rows.row_of_id(idx);

        // Forward pass.
        std::fill(s, s + 2 * k, 0.0f);
        if constexpr (!own) w0 = Rows::load(*sh.w0);
        float F = w0;
        for (std::size_t p = r.begin; p < r.end; ++p) {
            const std::size_t j = feature_at(sh, p);
            F = F + Rows::load(sh.w[j]);
            const float* V = sh.v + j * k;
            if constexpr (!own) {
                Rows::load_row(V, k, copy);
                V = copy;
            }
            for (std::size_t f = 0; f < k; ++f) {
                s[f] = s[f] + V[f];
                q[f] = q[f] + V[f] * V[f];
            }
        }
        const float prob = logistic(F + pairwise(s, q, k));
        const float pc = std::min(kClipHigh, std::max(kClipLow, prob));
        const float g = prob - label;  // d loss / d logit, from the unclipped p

        if constexpr (own)
            w0 = w0 - sh.lr * g;
        else  // from the slot's latest value: another task may have moved it
            Rows::store(*sh.w0, Rows::load(*sh.w0) - sh.lr * g);
        // A feature listed twice is updated twice, the second time from the
        // first update's values; s stays the sums before this sample.
        for (std::size_t p = r.begin; p < r.end; ++p) {
            const std::size_t j = feature_at(sh, p);
            const float wj = Rows::load(sh.w[j]);
            Rows::store(sh.w[j], wj - (sh.reg * wj + g) * sh.lr);
            float* vj = sh.v + j * k;
            for (std::size_t f = 0; f < k; ++f) {
                const float x = Rows::load(vj[f]);
                Rows::store(vj[f], x - (sh.reg * x + (s[f] - x) * g) * sh.lr);
            }
        }
        loss = loss - ((1.0f - label) * std::log(1.0f - pc) + std::log(pc) * label);
    }
    if constexpr (own) *sh.w0 = w0;
    return loss;
}

constexpr std::size_t kW0Period = 64;

// The parameters while several tasks share them: a padded copy (kernels.hpp)
// with row j = v_j then w_j, and w0 alone on a line of its own.
struct SharedParams {
    PaddedRows rows;
    alignas(64) float w0 = 0.0f;
    char pad[60] = {};
};

#ifdef LODVEN_AVX2
// sgd_task's steps on SharedParams, V = k / 8 + 1 vectors per row (w_j
// in lane k mod 8 of the last), each row read and written as aligned 16-byte
// vectors (shared_load8: every float whole). The sums s and q, the update
// and the pairwise term are the same operations in the same order.
//
// w0 is a single value every step of every task reads and writes: shared
// step by step, its line moved from core to core at every step and held
// four and eight threads to 2.2 and 2.4 times one thread's speed (1M
// samples). A task reads the shared w0 once every kW0Period steps and
// writes its own value back at the end of the period; the steps between
// see the task's own latest value, which is what relaxed loads may return
// to a thread that has just stored it (the intermediate values are
// overwritten before anyone reads them). With one task it is the same
// sequence of values as step by step.
template <std::size_t V>
LODVEN_AVX2 float sgd_task_padded(const Shared& sh, SharedParams& P, std::uint64_t state,
                                  std::size_t S) {
    XorShift64 rng(state);
    const std::size_t k = sh.k, stride = P.rows.stride;
    constexpr std::size_t full = V - 1;
    const std::size_t wl = k - 8 * full;  // w's lane in the last vector
    float* base = P.rows.buf.data();
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 w_lane = _mm256_castsi256_ps(_mm256_cmpeq_epi32(lane, _mm256_set1_epi32(int(wl))));
    const __m256 vreg = _mm256_set1_ps(sh.reg), vlr = _mm256_set1_ps(sh.lr);
    const bool for_write = has_prefetchw();
    constexpr std::size_t lines = (V * 32 + 63) / 64;
    float loss = 0.0f;
    if (S != 0 && sh.n_samples == 0) fail("attempt to calculate the remainder with a divisor of zero");
    DrawAhead da{{}, sh, S, rng};
    for (std::size_t i = 0; i < std::min(kDrawAhead, S); ++i) da.ring[i] = da.draw();
    alignas(32) float sv[8 * V], qv[8 * V], blk[8];
    float w0 = 0.0f;
    for (std::size_t rep = 0; rep < S; ++rep) {
        const std::uint64_t idx = da.ring[rep % kDrawAhead];
        if (rep + kDrawAhead < S) da.ring[rep % kDrawAhead] = da.draw();
        da.ahead(rep, [&](std::size_t j) {
            const char* c = reinterpret_cast<const char*>(base + j * stride);
            for (std::size_t l = 0; l < lines; ++l) {
                if (for_write)
                    asm volatile("prefetchw %0" : : "m"(c[64 * l]));
                else
                    __builtin_prefetch(c + 64 * l, 1, 3);
            }
        });
        check_index(idx, sh.y.size());
        const float label = sh.y[idx];
        const CsrRow r = sh.rows.row_of_id(idx);

        __m256 Sv[V], Qv[V];
        for (std::size_t v = 0; v < V; ++v) Sv[v] = Qv[v] = _mm256_setzero_ps();
        if (rep % kW0Period == 0) w0 = relaxed_load(P.w0);
        float F = w0;
        for (std::size_t p = r.begin; p < r.end; ++p) {
            const float* row = base + feature_at(sh, p) * stride;
            for (std::size_t v = 0; v < V; ++v) {
                const __m256 x = shared_load8(row + 8 * v);
                Sv[v] = _mm256_add_ps(Sv[v], x);
                Qv[v] = _mm256_add_ps(Qv[v], _mm256_mul_ps(x, x));
                if (v == full) {
                    _mm256_store_ps(blk, x);
                    F = F + blk[wl];
                }
            }
        }
        for (std::size_t v = 0; v < V; ++v) {
            _mm256_store_ps(sv + 8 * v, Sv[v]);
            _mm256_store_ps(qv + 8 * v, Qv[v]);
        }
        const float prob = logistic(F + pairwise(sv, qv, k));
        const float pc = std::min(kClipHigh, std::max(kClipLow, prob));
        const float g = prob - label;
        w0 = w0 - sh.lr * g;
        if (rep % kW0Period == kW0Period - 1 || rep + 1 == S) relaxed_store(P.w0, w0);
        const __m256 vg = _mm256_set1_ps(g);
        for (std::size_t p = r.begin; p < r.end; ++p) {
            float* row = base + feature_at(sh, p) * stride;
            for (std::size_t v = 0; v < V; ++v) {
                const __m256 x = shared_load8(row + 8 * v);
                // v <- v - (reg v + (s - v) g) lr;  w <- w - (reg w + g) lr
                const __m256 rx = _mm256_mul_ps(vreg, x);
                __m256 nx = _mm256_sub_ps(
                    x, _mm256_mul_ps(_mm256_add_ps(rx, _mm256_mul_ps(_mm256_sub_ps(Sv[v], x), vg)),
                                     vlr));
                if (v == full) {
                    const __m256 nw = _mm256_sub_ps(x, _mm256_mul_ps(_mm256_add_ps(rx, vg), vlr));
                    nx = _mm256_blendv_ps(nx, nw, w_lane);
                }
                shared_store8(row + 8 * v, nx);
            }
        }
        loss = loss - ((1.0f - label) * std::log(1.0f - pc) + std::log(pc) * label);
    }
    return loss;
}

using PaddedTaskFn = float (*)(const Shared&, SharedParams&, std::uint64_t, std::size_t);
PaddedTaskFn padded_task_for(std::size_t k) {
    if (!has_avx2_fma()) return nullptr;
    switch (k / 8 + 1) {
        case 1: return sgd_task_padded<1>;
        case 2: return sgd_task_padded<2>;
        case 3: return sgd_task_padded<3>;
        case 4: return sgd_task_padded<4>;
        case 5: return sgd_task_padded<5>;
        case 6: return sgd_task_padded<6>;
        case 7: return sgd_task_padded<7>;
        case 8: return sgd_task_padded<8>;
        case 9: return sgd_task_padded<9>;
        default: return nullptr;
    }
}
#endif

void check_feature_ids(const InteractionIds& rows, std::size_t n_samples,
                       std::size_t n_features) {
    const std::size_t n = std::min(n_samples, rows.n_rows());
    for (std::size_t r = 0; r < n; ++r) {
        const auto [first, last] = rows.offsets(r);
        const auto start = static_cast<std::uint64_t>(first);
        const auto end = static_cast<std::uint64_t>(last);
        // A row with bad offsets fails when it is drawn.
        if (start <= end && end <= rows.indices.size())
            check_ids_below(rows.indices, start, end, n_features, "feature", "n_features");
    }
}

}  // namespace

bool fm_detail::padded_steps(std::size_t k) {
#ifdef LODVEN_AVX2
    return padded_task_for(k) != nullptr;
#else
    return false;
#endif
}

FmModel fm_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                 std::span<const float> y, const FmSettings& s) {
    return fm_detail::fm_train_with(indptr, indices, y, s, pool_threads(), fm_detail::Steps::chosen);
}

FmModel fm_detail::fm_train_with(std::span<const std::int64_t> indptr,
                                 std::span<const std::int32_t> indices, std::span<const float> y,
                                 const FmSettings& s, std::size_t T, Steps steps) {
    using clock = std::chrono::steady_clock;
    const InteractionIds rows{indptr, indices};
    check_feature_ids(rows, s.n_samples, s.n_features);
    const std::size_t k = s.factors;
    // w and v together, before w is filled.
    ensure_memory_for(checked_mul(checked_mul(s.n_features, checked_add(k, 1)), sizeof(float)));
    FmModel m;
    m.w = make_table<float>(s.n_features);
    m.v = uniform_vector(checked_mul(s.n_features, k), s.seed, 0.01f);

    LODVEN_ENSURE(T >= 1, "no task to train on");
    if (s.verbose) {
        stdout_write("  FM (Factorization Machines - Binary Classification)\n");
        stdout_write(fmt::format("  Samples: {}, Features: {}\n", s.n_samples, s.n_features));
        stdout_write(fmt::format("  Factors: {}, lr={}, reg={}\n", k,
                                 num_shortest(s.learning_rate), num_shortest(s.regularization)));
        stdout_write("  ITER |    LOSS    |  SAMPLES/s | TIME\n");
        print_rule(kRule);
    }
    const auto t_start = clock::now();

    const Shared sh{rows,
                    y,
                    s.n_samples,
                    s.n_features,
                    k,
                    FixedModulus(s.n_samples),
                    s.learning_rate,
                    s.regularization,
                    &m.w0,
                    m.w.data(),
                    m.v.data()};
    // Every sample a draw may land on must exist: a label, and offsets in
    // indptr. Checked before the first epoch, so an n_samples past the rows
    // fails whatever the draws and the pool size (the first missing
    // position's text, as a draw of it gives). With the check, n_samples /
    // T + 1 cannot wrap: n_samples = 2^64 - 1 at one thread made it 0 draws
    // and an untrained model.
    if (s.iterations != 0 && s.n_samples != 0) {
        if (s.n_samples > y.size()) fail_index(y.size(), y.size());
        if (s.n_samples >= indptr.size()) fail_index(indptr.size(), indptr.size());
    }
    const std::size_t S = s.n_samples / T + 1;
    Vec<float> losses = make_vec<float>(T);
#ifdef LODVEN_AVX2
    // On one thread too: the same operations in the same order give the
    // same bits, and the rows in registers took 0.4 of the element loop's
    // time (1M samples, 16 factors).
    const PaddedTaskFn padded = steps == Steps::chosen ? padded_task_for(k) : nullptr;
#else
    constexpr std::nullptr_t padded = nullptr;
#endif
    // Padded rows of v_j and w_j, w0 on its own line; the model is written
    // back after the last epoch.
    Owned<SharedParams> P;
    if (padded != nullptr && s.iterations != 0) {
        P = make_owned<SharedParams>();
        P->rows = make_padded_rows(m.v.data(), s.n_features, k, m.w.data());
        P->w0 = m.w0;
    }
    // Element steps on rows shared with others, or (1) in place.
    const std::size_t sharers = steps == Steps::shared ? std::max<std::size_t>(T, 2) : T;
    for (std::size_t e = 0; e < s.iterations; ++e) {
        const auto t_epoch = clock::now();
        parallel_tasks(T, [&](std::size_t t) {
            // Each task reads its own copy of the settings: the caller's
            // stack lines stay out of the tasks' way.
            const Shared mine = sh;
            const std::uint64_t state = kTaskEpochStream.seed_of(s.seed, e, t);
#ifdef LODVEN_AVX2
            if (padded != nullptr) {
                losses[t] = padded(mine, *P, state, S);
                return;
            }
#endif
            // Element by element (CPUs without AVX2, or rows past 71
            // factors, where padded_task_for has no form: k / 8 + 1 > 9
            // vectors a row). Element-wise float32 steps: AVX2 code when the
            // CPU has it, the same bits either way.
            with_row_access(sharers, [&](auto rows) {
                run_elementwise(
                    [&] { losses[t] = sgd_task<decltype(rows)>(mine, state, S); });
            });
        });
        if (s.verbose) {
            float total = 0.0f;
            for (float l : losses) total = total + l;
            const double secs = seconds_since(t_epoch);
            const float mean = total / static_cast<float>(T * S);
            stdout_write(fmt::format("  {} | {} | {} | {}s\n", epoch_field(e + 1),
                                     pad_left(num_fixed(mean, 4), 10),
                                     throughput_field(static_cast<double>(s.n_samples), secs),
                                     seconds_field(secs)));
        }
    }
    if (P) {
        unpad_rows(P->rows, s.n_features, m.v.data(), m.w.data());
        m.w0 = P->w0;
    }
    if (s.verbose) print_table_end(kRule, seconds_since(t_start));
    return m;
}

Vec<float> fm_predict_rows(std::span<const std::int64_t> indptr,
                           std::span<const std::int32_t> indices, float w0,
                           std::span<const float> w, std::span<const float> v,
                           std::size_t factors, std::size_t n_samples) {
    // Rows past indptr fail at once, not after a result of n_samples
    // predictions is filled (the first such row's text).
    if (n_samples != 0 && n_samples >= indptr.size()) fail_index(indptr.size(), indptr.size());
    Vec<float> out = make_vec<float>(n_samples);
    const std::size_t k = factors;
    const InteractionIds rows{indptr, indices};
    parallel_blocks(n_samples, 256, [&](std::size_t b, std::size_t e) {
        Vec<float> scratch = make_vec<float>(checked_mul(2, k));
        float* s = scratch.data();
        float* q = s + k;
        for (std::size_t i = b; i < e; ++i) {
            const CsrRow r = rows.row_of_id(i);
            std::fill(s, s + 2 * k, 0.0f);
            float F = w0;
            for (std::size_t p = r.begin; p < r.end; ++p) {
                const std::uint64_t j = rows.id(p);
                check_index(j, w.size());
                if (k != 0) {
                    // Elements j k .. j k + k - 1 are read; the first one
                    // missing is reported.
                    std::size_t first = 0, end = 0;
                    if (__builtin_mul_overflow(j, k, &first) ||
                        __builtin_add_overflow(first, k, &end))
                        fail("attempt to multiply with overflow");
                    if (end > v.size()) fail_index(std::max(first, v.size()), v.size());
                }
                F = F + w[j];
                const float* vj = v.data() + j * k;
                for (std::size_t f = 0; f < k; ++f) {
                    s[f] = s[f] + vj[f];
                    q[f] = q[f] + vj[f] * vj[f];
                }
            }
            out[i] = logistic(F + pairwise(s, q, k));
        }
    });
    return out;
}

}  // namespace lodven
