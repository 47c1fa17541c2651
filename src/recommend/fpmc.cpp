#include "fpmc.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "sequence.hpp"
#include "writer.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lodven {
namespace {

// ---------------------------------------------------------------------------
// Striped row locks. A step locks the stripes of its (table, row) pairs in
// ascending stripe order (no deadlock), works on plain memory, and unlocks:
// ~7 atomic exchanges per step instead of one compare-and-swap per element.
// ---------------------------------------------------------------------------

class RowLocks {
public:
    static constexpr int kMaxHeld = 7;

    RowLocks() : flags_(kStripes) {
        for (std::size_t i = 0; i < kStripes; ++i) flags_[i].store(0, std::memory_order_relaxed);
    }

    static std::uint32_t stripe(std::uint64_t table, std::uint64_t row) {
        const std::uint64_t h = (row + (table << 40)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::uint32_t>(h >> (64 - kBits));
    }

    // Locks the distinct stripes of ids[0 .. n), sorting and deduplicating
    // them in place; returns how many are held.
    int lock(std::uint32_t* ids, int n) {
        // Insertion sort that drops duplicates (at most seven entries).
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint32_t x = ids[i];
            int j = m;
            while (j > 0 && ids[j - 1] > x) --j;
            if (j > 0 && ids[j - 1] == x) continue;
            for (int k = m; k > j; --k) ids[k] = ids[k - 1];
            ids[j] = x;
            ++m;
        }
        n = m;
        for (int i = 0; i < n; ++i) acquire(flags_[ids[i]]);
        return n;
    }
    void unlock(const std::uint32_t* ids, int n) {
        for (int i = n - 1; i >= 0; --i) flags_[ids[i]].store(0, std::memory_order_release);
    }

private:
    static constexpr int kBits = 14;
    static constexpr std::size_t kStripes = std::size_t{1} << kBits;

