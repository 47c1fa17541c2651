// Factorisation-machine training (lock-free SGD tasks) and prediction.

#include "fm.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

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

// S draws of task t in epoch e; returns the float32 sum of their log losses.
template <class Rows>
float sgd_task(const Shared& sh, std::uint64_t state, std::size_t S) {
    XorShift64 rng(state);
    const std::size_t k = sh.k;
    Vec<float> scratch = make_vec<float>(checked_mul(3, k));
    float* s = scratch.data();
    float* q = s + k;
    float* V = q + k;
    float loss = 0.0f;
    for (std::size_t rep = 0; rep < S; ++rep) {
        if (sh.n_samples == 0) fail("attempt to calculate the remainder with a divisor of zero");
        const std::uint64_t idx = sh.mod_samples(rng.next_u64());
        check_index(idx, sh.y.size());
        const float label = sh.y[idx];
        const CsrRow r = sh.rows.row_of_id(idx);

        // Forward pass with the current shared parameters.
        std::fill(s, s + 2 * k, 0.0f);
        float F = Rows::load(*sh.w0);
        for (std::size_t p = r.begin; p < r.end; ++p) {
            const std::size_t j = feature_at(sh, p);
            F = F + Rows::load(sh.w[j]);
            Rows::load_row(sh.v + j * k, k, V);
            for (std::size_t f = 0; f < k; ++f) {
                s[f] = s[f] + V[f];
                q[f] = q[f] + V[f] * V[f];
            }
        }
        const float prob = logistic(F + pairwise(s, q, k));
        const float pc = std::min(kClipHigh, std::max(kClipLow, prob));
        const float g = prob - label;  // d loss / d logit, from the unclipped p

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
    return loss;
}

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

FmModel fm_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                 std::span<const float> y, const FmSettings& s) {
    using clock = std::chrono::steady_clock;
    const InteractionIds rows{indptr, indices};
    check_feature_ids(rows, s.n_samples, s.n_features);
    const std::size_t k = s.factors;
    // w and v together, before w is filled.
    ensure_memory_for(checked_mul(checked_mul(s.n_features, checked_add(k, 1)), sizeof(float)));
    FmModel m;
    m.w = make_table<float>(s.n_features);
    m.v = uniform_vector(checked_mul(s.n_features, k), s.seed, 0.01f);

    const std::size_t T = pool_threads();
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
    const std::size_t S = s.n_samples / T + 1;
    Vec<float> losses = make_vec<float>(T);
    for (std::size_t e = 0; e < s.iterations; ++e) {
        const auto t_epoch = clock::now();
        with_row_access(T, [&](auto rows) {
            parallel_tasks(T, [&](std::size_t t) {
                // Element-wise float32 steps: AVX2 code when the CPU has it,
                // the same bits either way.
                run_elementwise([&] {
                    losses[t] = sgd_task<decltype(rows)>(
                        sh, kTaskEpochStream.seed_of(s.seed, e, t), S);
                });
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
