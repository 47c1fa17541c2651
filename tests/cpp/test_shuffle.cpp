// The epoch shuffle: XorShift64's jump-ahead, the parallel shuffle by
// reservations against the sequential Fisher-Yates loop written out here, and
// the epoch shuffle's choice between its two forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "pool.hpp"
#include "rng.hpp"
#include "shuffle.hpp"

namespace {

using namespace lodven;

// The oracle: the loop itself, one draw per swap, nothing ahead.
template <class T>
void fisher_yates(std::vector<T>& v, std::uint64_t state) {
    if (v.size() < 2) return;
    XorShift64 rng(state);
    for (std::size_t j = v.size(); j >= 2; --j) std::swap(v[j - 1], v[rng.next_u64() % j]);
}

const std::uint64_t kSeeds[] = {0, 1, 42, FALLBACK_SEED, 0xFFFFFFFFFFFFFFFFull};

TEST(XorShift64Jump, EqualsThatManySteps) {
    const std::uint64_t lengths[] = {0, 1, 2, 63, 64, 65, 1000, shuffle_detail::kDrawBlock,
                                     100003};
    for (std::uint64_t L : lengths) {
        const XorShift64Jump jump(L);
        EXPECT_EQ(jump.steps(), L);
        for (std::uint64_t seed : kSeeds) {
            XorShift64 g(seed);
            const std::uint64_t start = g.state;
            for (std::uint64_t i = 0; i < L; ++i) g.next_u64();
            EXPECT_EQ(jump(start), g.state) << "jump " << L << " from seed " << seed;
            // Twice: the state 2 L steps on.
            for (std::uint64_t i = 0; i < L; ++i) g.next_u64();
            EXPECT_EQ(jump(jump(start)), g.state) << "two jumps of " << L;
        }
        EXPECT_EQ(jump(0), 0u);
    }
}

// A 12-byte record like the SVD trainer's ratings.
struct Rec {
    std::uint32_t a, b;
    float c;
    bool operator==(const Rec&) const = default;
};

TEST(Shuffle, ParallelEqualsSequentialOverLengthsAndSeeds) {
    ensure_pool();
    constexpr std::size_t L = shuffle_detail::kDrawBlock, C = shuffle_detail::kCommitBlock;
    const std::size_t lengths[] = {0,     1,     2,     3,         17,        C - 1,
                                   C,     C + 1, L - 1, L,         L + 1,     L + 2,
                                   2 * L, 2 * L + 1,    shuffle_detail::kParallelMin - 1,
                                   shuffle_detail::kParallelMin, 1000000};
    ShuffleScratch sc;  // reused across lengths, larger and smaller
    for (std::size_t n : lengths) {
        for (std::uint64_t seed : kSeeds) {
            std::vector<std::uint32_t> want(n);
            std::iota(want.begin(), want.end(), 0u);
            fisher_yates(want, seed);
            std::vector<std::uint32_t> start(n);
            std::iota(start.begin(), start.end(), 0u);
            auto got = start;
            shuffle_parallel(std::span<std::uint32_t>(got), seed, sc);
            ASSERT_EQ(got, want) << "n " << n << " seed " << seed;
            got = start;
            shuffle_epoch(std::span<std::uint32_t>(got), seed, sc);
            ASSERT_EQ(got, want) << "epoch shuffle, n " << n << " seed " << seed;
            got = start;
            shuffle_serial(std::span<std::uint32_t>(got), seed);
            ASSERT_EQ(got, want) << "serial, n " << n << " seed " << seed;
        }
    }
}

TEST(Shuffle, SmallWindowsCarryStepsOverManyRounds) {
    // Windows far smaller than the list (and no sequential tail): most
    // rounds leave steps for later, and carried steps mix with fresh ones.
    const std::size_t windows[] = {1, 2, 7, 100, 5000};
    const std::size_t lengths[] = {2, 3, 50, 4097, 30000};
    ShuffleScratch sc;
    for (std::size_t w : windows)
        for (std::size_t n : lengths)
            for (std::uint64_t seed : {std::uint64_t{3}, std::uint64_t{0}}) {
                std::vector<Rec> want(n);
                for (std::size_t i = 0; i < n; ++i)
                    want[i] = Rec{std::uint32_t(i), std::uint32_t(7 * i), float(i) * 0.5f};
                auto got = want;
                fisher_yates(want, seed);
                shuffle_parallel(std::span<Rec>(got), seed, sc, w);
                ASSERT_EQ(got, want) << "window " << w << " n " << n << " seed " << seed;
            }
}

TEST(Shuffle, EpochsChainFromThePreviousOrder) {
    // Each epoch permutes the previous epoch's order, as the trainers do.
    const std::size_t n = 200000;
    std::vector<std::uint64_t> want(n);
    std::iota(want.begin(), want.end(), std::uint64_t{0});
    auto got = want;
    ShuffleScratch sc;
    for (std::uint64_t e = 0; e < 3; ++e) {
        fisher_yates(want, 999 + e);
        shuffle_epoch(std::span<std::uint64_t>(got), 999 + e, sc);
        ASSERT_EQ(got, want) << "epoch " << e;
    }
}

// The epoch shuffle's dispatch, its length threshold lowered to kMin: the
// reservations run (and leave their partners in the scratch) exactly for
// entries of 8 bytes or more (SVD's 12-byte ratings, SVD++'s 8-byte user
// ids), kMin or more of them, on a pool of several threads outside an entry
// point held to the calling thread. Either way the permutation is
// Fisher-Yates', epoch after epoch from the previous order with the scratch
// kept, as the trainers run it.
template <class T>
void check_epoch_dispatch(std::size_t n, bool alone, std::size_t kMin, const char* what) {
    std::vector<T> want(n);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&want[i], &i, std::min(sizeof(T), sizeof(i)));
    auto got = want;
    const bool parallel =
        sizeof(T) >= 8 && n >= kMin && !alone && pool_threads() > 1;
    ShuffleScratch sc;
    serial_only() = alone;
    for (std::uint64_t e = 0; e < 3; ++e) {
        fisher_yates(want, 77 + e);
        shuffle_detail::shuffle_epoch_from(std::span<T>(got), 77 + e, sc, kMin);
        if (got != want) break;
    }
    serial_only() = false;
    EXPECT_TRUE(got == want) << what << " n " << n << (alone ? " alone" : "");
    EXPECT_EQ(!sc.partner.empty(), parallel) << what << " n " << n << (alone ? " alone" : "");
}

TEST(Shuffle, EpochDispatchAtALoweredThreshold) {
    ensure_pool();
    constexpr std::size_t kMin = 3000;
    for (std::size_t n : {std::size_t{2}, kMin - 1, kMin, kMin + 1, std::size_t{40000}})
        for (bool alone : {false, true}) {
            check_epoch_dispatch<Rec>(n, alone, kMin, "12-byte");
            check_epoch_dispatch<std::uint64_t>(n, alone, kMin, "8-byte");
            check_epoch_dispatch<std::uint32_t>(n, alone, kMin, "4-byte");
        }
}

}  // namespace