    static void acquire(std::atomic<std::uint32_t>& f) {
        for (int spins = 0;; ++spins) {
            if (f.exchange(1, std::memory_order_acquire) == 0) return;
            while (f.load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
                _mm_pause();
#endif
                // Other engines may share the cores: let a preempted holder run.
                if (++spins > 256) {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }

    Vec<std::atomic<std::uint32_t>> flags_;
};

enum Table : std::uint64_t { kUI, kIU, kIP, kPI, kTF };

// (2 u - 1) * 0.01 for one stream, element by element in row-major order.
Vec<float> uniform_table(std::size_t rows, std::size_t factors, std::uint64_t seed) {
    Vec<float> t = make_vec<float>(checked_mul(rows, factors));
    XorShift64 rng(seed);
    for (float& x : t) x = (2.0f * rng.next_unit_f32() - 1.0f) * 0.01f;
    return t;
}

// The rows as the steps read them. They were checked before training, so a
// bad row here means the caller's arrays changed meanwhile: an index one past
// the entries.
struct StepRowTexts {
    [[noreturn]] static void bad_row(std::size_t, std::int64_t, std::int64_t end, std::size_t len,
                                     std::source_location where) {
        fail_index(static_cast<std::uint64_t>(end), len + 1, where);
    }
};
using SequenceRows = CsrView<std::int64_t, void, StepRowTexts>;

struct Shared {
    const FpmcSettings& s;
    SequenceRows rows;  // the caller's arrays, read in place
    std::optional<std::span<const std::int64_t>> ts;  // only with time factors
    FpmcModel& m;
    RowLocks& locks;
};

// Rows of one step, all distinct memory except `iu_neg`/`ip_neg` that
// equal `iu_next`/`ip_next` when the negative is the next item.
struct StepRows {
    float* ui;
    float* iu_next;
    float* iu_neg;
    float* ip_next;
    float* ip_neg;
    float* pi;
    float* tf;  // null without time factors
};

// The update when the two item rows differ: every pointer names its own
// memory, so the loop runs in vector lanes; each element still gets exactly
// the float32 operations of `update_same_item`, in the same order.
void update_distinct(const StepRows& r, std::size_t f, float a, float lr, float reg) {
    float* __restrict ui = r.ui;
    float* __restrict iun = r.iu_next;
    float* __restrict iug = r.iu_neg;
    float* __restrict ipn = r.ip_next;
    float* __restrict ipg = r.ip_neg;
    float* __restrict pi = r.pi;
    if (r.tf) {
        float* __restrict tf = r.tf;
        for (std::size_t k = 0; k < f; ++k) {
            const float u = ui[k], n = iun[k], g = iug[k], q = ipn[k], h = ipg[k], p = pi[k], t = tf[k];
            const float c = p + t;
            ui[k] = u + lr * (a * (n - g) - reg * u);
            iun[k] = n + lr * (a * u - reg * n);
            iug[k] = g + lr * (-a * u - reg * g);
            tf[k] = t + lr * (a * (q - h) - reg * t);
            pi[k] = p + lr * (a * (q - h) - reg * p);
            ipn[k] = q + lr * (a * c - reg * q);
            ipg[k] = h + lr * (-a * c - reg * h);
        }
    } else {
        for (std::size_t k = 0; k < f; ++k) {
            const float u = ui[k], n = iun[k], g = iug[k], q = ipn[k], h = ipg[k], p = pi[k];
            ui[k] = u + lr * (a * (n - g) - reg * u);
            iun[k] = n + lr * (a * u - reg * n);
            iug[k] = g + lr * (-a * u - reg * g);
            pi[k] = p + lr * (a * (q - h) - reg * p);
            ipn[k] = q + lr * (a * p - reg * q);
            ipg[k] = h + lr * (-a * p - reg * h);
        }
    }
}

// The update when neg == next: both increments land on the same rows, each
// computed from the values read before the element's updates.
void update_same_item(const StepRows& r, std::size_t f, float a, float lr, float reg) {
    for (std::size_t k = 0; k < f; ++k) {
        const float u = r.ui[k], n = r.iu_next[k], g = r.iu_neg[k], q = r.ip_next[k],
                    h = r.ip_neg[k], p = r.pi[k], t = r.tf ? r.tf[k] : 0.0f;
        const float c = r.tf ? p + t : p;
        r.ui[k] = r.ui[k] + lr * (a * (n - g) - reg * u);
        r.iu_next[k] = r.iu_next[k] + lr * (a * u - reg * n);
        r.iu_neg[k] = r.iu_neg[k] + lr * (-a * u - reg * g);
        if (r.tf) r.tf[k] = r.tf[k] + lr * (a * (q - h) - reg * t);
        r.pi[k] = r.pi[k] + lr * (a * (q - h) - reg * p);
        r.ip_next[k] = r.ip_next[k] + lr * (a * c - reg * q);
        r.ip_neg[k] = r.ip_neg[k] + lr * (-a * c - reg * h);
    }
}

// `steps` SGD steps of task t in epoch e.
void fpmc_sgd_task(const Shared& sh, std::size_t t, std::size_t e, std::size_t steps) {
    const FpmcSettings& s = sh.s;
    const std::size_t f = s.factors;
    const float lr = s.learning_rate, reg = s.regularization;
    XorShift64 rng = kTaskEpochStream.stream(s.seed, e, t);
    for (std::size_t step = 0; step < steps; ++step) {
        const std::uint64_t u = rng.next_below(s.n_users);
        // Checked before training and again here: the caller's arrays are
        // read in place, with the interpreter lock released.
        const CsrRow items = sh.rows.row(u);
        const std::uint64_t len = items.size();
        if (len < 2) continue;
        const std::int32_t* row = sh.rows.indices.data() + items.begin;
        const std::uint64_t pos = rng.next_below(len - 1);
        const std::uint64_t prev = sh.rows.id(items.begin + pos);
        const std::uint64_t next = sh.rows.id(items.begin + pos + 1);
        check_index(prev, s.n_items);
        check_index(next, s.n_items);
        std::size_t b = 0;
        if (sh.ts) {
            if (items.end > sh.ts->size()) fail_index(items.end - 1, sh.ts->size());
            const std::int64_t* tr = sh.ts->data() + items.begin;
            b = day_gap_bucket(tr[pos + 1], tr[pos], s.max_time_steps);
        }
        auto in_row = [&](std::uint64_t id) {
            bool found = false;
            for (std::uint64_t j = 0; j < len; ++j) found |= static_cast<std::uint64_t>(row[j]) == id;
            return found;
        };
        std::uint64_t neg = rng.next_below(s.n_items);
        for (int redraw = 0; redraw < 10 && in_row(neg); ++redraw) neg = rng.next_below(s.n_items);

        StepRows r{sh.m.user_item.data() + u * f,     sh.m.item_user.data() + next * f,
                   sh.m.item_user.data() + neg * f,   sh.m.item_prev.data() + next * f,
                   sh.m.item_prev.data() + neg * f,   sh.m.prev_item.data() + prev * f,
                   sh.ts ? sh.m.time->data() + b * f : nullptr};
        std::uint32_t held[RowLocks::kMaxHeld] = {
            RowLocks::stripe(kUI, u),    RowLocks::stripe(kIU, next), RowLocks::stripe(kIU, neg),
            RowLocks::stripe(kIP, next), RowLocks::stripe(kIP, neg),  RowLocks::stripe(kPI, prev),
            RowLocks::stripe(kTF, b)};
        const int n_held = sh.locks.lock(held, sh.ts ? 7 : 6);

        float x_pos = dot_f32(r.ui, f, r.iu_next) + dot_f32(r.ip_next, f, r.pi);
        float x_neg = dot_f32(r.ui, f, r.iu_neg) + dot_f32(r.ip_neg, f, r.pi);
        if (r.tf) {
            x_pos = x_pos + dot_f32(r.ip_next, f, r.tf);
            x_neg = x_neg + dot_f32(r.ip_neg, f, r.tf);
        }
        const float a = 1.0f - fast_sigmoid(x_pos - x_neg);
        if (neg == next)
            update_same_item(r, f, a, lr, reg);
        else
            update_distinct(r, f, a, lr, reg);
        sh.locks.unlock(held, n_held);
    }
}

}  // namespace

FpmcModel fpmc_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                     std::optional<std::span<const std::int64_t>> timestamps,
                     const FpmcSettings& s) {
    using clock = std::chrono::steady_clock;
    // Rows first (their offsets are the caller's limit), then the ids in them.
    if (indptr.size() < checked_add(s.n_users, 1)) fail_index(s.n_users, indptr.size());
    const InteractionIds seqs{indptr, indices};
    std::uint64_t n_transitions = 0;
    for (std::size_t u = 0; u < s.n_users; ++u) {
        const std::size_t len = seqs.row(u).size();
        if (len >= 2) n_transitions += len - 1;
    }
    for (std::size_t u = 0; u < s.n_users; ++u) {
        const CsrRow row = seqs.row(u);
        for (std::size_t j = row.begin; j < row.end; ++j) {
            const std::uint64_t id = seqs.id(j);
            if (id >= s.n_items)
                value_error(fmt::format("indices: item id {} is out of range for n_items={}",
                                        static_cast<std::int64_t>(id), s.n_items));
        }
    }

    const std::size_t f = s.factors;
    // The user table and the three item tables, before any is filled.
    const std::size_t rows = checked_add(s.n_users, checked_mul(3, s.n_items));
    ensure_memory_for(checked_mul(checked_mul(rows, f), sizeof(float)));
    FpmcModel m;
    m.user_item = uniform_table(s.n_users, f, kTableStream.seed_of(s.seed, 0));
    m.item_user = uniform_table(s.n_items, f, kTableStream.seed_of(s.seed, 1));
    m.item_prev = uniform_table(s.n_items, f, kTableStream.seed_of(s.seed, 2));
    m.prev_item = uniform_table(s.n_items, f, kTableStream.seed_of(s.seed, 3));
    const bool time = s.max_time_steps > 0 && timestamps.has_value() && f > 0;
    if (time) m.time = uniform_table(s.max_time_steps, f, kTableStream.seed_of(s.seed, 4));

    const std::size_t T = pool_threads();
    if (s.verbose) {
        stdout_write("  FPMC (Factorized Personalized Markov Chains)\n");
        stdout_write(fmt::format("  Users: {}, Items: {}, Transitions: {}\n", s.n_users, s.n_items,
                                 n_transitions));
        stdout_write(fmt::format("  Factors: {}, lr={}, reg={}\n", f, num_shortest(s.learning_rate),
                                 num_shortest(s.regularization)));
        stdout_write("  ITER |  SAMPLES/s | TIME\n");
        stdout_write("  --------------------------------------\n");
    }
    const auto train_start = clock::now();
    RowLocks locks;
    const Shared sh{s, SequenceRows{indptr, indices}, time ? timestamps : std::nullopt, m, locks};
    for (std::size_t e = 0; e < s.iterations; ++e) {
        const auto epoch_start = clock::now();
        const std::size_t steps = n_transitions / T + 1;
        parallel_each(T, [&](std::size_t t) { fpmc_sgd_task(sh, t, e, steps); });
        if (s.verbose) {
            const double secs = std::chrono::duration<double>(clock::now() - epoch_start).count();
            stdout_write(fmt::format("  {:>4} | {:>10} | {:>6}s\n", e + 1,
                                     num_fixed(static_cast<double>(n_transitions) / secs, 0),
                                     num_fixed(secs, 2)));
        }
    }
    if (s.verbose) {
        const double total = std::chrono::duration<double>(clock::now() - train_start).count();
        stdout_write("  --------------------------------------\n");
        stdout_write(fmt::format("  Total time: {}s\n", num_fixed(total, 1)));
    }
    return m;
}

}  // namespace lodven
