#include "rng.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include "pool.hpp"

namespace lodven {

Vec<float> uniform_vector(std::size_t n, std::uint64_t seed, float scale) {
    // Factor tables are read at random rows.
    Vec<float> out = make_table<float>(n);
    XorShift64 rng(seed);
    for (float& v : out) {
        const float u = rng.next_unit_f32();
        v = ((u + u) + (-1.0f)) * scale;
    }
    return out;
}

Vec<float> seeded_factors(std::size_t rows, std::size_t factors, std::uint64_t seed) {
    return uniform_vector(checked_mul(rows, factors), seed,
                          1.0f / std::sqrt(static_cast<float>(factors)));
}

// Box-Muller, cosine half only, every step in float32. The uniform u1 is
// mapped into [1e-7, 1] before the logarithm so ln never sees 0: with that
// floor |value| <= sqrt(-2 ln 1e-7) ~= 5.68 for scale 1.
Vec<float> gaussian_vector(std::size_t n, std::uint64_t seed, float scale) {
    Vec<float> out = make_vec<float>(n);
    XorShift64 rng(seed);
    constexpr float kShrink = 0.99999988f;  // nearest float32 to 0.9999999
    constexpr float kFloor = 1.0e-7f;
    constexpr float kTwoPi = 6.2831855f;    // nearest float32 to 2 pi
    for (std::size_t i = 0; i < n; ++i) {
        const float u1 = rng.next_unit_f32();
        const float u2 = rng.next_unit_f32();
        const float a = u1 * kShrink + kFloor;  // not fused: -ffp-contract=off
        const float b = u2 * kTwoPi;
        const float r = std::sqrt(std::log(a) * -2.0f);
        out[i] = (r * std::cos(b)) * scale;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Per-thread generator
// ---------------------------------------------------------------------------

namespace {

inline std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// SplitMix64 step: spreads a weak fallback seed over the whole state.
std::uint64_t splitmix64(std::uint64_t& x) noexcept {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Bumped in every forked child, so each thread's generator reseeds there on
// its next use (a getpid() per draw would cost a system call).
std::atomic<long> g_fork_generation{0};
std::once_flag g_atfork_once;

}  // namespace

void ThreadRng::reseed() noexcept {
    generation_ = g_fork_generation.load(std::memory_order_relaxed);
    unsigned char* p = reinterpret_cast<unsigned char*>(s_);
    std::size_t got = 0;
    while (got < sizeof(s_)) {
        const ssize_t r = getrandom(p + got, sizeof(s_) - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got < sizeof(s_)) {
        // No entropy source: the clock, the thread and the process still
        // make streams of different threads and runs differ.
        std::uint64_t x = static_cast<std::uint64_t>(
                              std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (std::hash<std::thread::id>{}(std::this_thread::get_id()) << 1) ^
                          static_cast<std::uint64_t>(getpid()) << 40;
        for (auto& w : s_) w = splitmix64(x);
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = FALLBACK_SEED;  // all-zero state is fixed
}

namespace {

// A 64 x 64 matrix over GF(2) by its columns: col[i] is the image of bit i.
struct BitMatrix {
    std::uint64_t col[64];
    std::uint64_t apply(std::uint64_t x) const noexcept {
        std::uint64_t y = 0;
        for (int i = 0; i < 64; ++i)
            if ((x >> i) & 1) y ^= col[i];
        return y;
    }
    // (this o b): b applied first.
    BitMatrix after(const BitMatrix& b) const noexcept {
        BitMatrix r;
        for (int i = 0; i < 64; ++i) r.col[i] = apply(b.col[i]);
        return r;
    }
};

}  // namespace

XorShift64Jump::XorShift64Jump(std::uint64_t steps) noexcept : steps_(steps) {
    // M^steps by square and multiply, M being one step.
    BitMatrix power, result;
    for (int i = 0; i < 64; ++i) {
        power.col[i] = xorshift64_step(std::uint64_t{1} << i);
        result.col[i] = std::uint64_t{1} << i;
    }
    for (std::uint64_t e = steps; e != 0; e >>= 1) {
        if (e & 1) result = result.after(power);
        power = power.after(power);
    }
    for (int b = 0; b < 8; ++b)
        for (int v = 0; v < 256; ++v) {
            std::uint64_t y = 0;
            for (int bit = 0; bit < 8; ++bit)
                if ((v >> bit) & 1) y ^= result.col[8 * b + bit];
            table_[b][v] = y;
        }
}

std::uint64_t ThreadRng::next_u64() noexcept {
    const std::uint64_t r = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return r;
}

std::uint64_t ThreadRng::below(std::uint64_t n) {
    if (n == 0) [[unlikely]]
        fail("attempt to calculate the remainder with a divisor of zero");
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    std::uint64_t low = static_cast<std::uint64_t>(m);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next_u64()) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

ThreadRng& thread_local_rng() {
    thread_local ThreadRng rng;
    if (rng.generation_ < 0) [[unlikely]]
        std::call_once(g_atfork_once, [] {
            pthread_atfork(nullptr, nullptr,
                           [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
        });
    if (rng.generation_ != g_fork_generation.load(std::memory_order_relaxed)) [[unlikely]]
        rng.reseed();
    return rng;
}

}  // namespace lodven
