// Tidset kernels (wide path against the portable twin and a bit-by-bit
// reference), the walk arena, and the vertical miners (Eclat, equal-support
// promotion, LCM) against brute force over small random inputs and the
// worked examples.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "eclat.hpp"
#include "fin.hpp"
#include "fpgrowth.hpp"
#include "kernels.hpp"
#include "lcm.hpp"
#include "negfin.hpp"
#include "pool.hpp"
#include "tidset.hpp"

extern char** environ;

namespace {

using namespace lodven;
using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;
using Itemsets = std::vector<std::pair<std::uint64_t, U32s>>;  // (support, items) in output order

// The tidset miners over every rank's bitset, from raw input (dense:
// n_rows x n_cols bytes, row-major).
FlatItemsets mine_tidsets_dense(const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols,
                                std::uint64_t min_count, std::optional<std::uint64_t> max_len, TidsetMiner miner) {
    TransactionReader in(DenseTransactions{data, n_rows, n_cols});
    return mine_tidsets(in, min_count, max_len, CsrCount::Rows, miner);
}
FlatItemsets mine_tidsets_csr(std::span<const std::int32_t> indptr, std::span<const std::int32_t> indices,
                              std::uint64_t n_cols, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                              CsrCount counting, TidsetMiner miner) {
    TransactionReader in(CsrTransactions{TransactionRows{indptr, indices}, n_cols});
    return mine_tidsets(in, min_count, max_len, counting, miner);
}

FlatItemsets eclat_mine_dense(const std::uint8_t* d, std::size_t r, std::size_t c, std::uint64_t m,
                              std::optional<std::uint64_t> l) {
    return mine_tidsets_dense(d, r, c, m, l, &eclat_mine_items);
}
FlatItemsets negfin_mine_dense(const std::uint8_t* d, std::size_t r, std::size_t c, std::uint64_t m,
                               std::optional<std::uint64_t> l) {
    return mine_tidsets_dense(d, r, c, m, l, &negfin_mine_items);
}
FlatItemsets lcm_mine_dense(const std::uint8_t* d, std::size_t r, std::size_t c, std::uint64_t m,
                            std::optional<std::uint64_t> l) {
    return mine_tidsets_dense(d, r, c, m, l, &lcm_mine);
}
FlatItemsets lcm_bitsets(std::span<const ItemTidset> sets, std::uint64_t m, std::optional<std::uint64_t> l) {
    return lcm_mine(sets, m, l, TidPolicy::bitsets);
}

template <class T, class A>
std::vector<T> std_vec(const std::vector<T, A>& v) {
    return std::vector<T>(v.begin(), v.end());
}

Itemsets unflatten(const FlatItemsets& f) {
    Itemsets out;
    if (f.offsets.empty()) return out;
    EXPECT_EQ(f.offsets.size(), f.supports.size() + 1);
    for (std::size_t i = 0; i < f.supports.size(); ++i)
        out.push_back({f.supports[i], U32s(f.items.begin() + f.offsets[i], f.items.begin() + f.offsets[i + 1])});
    return out;
}

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// Each path's forms, through its table (the bmi2 path's word loops are the
// avx2 path's own functions).
class TidKernel : public ::testing::TestWithParam<TidPath> {
protected:
    void SetUp() override {
        if (!tid_path_runs(GetParam())) GTEST_SKIP() << "this machine cannot run the path";
        ASSERT_EQ(k().path, GetParam());
    }
    static const TidKernels& k() { return tid_kernels_of(GetParam()); }
};

std::string path_test_name(const ::testing::TestParamInfo<TidPath>& info) { return tid_path_name(info.param); }

std::vector<TidWord> random_words(std::mt19937_64& g, std::size_t n, int density) {
    std::vector<TidWord> w(n);
    for (auto& x : w) {
        x.lo = g();
        x.hi = g();
        for (int k = 0; k < density; ++k) {
            x.lo &= g();
            x.hi &= g();
        }
    }
    return w;
}

std::uint64_t ref_count(const std::vector<TidWord>& a) {
    std::uint64_t c = 0;
    for (const auto& x : a)
        for (int b = 0; b < 64; ++b) c += ((x.lo >> b) & 1) + ((x.hi >> b) & 1);
    return c;
}

TEST_P(TidKernel, AndCountMatchesBitByBitReference) {
    std::mt19937_64 g(11);
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 100u}) {
        for (int density : {0, 1, 3}) {
            auto a = random_words(g, n, density), b = random_words(g, n, density);
            std::vector<TidWord> out(n, TidWord{7, 7}), want(n);
            for (std::size_t i = 0; i < n; ++i) want[i] = TidWord{a[i].lo & b[i].lo, a[i].hi & b[i].hi};
            const std::uint64_t c = k().and_count(a.data(), b.data(), out.data(), n, 0);
            EXPECT_EQ(c, ref_count(want)) << n;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(out[i].lo, want[i].lo);
                EXPECT_EQ(out[i].hi, want[i].hi);
            }
            EXPECT_EQ(k().count(a.data(), n), ref_count(a));
        }
    }
}

TEST_P(TidKernel, AbandonBoundFiresOnlyWhenTheCountCannotReachIt) {
    std::mt19937_64 g(5);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 1 + g() % 40;
        auto a = random_words(g, n, static_cast<int>(g() % 5)), b = random_words(g, n, static_cast<int>(g() % 5));
        std::vector<TidWord> out(n);
        const std::uint64_t full = k().and_count(a.data(), b.data(), out.data(), n, 0);
        const std::uint64_t bound = g() % (128 * n + 2);
        const std::uint64_t got = k().and_count(a.data(), b.data(), out.data(), n, bound);
        if (full >= bound)
            EXPECT_EQ(got, full);
        else
            EXPECT_TRUE(got == 0 || got == full) << got << " " << full;
    }
}

TEST_P(TidKernel, AbandonAfterTheFirstBlock) {
    // 2,048 transactions (16 words), bound 1,100: fewer than 76 common
    // transactions among the first 1,024 stop the intersection after one
    // block; 76 or more do not.
    std::vector<TidWord> a(16, TidWord{~0ull, ~0ull}), b(16, TidWord{0, 0}), out(16, TidWord{9, 9});
    // 75 common bits in the first block.
    for (int t = 0; t < 75; ++t) (t % 128 < 64 ? b[t / 128].lo : b[t / 128].hi) |= 1ull << (t % 64);
    for (std::size_t w = 8; w < 16; ++w) b[w] = TidWord{~0ull, ~0ull};
    EXPECT_EQ(k().and_count(a.data(), b.data(), out.data(), 16, 1100), 0u);
    EXPECT_EQ(out[8].lo, 9u) << "the second block is not touched";
    b[1].lo |= 1ull << 63;  // the 76th common transaction
    EXPECT_EQ(k().and_count(a.data(), b.data(), out.data(), 16, 1100), 76u + 1024u);
}

TEST_P(TidKernel, Subset) {
    std::mt19937_64 g(3);
    for (std::size_t n : {1u, 2u, 3u, 8u, 9u}) {
        auto b = random_words(g, n, 0);
        std::vector<TidWord> a(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = TidWord{b[i].lo & g(), b[i].hi & g()};
        EXPECT_TRUE(k().subset(a.data(), b.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            auto c = a;
            c[i].hi |= ~b[i].hi & (1ull << 40);
            if (c[i].hi != a[i].hi) { EXPECT_FALSE(k().subset(c.data(), b.data(), n)); }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, TidKernel, ::testing::Values(TidPath::avx2, TidPath::portable), path_test_name);

// Packing a tidset to the transactions of a mask on each path (PEXT, the
// log-step extract four tidsets to a vector, the same in plain C++) against
// a bit-by-bit gather, and the counts of many tidsets under one mask against
// the single AND-and-count.
class TidPack : public TidKernel {};

bool bit_of(const std::vector<TidWord>& w, std::size_t t) {
    const TidWord& x = w[t / 128];
    return ((t % 128 < 64 ? x.lo : x.hi) >> (t % 64)) & 1;
}

// The bits of t under m, in order.
std::vector<bool> gathered(const std::vector<TidWord>& t, const std::vector<TidWord>& m) {
    std::vector<bool> want;
    for (std::size_t b = 0; b < 128 * m.size(); ++b)
        if (bit_of(m, b)) want.push_back(bit_of(t, b));
    return want;
}

// Masks of n words: every word all ones (-1), random words ANDed `density`
// times (0 to 6: half the bits down to 1 in 128), one word all ones among
// empty ones (-2, runs of 64 bits), and a single bit per word at its top
// (-3, the longest moves of the log-step extract).
std::vector<TidWord> mask_words(std::mt19937_64& g, std::size_t n, int density) {
    auto m = random_words(g, n, std::max(density, 0));
    if (density == -1)
        for (auto& x : m) x = TidWord{~0ull, ~0ull};
    if (density == -2)
        for (std::size_t i = 0; i < n; ++i) m[i] = i % 3 == 1 ? TidWord{~0ull, 0} : TidWord{0, 0};
    if (density == -3)
        for (auto& x : m) x = TidWord{1ull << 63, 1ull << 63};
    return m;
}

TEST_P(TidPack, CompressGathersTheBitsUnderTheMask) {
    // One source, into a buffer of its own and in place (the output is the
    // source's own buffer, with room for the packed words).
    std::mt19937_64 g(17);
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 17u, 40u}) {
        for (int density : {-1, 0, 1, 3, 6, -2, -3}) {
            auto t = random_words(g, n, static_cast<int>(g() % 3));
            auto m = mask_words(g, n, density);
            const std::vector<bool> want = gathered(t, m);
            // One word more than the packed bits need: written as zeros.
            const std::size_t words = tid_words(want.size()) + 1;
            for (const bool in_place : {false, true}) {
                std::vector<TidWord> out(std::max(words, in_place ? n : 0), TidWord{~0ull, 0x5555});
                if (in_place) std::copy(t.begin(), t.end(), out.begin());
                const TidWord* src = in_place ? out.data() : t.data();
                TidWord* dst = out.data();
                k().compress_many(m.data(), n, &src, 1, &dst, words);
                out.resize(words);
                for (std::size_t b = 0; b < 128 * words; ++b)
                    ASSERT_EQ(bit_of(out, b), b < want.size() && want[b])
                        << "n " << n << " density " << density << " in place " << in_place << " bit " << b;
                EXPECT_EQ(k().count(out.data(), words), static_cast<std::uint64_t>(std::count(want.begin(), want.end(), true)));
                // Spread back under the mask: the bits of t that m holds
                // (the packed words past the packed bits are not read).
                std::vector<TidWord> back(n, TidWord{5, 5});
                k().expand(out.data(), m.data(), n, back.data());
                for (std::size_t i = 0; i < n; ++i) {
                    EXPECT_EQ(back[i].lo, t[i].lo & m[i].lo) << "n " << n << " density " << density << " word " << i;
                    EXPECT_EQ(back[i].hi, t[i].hi & m[i].hi) << "n " << n << " density " << density << " word " << i;
                }
            }
        }
    }
}

TEST_P(TidPack, ExpandingInPlaceIsRefused) {
    // The output would be written before the packed bits under it are
    // read: the kernel stops instead of returning wrong bits.
    std::mt19937_64 g(41);
    const std::size_t n = 9;
    auto m = mask_words(g, n, 1);
    std::vector<TidWord> buf = random_words(g, n, 0);
    EXPECT_ANY_THROW(k().expand(buf.data(), m.data(), n, buf.data()));
    // Overlapping by one word, either way round.
    std::vector<TidWord> wide(2 * n + 1);
    EXPECT_ANY_THROW(k().expand(wide.data(), m.data(), n, wide.data() + tid_words(static_cast<std::size_t>(ref_count(m))) - 1));
    EXPECT_ANY_THROW(k().expand(wide.data() + n - 1, m.data(), n, wide.data()));
    // Side by side is fine.
    EXPECT_NO_THROW(k().expand(wide.data() + n, m.data(), n, wide.data()));
}

TEST_P(TidPack, PlanOfALongMaskIsGivenBack) {
    // Ten million rows: a plan of about 10 MB while a call runs, given back
    // when it ends, on the calling thread and on every pool thread that
    // packs; a short mask's plan is kept for the next call.
    const std::size_t n = tid_words(10'000'000);
    std::mt19937_64 g(43);
    const auto m = mask_words(g, n, 1);
    const auto a = random_words(g, n, 0), b = random_words(g, n, 2);
    const std::size_t words = tid_words(static_cast<std::size_t>(ref_count(m)));
    const auto pack = [&] {
        std::vector<TidWord> oa(words), ob(words), back(n);
        const TidWord* src[] = {a.data(), b.data()};
        TidWord* out[] = {oa.data(), ob.data()};
        k().compress_many(m.data(), n, src, 2, out, words);
        const std::size_t after_pack = tid_pack_plan_bytes();
        k().expand(oa.data(), m.data(), n, back.data());
        EXPECT_EQ(back[n / 2].lo, a[n / 2].lo & m[n / 2].lo);
        return std::max(after_pack, tid_pack_plan_bytes());
    };
    EXPECT_LE(pack(), kTidPlanKeepBytes);
    const std::size_t T = std::max<std::size_t>(pool_threads(), 2);
    std::vector<std::size_t> held(T, ~std::size_t{0});
    parallel_tasks(T, [&](std::size_t t) { held[t] = pack(); });
    for (std::size_t t = 0; t < T; ++t) EXPECT_LE(held[t], kTidPlanKeepBytes) << "task " << t;
    // A census-sized mask (200,000 rows) keeps its plan between calls.
    const std::size_t short_n = tid_words(200'000);
    std::vector<TidWord> o(short_n);
    const TidWord* src = a.data();
    TidWord* dst = o.data();
    k().compress_many(m.data(), short_n, &src, 1, &dst, short_n);
    EXPECT_GT(tid_pack_plan_bytes(), 0u);
    EXPECT_LE(tid_pack_plan_bytes(), kTidPlanKeepBytes);
}

TEST_P(TidPack, CompressManyGathersEachSourceAsAlone) {
    // Sources in runs of four (the vector paths' lanes) with every tail
    // (one to three left, whose lanes repeat the last source), into outputs
    // of exactly the packed words and of more.
    std::mt19937_64 g(29);
    for (std::size_t n : {1u, 2u, 5u, 9u, 33u}) {
        for (int density : {-1, 0, 2, 5, -2, -3}) {
            const auto m = mask_words(g, n, density);
            const std::size_t need = tid_words(gathered(m, m).size());
            for (std::size_t n_src : {1u, 2u, 3u, 4u, 5u, 7u, 9u}) {
                const std::size_t words = need + (n_src % 2);
                std::vector<std::vector<TidWord>> ts, os;
                std::vector<const TidWord*> srcs;
                std::vector<TidWord*> outs;
                for (std::size_t k = 0; k < n_src; ++k) {
                    ts.push_back(random_words(g, n, static_cast<int>(g() % 3)));
                    os.emplace_back(words, TidWord{k, 2 * k + 1});
                }
                for (std::size_t k = 0; k < n_src; ++k) {
                    srcs.push_back(ts[k].data());
                    outs.push_back(os[k].data());
                }
                k().compress_many(m.data(), n, srcs.data(), n_src, outs.data(), words);
                for (std::size_t k = 0; k < n_src; ++k) {
                    const std::vector<bool> want = gathered(ts[k], m);
                    for (std::size_t b = 0; b < 128 * words; ++b)
                        ASSERT_EQ(bit_of(os[k], b), b < want.size() && want[b])
                            << "n " << n << " density " << density << " sources " << n_src << " source " << k
                            << " bit " << b;
                }
            }
        }
    }
}

TEST_P(TidPack, CountManyMatchesAndCountWithItsAbandonBound) {
    std::mt19937_64 g(23);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = g() % 30, n_src = 1 + g() % 6;
        auto m = random_words(g, n, static_cast<int>(g() % 3));
        std::vector<std::vector<TidWord>> src;
        std::vector<const TidWord*> ptr;
        for (std::size_t i = 0; i < n_src; ++i) src.push_back(random_words(g, n, static_cast<int>(g() % 4)));
        for (const auto& s : src) ptr.push_back(s.data());
        const std::uint64_t bound = trial % 4 == 0 ? 0 : g() % (128 * n + 2);
        // The bound against the remaining bits (tid_block_rest), checked
        // against a count by hand: each entry is the bits after its block.
        auto rests = [&](const std::vector<TidWord>& x) {
            std::vector<std::uint32_t> rest(n / kTidBlockWords + 1, 7);
            EXPECT_EQ(tid_block_rest(x.data(), n, rest.data()), (n + kTidBlockWords - 1) / kTidBlockWords);
            for (std::size_t b = 0; b * kTidBlockWords < n; ++b)
                EXPECT_EQ(rest[b],
                          ref_count(std::vector<TidWord>(x.begin() + std::min(n, (b + 1) * kTidBlockWords), x.end())));
            return rest;
        };
        const std::vector<std::uint32_t> rest = rests(m);
        std::vector<std::vector<std::uint32_t>> src_rest;
        std::vector<const std::uint32_t*> src_rest_ptr;
        for (const auto& x : src) src_rest.push_back(rests(x));
        for (const auto& x : src_rest) src_rest_ptr.push_back(x.data());
        for (const int with_rest : {0, 1, 2}) {  // none, the node's, both sides'
            std::vector<std::uint64_t> got(n_src, 99);
            if (with_rest)
                k().count_many(m.data(), n, ptr.data(), n_src, bound, rest.data(),
                                           with_rest == 2 ? src_rest_ptr.data() : nullptr, got.data());
            else
                k().count_many(m.data(), n, ptr.data(), n_src, bound, nullptr, nullptr, got.data());
            for (std::size_t i = 0; i < n_src; ++i) {
                std::vector<TidWord> both(n);
                for (std::size_t w = 0; w < n; ++w)
                    both[w] = TidWord{src[i][w].lo & m[w].lo, src[i][w].hi & m[w].hi};
                const std::uint64_t full = ref_count(both);
                if (full >= bound)
                    EXPECT_EQ(got[i], full) << with_rest;
                else
                    EXPECT_TRUE(got[i] == 0 || got[i] == full) << got[i] << " " << full << " " << with_rest;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, TidPack, ::testing::Values(TidPath::bmi2, TidPath::avx2, TidPath::portable),
                         path_test_name);

// Which path the kernels take: PEXT only where it runs in hardware, the
// log-step packing with AVX2 elsewhere, plain C++ without AVX2, and each
// target turned off by LODVEN_DISABLE_CPU_FEATURES falls back. The rows
// start from real processor signatures (CPUID leaf 1), decoded as the
// process decodes its own.
TEST(TidPathChoice, PextOnlyWhereFastAndEachTargetCanBeTurnedOff) {
    struct Case {
        CpuVendor vendor;
        std::uint32_t signature;
        bool avx2, bmi2;
        unsigned disabled;
        TidPath want;
    };
    const CpuVendor intel = CpuVendor::intel, amd = CpuVendor::amd, hygon = CpuVendor::hygon,
                    other = CpuVendor::other;
    const TidPath P = TidPath::portable, A = TidPath::avx2, B = TidPath::bmi2;
    const Case cases[] = {
        {intel, 0x000906EA, true, true, 0, B},      // Coffee Lake (family 6)
        {intel, 0x000906EA, true, false, 0, A},     // AVX2 without BMI2 (as a VM may report it)
        {intel, 0x000206A7, false, false, 0, P},    // Sandy Bridge: before AVX2
        {intel, 0x000206A7, false, true, 0, P},     // BMI2 without AVX2: PEXT rides on the AVX2 path
        {amd, 0x00660F01, true, true, 0, A},        // Excavator (0x15): microcoded PEXT
        {amd, 0x00800F12, true, true, 0, A},        // Zen 1 (0x17)
        {amd, 0x00830F10, true, true, 0, A},        // Zen 2 (0x17)
        {hygon, 0x00900F01, true, true, 0, A},      // Zen-based Dhyana (0x18)
        {amd, 0x00A20F10, true, true, 0, B},        // Zen 3 (0x19)
        {amd, 0x00A60F12, true, true, 0, B},        // Zen 4 (0x19)
        {amd, 0x00B40F40, true, true, 0, B},        // Zen 5 (0x1A)
        {other, 0x000906EA, true, true, 0, A},      // a vendor not known to be fast
        {intel, 0x000906EA, true, true, kCpuBmi2, A},
        {intel, 0x000906EA, true, true, kCpuAvx2, P},
        {intel, 0x000906EA, true, true, kCpuAvx2 | kCpuBmi2, P},
        {amd, 0x00830F10, true, true, kCpuBmi2, A},
        {amd, 0x00A20F10, true, true, kCpuAvx2, P},
    };
    for (const Case& c : cases) {
        CpuFacts cpu;
        const CpuSignature sig = decode_cpu_signature(c.signature);
        cpu.vendor = c.vendor;
        cpu.family = sig.family;
        cpu.model = sig.model;
        cpu.avx2 = c.avx2;
        cpu.bmi2 = c.bmi2;
        EXPECT_EQ(choose_tid_path(cpu, c.disabled), c.want)
            << "vendor " << static_cast<int>(c.vendor) << " signature " << std::hex << c.signature << " avx2 "
            << c.avx2 << " bmi2 " << c.bmi2 << " disabled " << c.disabled;
    }
    // This process follows the same rule, and only takes a path it can run.
    EXPECT_EQ(tid_path(), choose_tid_path(cpu_facts(), disabled_cpu_features()));
    EXPECT_EQ(tid_kernels().path, tid_path());
    EXPECT_TRUE(tid_path_runs(tid_path()));
}

// The child's half of EachSettingTakesItsPath: what this process read from
// LODVEN_DISABLE_CPU_FEATURES and the path it took, against what the parent
// asks, written to the parent's report file too. Skipped in a plain run.
TEST(TidPathChoice, ThisProcessTakesTheAskedPath) {
    const char* want_path = std::getenv("LODVEN_TEST_WANT_PATH");
    const char* want_targets = std::getenv("LODVEN_TEST_WANT_TARGETS");
    const char* report = std::getenv("LODVEN_TEST_REPORT");
    if (!want_path || !want_targets || !report) GTEST_SKIP() << "run in a child of EachSettingTakesItsPath";
    std::ofstream(report) << disabled_cpu_features() << ' ' << tid_path_name(tid_kernels().path) << '\n';
    EXPECT_EQ(disabled_cpu_features(), std::strtoul(want_targets, nullptr, 10));
    EXPECT_STREQ(tid_path_name(tid_path()), want_path);
    EXPECT_STREQ(tid_path_name(tid_kernels().path), want_path);
}

// Each setting of the variable, read by a fresh process (this test binary
// run again on the test above): the targets it names are turned off and the
// kernels take the path the choice gives for them on this machine; entries
// it does not know leave the default. A process that ignored the variable
// would report the default path and no targets.
TEST(TidPathChoice, EachSettingTakesItsPath) {
    struct Case {
        const char* value;  // null: the variable unset
        unsigned targets;
    };
    const unsigned both = kCpuAvx2 | kCpuBmi2;
    const Case cases[] = {
        {nullptr, 0},          {"", 0},
        {"bmi2", kCpuBmi2},    {"avx2", kCpuAvx2},
        {"avx2,bmi2", both},   {" BMI2\n", kCpuBmi2},
        {"\tAvx2 ,\r\nbmi2 \v", both},
        {"avx2;bmi2", 0},      {"AVX-2", 0},
        {"avx512f, bmi2", kCpuBmi2},
        {"bm i2,,avx2,", kCpuAvx2},
    };
    const std::string report = ::testing::TempDir() + "lodven_tid_path_" + std::to_string(::getpid());
    for (const Case& c : cases) {
        const std::string path = tid_path_name(choose_tid_path(cpu_facts(), c.targets));
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LODVEN_DISABLE_CPU_FEATURES=", 28) != 0 && std::strncmp(*e, "LODVEN_TEST_", 12) != 0)
                env.emplace_back(*e);
        if (c.value) env.push_back(std::string("LODVEN_DISABLE_CPU_FEATURES=") + c.value);
        env.push_back("LODVEN_TEST_WANT_PATH=" + path);
        env.push_back("LODVEN_TEST_WANT_TARGETS=" + std::to_string(c.targets));
        env.push_back("LODVEN_TEST_REPORT=" + report);
        std::vector<char*> envp;
        for (auto& x : env) envp.push_back(x.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe", filter = "--gtest_filter=TidPathChoice.ThisProcessTakesTheAskedPath",
                    brief = "--gtest_brief=1";
        char* argv[] = {exe.data(), filter.data(), brief.data(), nullptr};
        std::remove(report.c_str());
        // The child's own report goes to the file; its banner is not shown.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string shown = c.value ? "'" + std::string(c.value) + "'" : "unset";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "LODVEN_DISABLE_CPU_FEATURES=" << shown;
        unsigned got_targets = 99;
        std::string got_path = "(no report)";
        std::ifstream(report) >> got_targets >> got_path;
        EXPECT_EQ(got_targets, c.targets) << "LODVEN_DISABLE_CPU_FEATURES=" << shown;
        EXPECT_EQ(got_path, path) << "LODVEN_DISABLE_CPU_FEATURES=" << shown;
    }
    std::remove(report.c_str());
}

TEST(TidBitset, WordLayout) {
    EXPECT_EQ(tid_words(128), 1u);
    EXPECT_EQ(tid_words(129), 2u);
    TidBitset b(2);
    b.set(0);
    b.set(64);
    b.set(128);
    EXPECT_EQ(b.data()[0].lo, 1u);
    EXPECT_EQ(b.data()[0].hi, 1u);
    EXPECT_EQ(b.data()[1].lo, 1u);
    EXPECT_THROW(b.set(256), InternalFailure);
}

TEST(TidArena, StackOrderAndStableAddresses) {
    TidArena a(3);
    std::vector<TidWord*> got;
    const auto m0 = a.mark();
    for (int i = 0; i < 100; ++i) {
        TidWord* p = a.top();
        EXPECT_EQ(a.top(), p) << "top without commit stays";
        p[0].lo = static_cast<std::uint64_t>(i);
        p[2].hi = static_cast<std::uint64_t>(i);
        a.commit();
        got.push_back(p);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(got[i][0].lo, static_cast<std::uint64_t>(i));
        EXPECT_EQ(got[i][2].hi, static_cast<std::uint64_t>(i));
    }
    a.release(m0);
    EXPECT_EQ(a.top(), got[0]);
}

// ---------------------------------------------------------------------------
// Miners against brute force.
// ---------------------------------------------------------------------------

// A first-level task that refuses a too large result at once must stop the
// tasks already running: each would otherwise write up to the whole budget
// (gigabytes) before the call fails. Task 1 writes without end until it is
// stopped; task 0 refuses as soon as task 1 has started.
TEST(MinePartsInOrder, RefusalStopsTheRunningTasks) {
    if (pool_threads() < 2) GTEST_SKIP() << "needs two pool threads";
    constexpr std::uint64_t kEmitBound = std::uint64_t{1} << 23;  // 24 Mi items if never stopped
    std::atomic<bool> started{false};
    std::atomic<std::uint64_t> emitted{0};
    FlatBudget budget;
    FlatItemsets dst = flat_started();
    const std::uint32_t items[3] = {0, 1, 2};
    try {
        mine_parts_in_order(dst, 2, [&](std::size_t i) -> FlatItemsets {
            if (i == 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!started.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                throw_itemset_overflow();
            }
            TaskOutput out;
            out.start(&budget);
            started.store(true);
            for (std::uint64_t k = 0; k < kEmitBound; ++k) {
                out.emit(1, std::span<const std::uint32_t>(items, 3));
                emitted.fetch_add(1, std::memory_order_relaxed);
            }
            return out.take();
        }, true);
        FAIL() << "the refusal was not passed on";
    } catch (const PoolCancelled&) {
        FAIL() << "the stopped task's exception was passed on instead of the refusal";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("32-bit offset range"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(started.load());
    // Stopped at its next report, a million items after the refusal at most.
    EXPECT_LT(emitted.load(), kEmitBound / 2);
}

using Rows = std::vector<std::vector<std::uint32_t>>;

std::vector<std::uint8_t> dense_of(const Rows& rows, std::size_t n_cols) {
    std::vector<std::uint8_t> d(rows.size() * n_cols, 0);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (auto j : rows[r]) d[r * n_cols + j] = 1;
    return d;
}

Rows random_rows(std::mt19937_64& g, std::size_t n_rows, std::size_t n_cols, double p) {
    Rows rows(n_rows);
    std::bernoulli_distribution coin(p);
    for (auto& r : rows)
        for (std::uint32_t j = 0; j < n_cols; ++j)
            if (coin(g)) r.push_back(j);
    return rows;
}

// All itemsets with support >= min_count (support >= 1 unless min_count 0),
// as a map from the sorted items to the support.
std::map<U32s, std::uint64_t> brute_frequent(const Rows& rows, std::size_t n_cols, std::uint64_t min_count,
                                             std::optional<std::uint64_t> max_len) {
    std::map<U32s, std::uint64_t> out;
    for (std::uint64_t mask = 1; mask < (1ull << n_cols); ++mask) {
        U32s s;
        for (std::uint32_t j = 0; j < n_cols; ++j)
            if (mask >> j & 1) s.push_back(j);
        if (max_len && s.size() > *max_len) continue;
        std::uint64_t sup = 0;
        for (const auto& r : rows)
            sup += std::all_of(s.begin(), s.end(), [&](std::uint32_t j) { return std::find(r.begin(), r.end(), j) != r.end(); });
        if (sup >= min_count) out[s] = sup;
    }
    return out;
}

std::map<U32s, std::uint64_t> as_map(const Itemsets& xs) {
    std::map<U32s, std::uint64_t> m;
    for (auto [s, items] : xs) {
        std::sort(items.begin(), items.end());
        EXPECT_TRUE(m.emplace(items, s).second) << "itemset emitted twice";
    }
    return m;
}

// Closed among `freq`: no proper superset with the same support.
std::map<U32s, std::uint64_t> closed_of(const Rows& rows, std::size_t n_cols, std::uint64_t min_count,
                                        std::optional<std::uint64_t> max_len) {
    auto all = brute_frequent(rows, n_cols, min_count, std::nullopt);
    std::map<U32s, std::uint64_t> out;
    for (const auto& [s, sup] : all) {
        if (max_len && s.size() > *max_len) continue;
        bool closed = true;
        for (std::uint32_t j = 0; j < n_cols && closed; ++j) {
            if (std::find(s.begin(), s.end(), j) != s.end()) continue;
            U32s t = s;
            t.push_back(j);
            std::sort(t.begin(), t.end());
            auto it = all.find(t);
            if (it != all.end() && it->second == sup) closed = false;
        }
        if (closed) out[s] = sup;
    }
    return out;
}

struct Case {
    std::size_t n_rows, n_cols;
    double p;
    std::uint64_t min_count;
    std::optional<std::uint64_t> max_len;
};

TEST(VerticalMiners, AgreeWithBruteForce) {
    std::mt19937_64 g(2024);
    const Case cases[] = {
        {40, 8, 0.5, 5, std::nullopt}, {40, 8, 0.5, 5, 2},  {40, 8, 0.5, 5, 3},    {300, 9, 0.6, 40, std::nullopt},
        {130, 7, 0.7, 1, std::nullopt}, {20, 6, 0.3, 1, 1}, {129, 10, 0.4, 10, 4}, {5, 5, 0.5, 0, std::nullopt},
        {64, 7, 0.9, 30, std::nullopt}, {2000, 8, 0.5, 400, std::nullopt},
    };
    for (const Case& k : cases) {
        for (int rep = 0; rep < 3; ++rep) {
            Rows rows = random_rows(g, k.n_rows, k.n_cols, k.p);
            auto dense = dense_of(rows, k.n_cols);
            auto want = brute_frequent(rows, k.n_cols, k.min_count, k.max_len);
            // Eclat always emits the frequent single items.
            auto want_eclat = want;
            if (k.max_len && *k.max_len == 0)
                want_eclat = brute_frequent(rows, k.n_cols, k.min_count, 1);
            auto e = eclat_mine_dense(dense.data(), k.n_rows, k.n_cols, k.min_count, k.max_len);
            EXPECT_EQ(as_map(unflatten(e)), want_eclat);
            auto nf = negfin_mine_dense(dense.data(), k.n_rows, k.n_cols, k.min_count, k.max_len);
            EXPECT_EQ(as_map(unflatten(nf)), want);
            auto lc = lcm_mine_dense(dense.data(), k.n_rows, k.n_cols, k.min_count, k.max_len);
            EXPECT_EQ(as_map(unflatten(lc)), closed_of(rows, k.n_cols, k.min_count, k.max_len));
            // FIN: single items whatever max_len is, larger sets only with
            // support >= 1.
            auto want_fin = brute_frequent(rows, k.n_cols, k.min_count, k.max_len);
            for (const auto& [s, sup] : brute_frequent(rows, k.n_cols, k.min_count, 1)) want_fin[s] = sup;
            std::erase_if(want_fin, [](const auto& kv) { return kv.first.size() > 1 && kv.second == 0; });
            auto fi = fin_mine_dense(dense.data(), k.n_rows, k.n_cols, k.min_count, k.max_len);
            EXPECT_EQ(as_map(unflatten(fi)), want_fin);
        }
    }
}

// ---------------------------------------------------------------------------
// Worked examples (exact orders).
// ---------------------------------------------------------------------------

FlatItemsets run_dense(FlatItemsets (*f)(const std::uint8_t*, std::size_t, std::size_t, std::uint64_t,
                                         std::optional<std::uint64_t>),
                       const Rows& rows, std::size_t n_cols, std::uint64_t min_count,
                       std::optional<std::uint64_t> max_len = std::nullopt) {
    auto d = dense_of(rows, n_cols);
    return f(d.data(), rows.size(), n_cols, min_count, max_len);
}

TEST(Eclat, WorkedExample) {
    auto r = run_dense(eclat_mine_dense, {{0, 1}, {0, 1}, {0}, {2}}, 3, 1);
    EXPECT_EQ(std_vec(r.supports), (U64s{3, 2, 2, 1}));
    EXPECT_EQ(std_vec(r.offsets), (U32s{0, 1, 3, 4, 5}));
    EXPECT_EQ(std_vec(r.items), (U32s{0, 0, 1, 1, 2}));
}

TEST(Eclat, RankedButNoRowReachesMinCount) {
    std::vector<std::int32_t> indptr{0, 2}, indices{3, 3};
    auto r = mine_tidsets_csr(indptr, indices, 4, 2, std::nullopt, CsrCount::WholeArray, &eclat_mine_items);
    EXPECT_TRUE(r.supports.empty());
    EXPECT_EQ(std_vec(r.offsets), (U32s{0}));
}

TEST(NegFin, WorkedExample) {
    const Rows rows{{0, 1, 2}, {0, 1, 2}, {0, 1}, {2}};
    auto r = run_dense(negfin_mine_dense, rows, 3, 1);
    EXPECT_EQ(std_vec(r.supports), (U64s{3, 3, 2, 2, 3, 2, 3}));
    EXPECT_EQ(std_vec(r.offsets), (U32s{0, 1, 3, 5, 8, 9, 11, 12}));
    EXPECT_EQ(std_vec(r.items), (U32s{0, 0, 1, 0, 2, 0, 2, 1, 1, 1, 2, 2}));
    auto r2 = run_dense(negfin_mine_dense, rows, 3, 1, 2);
    EXPECT_EQ(unflatten(r2), (Itemsets{{3, {0}}, {3, {0, 1}}, {2, {0, 2}}, {3, {1}}, {2, {1, 2}}, {3, {2}}}));
    auto r0 = run_dense(negfin_mine_dense, rows, 3, 1, 0);
    EXPECT_TRUE(r0.supports.empty());
    EXPECT_EQ(std_vec(r0.offsets), (U32s{0}));
}

TEST(NegFin, LongEqualSupportListsNeedNoMask) {
    // 65 items held by the same rows: the promoted list of the first item
    // has 64 entries. With max_len 2 the pairs come out (no 64-bit mask is
    // shifted); without a limit the result cannot fit and says so.
    for (std::size_t n_cols : {64u, 65u}) {
        Rows rows(3);
        for (auto& r : rows)
            for (std::uint32_t j = 0; j < n_cols; ++j) r.push_back(j);
        auto r = run_dense(negfin_mine_dense, rows, n_cols, 2, 2);
        const std::size_t want = n_cols + n_cols * (n_cols - 1) / 2;
        EXPECT_EQ(r.supports.size(), want);
        auto e = run_dense(eclat_mine_dense, rows, n_cols, 2, 2);
        EXPECT_EQ(as_map(unflatten(r)), as_map(unflatten(e)));
        EXPECT_THROW(run_dense(negfin_mine_dense, rows, n_cols, 2), UserError);
    }
}

TEST(Lcm, WorkedExample) {
    // A=0, B=1, C=2.
    const Rows rows{{0, 1, 2}, {0, 1, 2}, {0}, {0}, {0}, {1}};
    auto r = run_dense(lcm_mine_dense, rows, 3, 2);
    EXPECT_EQ(unflatten(r), (Itemsets{{5, {0}}, {2, {0, 1, 2}}, {3, {1}}}));
    auto r0 = run_dense(lcm_mine_dense, rows, 3, 2, 0);
    EXPECT_TRUE(r0.supports.empty());
    EXPECT_EQ(std_vec(r0.offsets), (U32s{0}));
}

TEST(Lcm, IdenticalColumnsComeOutTogether) {
    const Rows rows{{0, 1}, {0, 1}, {2}, {2, 1, 0}, {2}};
    auto r = run_dense(lcm_mine_dense, rows, 3, 1);
    EXPECT_EQ(unflatten(r), (Itemsets{{3, {0, 1}}, {1, {0, 1, 2}}, {3, {2}}}));
}

TEST(Fin, WorkedExample) {
    // A=0, B=1, C=2; A and B tie and rank by id.
    auto r = run_dense(fin_mine_dense, {{0, 1}, {0, 1}, {0}, {1, 2}}, 3, 2);
    EXPECT_EQ(unflatten(r), (Itemsets{{3, {0}}, {2, {0, 1}}, {3, {1}}}));
}

TEST(Fin, RowsOutOfOrderOrOutOfRangeAreAnInternalFailure) {
    // The tree below a node would hold an earlier rank, or no rank at all.
    const std::vector<std::int32_t> item_of_rank{0, 1, 2};
    for (const std::vector<std::uint32_t>& ranks : {std::vector<std::uint32_t>{0, 2, 1}, std::vector<std::uint32_t>{0, 1, 3}}) {
        const std::vector<std::uint64_t> ends{3};
        for (const FinPath p : {FinPath::automatic, FinPath::classes, FinPath::reference})
            EXPECT_THROW(fin_mine(ranks, ends, item_of_rank, 1, std::nullopt, p), InternalFailure);
    }
}

TEST(Fin, RepeatedCsrIdCountsForTheLastItem) {
    // Row 0 lists item 1 twice: its count is 3 (rank 0 ahead of item 0),
    // and the pair (1, 0)... is emitted with the row counted once, since
    // its last item (0) is not repeated.
    std::vector<std::int32_t> indptr{0, 3, 4}, indices{1, 1, 0, 1};
    auto r = fin_mine_csr(indptr, indices, 2, 1, std::nullopt);
    EXPECT_EQ(unflatten(r), (Itemsets{{3, {1}}, {1, {1, 0}}, {1, {0}}}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Sparse branches: occurrence lists against the bitset walk (exact arrays,
// order included) and against brute force.
// ---------------------------------------------------------------------------

namespace {

using PolicyMiner = FlatItemsets (*)(std::span<const ItemTidset>, std::uint64_t, std::optional<std::uint64_t>,
                                     TidPolicy);

// One tidset per column, column j's probability falling from p_hi to p_lo so
// that frequent and rare items meet in one walk. With `copy` > 0, a column
// takes the previous column's bit with that probability instead of its own
// draw, so columns nest and tie (equal supports, closures of several items)
// deep in the walk too.
Vec<ItemTidset> skewed_tidsets(std::mt19937_64& g, std::size_t n_rows, std::size_t n_cols, double p_hi,
                               double p_lo, Rows& rows, double copy = 0) {
    rows.assign(n_rows, {});
    std::vector<std::int32_t> ids(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) ids[j] = static_cast<std::int32_t>(j);
    Vec<ItemTidset> sets = make_item_tidsets(std::span<const std::int32_t>(ids.data(), n_cols), n_rows);
    std::uniform_real_distribution<double> u(0, 1);
    for (std::size_t t = 0; t < n_rows; ++t)
        for (std::size_t j = 0; j < n_cols; ++j) {
            const double p = p_hi + (p_lo - p_hi) * static_cast<double>(j) / static_cast<double>(std::max<std::size_t>(1, n_cols - 1));
            const bool prev = j > 0 && !rows[t].empty() && rows[t].back() == j - 1;
            if (j > 0 && copy > 0 && u(g) < copy ? prev : u(g) < p) {
                rows[t].push_back(static_cast<std::uint32_t>(j));
                sets[j].bitset.set(t);
            }
        }
    return sets;
}

struct SparseCase {
    std::size_t n_rows, n_cols;
    double p_hi, p_lo;
    std::uint64_t min_count;
    std::optional<std::uint64_t> max_len;
    bool brute;  // small enough for the brute-force oracle
    double copy = 0;
};

const SparseCase kSparseCases[] = {
    {300, 10, 0.6, 0.05, 3, std::nullopt, true},   {1000, 12, 0.3, 0.01, 2, std::nullopt, true},
    {129, 8, 0.9, 0.2, 1, 2, true},                {200, 9, 0.5, 0.02, 0, 3, true},
    {5000, 60, 0.2, 0.002, 4, std::nullopt, false}, {3000, 40, 0.7, 0.05, 60, std::nullopt, false},
    {2500, 80, 0.05, 0.001, 2, 3, false},
    // Nested and tied columns: promotions and multi-item closures on cut
    // rows several levels down.
    {400, 12, 0.5, 0.05, 2, std::nullopt, true, 0.6}, {3000, 50, 0.25, 0.005, 4, std::nullopt, false, 0.4},
    {3000, 50, 0.25, 0.005, 4, 4, false, 0.4},
    // Many rows over many items: deep branches on cut rows, big enough that
    // their classes split into parallel tasks (about 180,000 itemsets).
    {20000, 150, 0.1, 0.001, 6, std::nullopt, false, 0.3},
    // Sparse rows with runs of consecutive items: the first level on rows,
    // the runs' dense classes delivered into bitsets over their rows (from
    // the first-level rows and from cut ones) and packed below.
    {30000, 400, 0.05, 0.002, 30, std::nullopt, false, 0.6},
    {30000, 600, 0.03, 0.001, 20, std::nullopt, false, 0.5},
    // Short nested rows, many of them equal past a node's core: LCM's nodes
    // on rows cut and merge them and hand their children bitsets packed from
    // the merged rows (a row of weight m as m bits), packed branches turn
    // back to rows, and bitset branches pack.
    {10000, 100, 0.05, 0.005, 3, std::nullopt, false, 0.5},
    // Few columns, some rare: LCM's bitset branches turn to rows and those
    // pack their children again (against brute force).
    {3000, 14, 0.4, 0.001, 2, std::nullopt, true, 0.4},
};

// The forms each miner's walk can be held to besides bitsets throughout.
constexpr TidPolicy kRowsForms[] = {TidPolicy::lists, TidPolicy::automatic};
constexpr TidPolicy kAllForms[] = {TidPolicy::lists, TidPolicy::automatic, TidPolicy::packed, TidPolicy::mixed};

void check_policies(const char* name, PolicyMiner miner, bool closed, bool singles_always,
                    std::span<const TidPolicy> forms = kRowsForms) {
    std::mt19937_64 g(77);
    for (const SparseCase& k : kSparseCases) {
        Rows rows;
        const Vec<ItemTidset> sets = skewed_tidsets(g, k.n_rows, k.n_cols, k.p_hi, k.p_lo, rows, k.copy);
        const FlatItemsets bits = miner(sets, k.min_count, k.max_len, TidPolicy::bitsets);
        for (TidPolicy p : forms) {
            const FlatItemsets got = miner(sets, k.min_count, k.max_len, p);
            SCOPED_TRACE(::testing::Message() << name << " rows " << k.n_rows << " cols " << k.n_cols << " policy "
                                              << static_cast<int>(p));
            EXPECT_EQ(std_vec(got.supports), std_vec(bits.supports));
            EXPECT_EQ(std_vec(got.offsets), std_vec(bits.offsets));
            EXPECT_EQ(std_vec(got.items), std_vec(bits.items));
        }
        if (!k.brute) continue;
        const FlatItemsets lists = miner(sets, k.min_count, k.max_len, TidPolicy::lists);
        auto want = closed ? closed_of(rows, k.n_cols, k.min_count, k.max_len)
                           : brute_frequent(rows, k.n_cols, k.min_count, k.max_len);
        if (singles_always && k.max_len && *k.max_len == 0) want = brute_frequent(rows, k.n_cols, k.min_count, 1);
        EXPECT_EQ(as_map(unflatten(lists)), want) << name;
    }
}

}  // namespace

TEST(SparseBranches, EclatListsMatchBitsets) { check_policies("eclat", &eclat_mine_items, false, true, kAllForms); }
TEST(SparseBranches, NegFinListsMatchBitsets) { check_policies("negfin", &negfin_mine_items, false, false, kAllForms); }
// LCM's forms: bitsets never cut a child's space, `packed` cuts every one it
// can, the others by cost (packed and unpacked child spaces, kept ranks and
// containment rejection on both).
TEST(SparseBranches, LcmListsMatchBitsets) { check_policies("lcm", &lcm_mine, true, false, kAllForms); }

// The entry points build their first level from the reader's ranked rows,
// with bitsets only from the first rank whose class needs them (LCM's: none,
// where rows pay): the arrays must equal those of the walk over every rank's
// bitset, on CSR rows that repeat ids and list them out of order. Some case
// must leave the early ranks without bitsets while later ones have theirs.
TEST(SparseBranches, FirstLevelFromRowsMatchesBitsets) {
    std::mt19937_64 g(123);
    bool partial = false;
    // Short rows over many items and words: the early ranks read their rows,
    // the last few build their classes from bitsets.
    std::vector<SparseCase> cases(std::begin(kSparseCases), std::end(kSparseCases));
    cases.push_back({40000, 600, 0.02, 0.0005, 5, std::nullopt, false});
    for (const SparseCase& k : cases) {
        if (k.min_count == 0 || (k.max_len && *k.max_len < 2)) continue;  // entries keep to bitsets there
        Rows rows;
        skewed_tidsets(g, k.n_rows, k.n_cols, k.p_hi, k.p_lo, rows, k.copy);
        std::vector<std::int32_t> indptr{0}, indices;
        for (auto r : rows) {
            std::shuffle(r.begin(), r.end(), g);
            for (std::size_t i = 0; i < r.size(); ++i) {
                indices.push_back(static_cast<std::int32_t>(r[i]));
                if (i % 3 == 1) indices.push_back(static_cast<std::int32_t>(r[i]));  // repeated id
            }
            indptr.push_back(static_cast<std::int32_t>(indices.size()));
        }
        const std::span<const std::int32_t> ip(indptr.data(), indptr.size()), ix(indices.data(), indices.size());
        SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " cols " << k.n_cols);
        {
            TransactionReader in(CsrTransactions{TransactionRows{ip, ix}, k.n_cols});
            const auto ranking = in.rank_items(k.min_count, CsrCount::WholeArray);
            ASSERT_TRUE(ranking);
            const RowsFirstLevel first = rows_first_level(in, *ranking, k.min_count);
            ASSERT_TRUE(first.rows);
            TransactionReader in2(CsrTransactions{TransactionRows{ip, ix}, k.n_cols});
            const Vec<ItemTidset> whole = item_tidsets(in2, *ranking);
            ASSERT_EQ(first.sets.size(), whole.size());
            for (std::size_t r = 0; r < whole.size(); ++r) {
                EXPECT_EQ(first.sets[r].item, whole[r].item);
                if (r < first.first_bitset) {
                    EXPECT_EQ(first.sets[r].bitset.n_words(), 0u);
                    continue;
                }
                ASSERT_EQ(first.sets[r].bitset.n_words(), first.n_words);
                for (std::size_t w = 0; w < first.n_words; ++w) {
                    EXPECT_EQ(first.sets[r].bitset.data()[w].lo, whole[r].bitset.data()[w].lo);
                    EXPECT_EQ(first.sets[r].bitset.data()[w].hi, whole[r].bitset.data()[w].hi);
                }
            }
            partial = partial || (first.first_bitset > 0 && first.first_bitset + 1 < whole.size());
        }
        // Eclat's entry walks in lexicographic order (its head last where the
        // first level is bitsets alone).
        const std::pair<TidsetMiner, RowsMiner> miners[] = {{&eclat_mine_items, &eclat_mine_first_level},
                                                            {&negfin_mine_items, &negfin_mine_first_level}};
        for (const auto& [whole, on_rows] : miners) {
            const FlatItemsets want = mine_tidsets_csr(ip, ix, k.n_cols, k.min_count, k.max_len, CsrCount::WholeArray, whole);
            TransactionReader in(CsrTransactions{TransactionRows{ip, ix}, k.n_cols});
            const FlatItemsets got = mine_tidsets_on_rows(in, k.min_count, k.max_len, CsrCount::WholeArray, whole, on_rows);
            EXPECT_EQ(std_vec(got.supports), std_vec(want.supports));
            EXPECT_EQ(std_vec(got.offsets), std_vec(want.offsets));
            EXPECT_EQ(std_vec(got.items), std_vec(want.items));
        }
        // LCM's entry walks the rows read from the input, without first-level
        // tidsets, where rows pay (the larger sparse cases here), else the
        // tidsets: the arrays of the bitset walk either way.
        const FlatItemsets want = mine_tidsets_csr(ip, ix, k.n_cols, k.min_count, k.max_len, CsrCount::Rows, &lcm_bitsets);
        TransactionReader in(CsrTransactions{TransactionRows{ip, ix}, k.n_cols});
        const FlatItemsets got = lcm_mine_transactions(in, k.min_count, k.max_len);
        EXPECT_EQ(std_vec(got.supports), std_vec(want.supports));
        EXPECT_EQ(std_vec(got.offsets), std_vec(want.offsets));
        EXPECT_EQ(std_vec(got.items), std_vec(want.items));
    }
    EXPECT_TRUE(partial) << "no case left early ranks without bitsets";
}

// Categorical rows as in survey data: a column every row holds, then
// n_attr attributes of n_val one-hot columns each, values skewed (the first
// most likely) and each attribute taking the previous one's value with
// probability `copy`.
Vec<ItemTidset> categorical_tidsets(std::mt19937_64& g, std::size_t n_rows, std::size_t n_attr, std::size_t n_val,
                                    double copy, Rows& rows) {
    const std::size_t n_cols = 1 + n_attr * n_val;
    rows.assign(n_rows, {});
    std::vector<std::int32_t> ids(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) ids[j] = static_cast<std::int32_t>(j);
    Vec<ItemTidset> sets = make_item_tidsets(std::span<const std::int32_t>(ids.data(), n_cols), n_rows);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> weight(n_val);
    for (std::size_t v = 0; v < n_val; ++v) weight[v] = 1.0 / static_cast<double>((v + 1) * (v + 1));
    std::discrete_distribution<std::size_t> pick(weight.begin(), weight.end());
    for (std::size_t t = 0; t < n_rows; ++t) {
        rows[t].push_back(0);
        sets[0].bitset.set(t);
        std::size_t prev = 0;
        for (std::size_t a = 0; a < n_attr; ++a) {
            const std::size_t v = a > 0 && u(g) < copy ? prev : pick(g);
            const std::uint32_t col = static_cast<std::uint32_t>(1 + a * n_val + v);
            rows[t].push_back(col);
            sets[col].bitset.set(t);
            prev = v;
        }
    }
    return sets;
}

// Dense transactions as the bitset walk of LCM meets them: one universal
// column and nearly universal values, so one long chain of items carries
// most of the work, branches hold a small part of the rows (tidsets packed
// to them several levels deep) and their candidates split into parallel
// tasks. The arrays must equal the row walk's (which never packs), order
// included, and the brute-force closed sets where the width allows.
TEST(DenseBranches, LcmPackedWalkMatchesRowsAndBruteForce) {
    struct DenseCase {
        std::size_t n_rows, n_attr, n_val;
        double copy;
        std::uint64_t min_count;
        std::optional<std::uint64_t> max_len;
        bool brute;
    };
    const DenseCase cases[] = {
        {1500, 3, 4, 0.5, 20, std::nullopt, true}, {1500, 3, 4, 0.5, 20, 2, true},
        {2000, 4, 3, 0.6, 1, std::nullopt, true},  {5000, 12, 3, 0.6, 100, std::nullopt, false},
        {4000, 10, 4, 0.6, 40, 5, false},
    };
    std::mt19937_64 g(31);
    for (const DenseCase& k : cases) {
        Rows rows;
        const Vec<ItemTidset> sets = categorical_tidsets(g, k.n_rows, k.n_attr, k.n_val, k.copy, rows);
        const FlatItemsets lists = lcm_mine(sets, k.min_count, k.max_len, TidPolicy::lists);
        for (TidPolicy p : {TidPolicy::bitsets, TidPolicy::automatic, TidPolicy::packed}) {
            const FlatItemsets got = lcm_mine(sets, k.min_count, k.max_len, p);
            SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " attributes " << k.n_attr << " policy "
                                              << static_cast<int>(p));
            EXPECT_EQ(std_vec(got.supports), std_vec(lists.supports));
            EXPECT_EQ(std_vec(got.offsets), std_vec(lists.offsets));
            EXPECT_EQ(std_vec(got.items), std_vec(lists.items));
        }
        if (k.brute)
            EXPECT_EQ(as_map(unflatten(lists)), closed_of(rows, 1 + k.n_attr * k.n_val, k.min_count, k.max_len));
    }
}

// Rows as FIN takes them: the ranks of the rows that hold an item, one row
// after the other (ends[t] closes row t), and the item of each rank (ranks
// in reverse item order).
struct FinRows {
    std::vector<std::uint32_t> ranks;
    std::vector<std::uint64_t> ends;
    std::vector<std::int32_t> item_of_rank;
};

FinRows fin_rows(const Rows& rows, std::size_t n_cols) {
    FinRows out;
    for (const auto& r : rows) {
        if (r.empty()) continue;
        out.ranks.insert(out.ranks.end(), r.begin(), r.end());
        out.ends.push_back(out.ranks.size());
    }
    out.item_of_rank.resize(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) out.item_of_rank[j] = static_cast<std::int32_t>(n_cols - 1 - j);
    return out;
}

// FIN's paths (the plain N-list walk as reference, sibling merges, subtree
// deliveries, packed bitsets, the class walk choosing among them per class,
// the tidset walk, and the automatic choice) must give the same arrays on
// the same ranked rows, order included, and the itemsets FP-growth finds in
// the same rows. The rows of the last cases are long: dense columns that
// turn classes to bitsets at the first level, a long sparse tail whose
// branches stay on lists, nested columns.
TEST(SparseBranches, FinTidsetWalkMatchesNLists) {
    std::mt19937_64 g(91);
    // Each case with the path the automatic choice must take: the class walk
    // over the tree (true) or the tidset walk (false).
    struct FinCase {
        SparseCase k;
        bool walks_tree;
    };
    std::vector<FinCase> cases;
    for (const SparseCase& k : kSparseCases) cases.push_back({k, false});
    cases.push_back({{1500, 40, 0.9, 0.3, 300, std::nullopt, false}, false});
    cases.push_back({{3000, 90, 0.5, 0.05, 100, std::nullopt, false, 0.3}, false});
    cases.push_back({{2000, 60, 0.7, 0.1, 120, 4, false, 0.5}, false});
    cases.push_back({{800, 40, 0.8, 0.2, 0, 3, false}, false});
    // Many long rows: dense ones whose tree shares most prefixes (the
    // automatic path walks the tree), and sparse ones it hardly compresses
    // (the tidset walk).
    cases.push_back({{6000, 24, 0.95, 0.7, 3000, 5, false}, true});
    // The same past 12,000 rows: the tidset walk.
    cases.push_back({{13000, 24, 0.95, 0.7, 6500, 3, false}, false});
    cases.push_back({{5000, 200, 0.3, 0.05, 150, 3, false}, false});
    const FinPath paths[] = {FinPath::automatic, FinPath::classes, FinPath::merge, FinPath::deliver,
                             FinPath::bitsets, FinPath::vertical};
    for (const auto& [k, walks_tree] : cases) {
        Rows rows;
        skewed_tidsets(g, k.n_rows, k.n_cols, k.p_hi, k.p_lo, rows, k.copy);
        const auto [ranks, ends, item_of_rank] = fin_rows(rows, k.n_cols);
        const FlatItemsets ref = fin_mine(ranks, ends, item_of_rank, k.min_count, k.max_len, FinPath::reference);
        SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " cols " << k.n_cols);
        EXPECT_EQ(fin_walks_tree(ranks, ends), walks_tree) << "dense rows share their prefixes, sparse ones not";
        EXPECT_GT(ref.supports.size(), k.n_cols / 2);
        for (const FinPath p : paths) {
            const FlatItemsets a = fin_mine(ranks, ends, item_of_rank, k.min_count, k.max_len, p);
            SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(p));
            EXPECT_EQ(std_vec(a.supports), std_vec(ref.supports));
            EXPECT_EQ(std_vec(a.offsets), std_vec(ref.offsets));
            EXPECT_EQ(std_vec(a.items), std_vec(ref.items));
        }
        if (k.min_count == 0) continue;
        // FP-growth over the same rows, as CSR of the items.
        std::vector<std::int32_t> indptr{0}, indices;
        for (const auto& r : rows) {
            for (const std::uint32_t j : r) indices.push_back(item_of_rank[j]);
            indptr.push_back(static_cast<std::int32_t>(indices.size()));
        }
        const FlatItemsets fp = fpgrowth_mine_csr(indptr, indices, k.n_cols, k.min_count, k.max_len);
        auto want = as_map(unflatten(fp));
        if (k.max_len && *k.max_len == 0) want = as_map(unflatten(fpgrowth_mine_csr(indptr, indices, k.n_cols, k.min_count, 1)));
        EXPECT_EQ(as_map(unflatten(ref)), want);
    }
}

// Rows of skewed_tidsets over n_cols - n_dense columns, moved up by n_dense,
// with the first n_dense columns in 95-99% of the rows in front.
Rows rows_with_dense_head(std::mt19937_64& g, std::size_t n_rows, std::size_t n_dense, std::size_t n_cols,
                          double p_hi, double p_lo, double copy) {
    Rows rows;
    skewed_tidsets(g, n_rows, n_cols - n_dense, p_hi, p_lo, rows, copy);
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& r : rows) {
        for (std::uint32_t& j : r) j += static_cast<std::uint32_t>(n_dense);
        for (std::size_t d = n_dense; d-- > 0;)
            if (u(g) < 0.99 - 0.04 * static_cast<double>(d) / static_cast<double>(n_dense))
                r.insert(r.begin(), static_cast<std::uint32_t>(d));
    }
    return rows;
}

// Dense columns (a few in nearly every row) walked with their head last and
// put back in rank order: Eclat's entry and FIN's tidset walk give the
// arrays of the walk in rank order, order included, with and without
// max_len, and with fewer ranks than a head needs.
TEST(HeadLast, EclatAndFinKeepTheRankOrder) {
    struct HeadCase {
        std::size_t n_rows, n_dense, n_cols;  // the first n_dense columns in 95-99% of the rows
        double p_hi, p_lo;                    // the others' probabilities, falling
        std::uint64_t min_count;
        std::optional<std::uint64_t> max_len;
        double copy;
    };
    const HeadCase cases[] = {
        {3000, 4, 40, 0.3, 0.01, 40, std::nullopt, 0.4}, {3000, 4, 40, 0.3, 0.01, 40, 3, 0.4},
        {2000, 5, 36, 0.4, 0.05, 100, std::nullopt, 0.5}, {2000, 5, 36, 0.4, 0.05, 100, 2, 0.5},
        {4000, 8, 60, 0.2, 0.005, 200, std::nullopt, 0.3}, {1500, 4, 24, 0.5, 0.1, 60, std::nullopt, 0.3},
        {600, 3, 40, 0.5, 0.1, 30, 4, 0.2},
    };
    std::mt19937_64 g(404);
    for (const HeadCase& k : cases) {
        const Rows rows = rows_with_dense_head(g, k.n_rows, k.n_dense, k.n_cols, k.p_hi, k.p_lo, k.copy);
        std::vector<std::int32_t> indptr{0}, indices;
        for (const auto& r : rows) {
            for (const std::uint32_t j : r) indices.push_back(static_cast<std::int32_t>(j));
            indptr.push_back(static_cast<std::int32_t>(indices.size()));
        }
        const std::span<const std::int32_t> ip(indptr.data(), indptr.size()), ix(indices.data(), indices.size());
        SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " cols " << k.n_cols << " max_len "
                                          << (k.max_len ? static_cast<int>(*k.max_len) : -1));
        const FlatItemsets want = mine_tidsets_csr(ip, ix, k.n_cols, k.min_count, k.max_len, CsrCount::WholeArray,
                                                   &eclat_mine_items);
        EXPECT_GT(want.supports.size(), 2 * k.n_cols);
        TransactionReader in(CsrTransactions{TransactionRows{ip, ix}, k.n_cols});
        const FlatItemsets got = eclat_mine_transactions(in, k.min_count, k.max_len);
        EXPECT_EQ(std_vec(got.supports), std_vec(want.supports));
        EXPECT_EQ(std_vec(got.offsets), std_vec(want.offsets));
        EXPECT_EQ(std_vec(got.items), std_vec(want.items));
        const auto [ranks, ends, item_of_rank] = fin_rows(rows, k.n_cols);
        // The dense columns meet in nearly every row: the walks take the head
        // last wherever there is one (32 ranks or more).
        EXPECT_EQ(head_pays(rows_holding_first(ranks, ends), rows_holding_any(ends), head_size(k.n_cols)),
                  k.n_cols >= 2 * kHeadRanks);
        const FlatItemsets ref = fin_mine(ranks, ends, item_of_rank, k.min_count, k.max_len, FinPath::reference);
        const FlatItemsets fin = fin_mine(ranks, ends, item_of_rank, k.min_count, k.max_len, FinPath::vertical);
        EXPECT_EQ(std_vec(fin.supports), std_vec(ref.supports));
        EXPECT_EQ(std_vec(fin.offsets), std_vec(ref.offsets));
        EXPECT_EQ(std_vec(fin.items), std_vec(ref.items));
        // The equal-support miner over the supports of that walk (where few
        // pairs tie) writes what its own walk writes.
        const FlatItemsets nf_want = mine_tidsets_csr(ip, ix, k.n_cols, k.min_count, k.max_len, CsrCount::WholeArray,
                                                      &negfin_mine_items);
        TransactionReader in2(CsrTransactions{TransactionRows{ip, ix}, k.n_cols});
        const FlatItemsets nf = negfin_mine_transactions(in2, k.min_count, k.max_len);
        EXPECT_EQ(std_vec(nf.supports), std_vec(nf_want.supports));
        EXPECT_EQ(std_vec(nf.offsets), std_vec(nf_want.offsets));
        EXPECT_EQ(std_vec(nf.items), std_vec(nf_want.items));
    }
}

// The head is taken where its most frequent item is in at least
// kHeadRowShare of the rows, the same on ranked rows and on the first
// level's bitsets.
TEST(HeadLast, HeadPaysWhereItsFirstItemIsInManyRows) {
    struct Case {
        std::size_t n_rows, n_dense, n_cols;  // the first n_dense columns in 95-99% of the rows
        double p_hi, p_lo;
        bool pays;
    };
    const Case cases[] = {
        {3000, 4, 40, 0.3, 0.01, true}, {2000, 8, 60, 0.2, 0.005, true}, {1000, 1, 40, 0.15, 0.01, true},
        {3000, 0, 40, 0.9, 0.5, true},    // no dense column, the first in 90% of the rows
        {4000, 0, 60, 0.25, 0.01, false}, // long tails
        {5000, 0, 200, 0.1, 0.001, false}, {2000, 0, 40, 0.25, 0.1, false}, {2000, 0, 40, 0.45, 0.1, true},
    };
    std::mt19937_64 g(17);
    for (const Case& k : cases) {
        Rows rows = rows_with_dense_head(g, k.n_rows, k.n_dense, k.n_cols, k.p_hi, k.p_lo, 0.0);
        // Ranks by support, as the miners rank them.
        std::vector<std::size_t> count(k.n_cols);
        for (const auto& r : rows)
            for (const std::uint32_t j : r) ++count[j];
        std::vector<std::uint32_t> order(k.n_cols), rank(k.n_cols);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return count[a] > count[b]; });
        for (std::uint32_t r = 0; r < k.n_cols; ++r) rank[order[r]] = r;
        for (auto& r : rows) {
            for (std::uint32_t& j : r) j = rank[j];
            std::sort(r.begin(), r.end());
        }
        const auto [ranks, ends, item_of_rank] = fin_rows(rows, k.n_cols);
        const std::size_t head = head_size(k.n_cols), n = ends.size(), n_words = tid_words(n);
        ASSERT_EQ(head, kHeadRanks);
        Vec<ItemTidset> sets(1);
        sets[0].bitset = TidBitset(n_words);
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint64_t e = i == 0 ? 0 : ends[i - 1]; e < ends[i]; ++e)
                if (ranks[e] == 0) sets[0].bitset.set(i);
        const double share = static_cast<double>(count[order[0]]) / static_cast<double>(n);
        SCOPED_TRACE(::testing::Message() << "cols " << k.n_cols << " dense " << k.n_dense << " share " << share);
        EXPECT_EQ(share >= kHeadRowShare, k.pays);
        EXPECT_EQ(head_pays(rows_holding_first(ranks, ends), rows_holding_any(ends), head), k.pays);
        EXPECT_EQ(head_pays(tid_count(sets[0].bitset.data(), n_words), n, head), k.pays);
        EXPECT_FALSE(head_pays(rows_holding_first(ranks, ends), rows_holding_any(ends), 0));
    }
}

// The frequent pairs of ranks moved head last are those counted on the
// moved tidsets.
TEST(HeadLast, PairsMoveWithTheirRanks) {
    std::mt19937_64 g(8);
    Rows rows;
    Vec<ItemTidset> sets = skewed_tidsets(g, 2000, 48, 0.9, 0.02, rows, 0.3);
    const std::size_t n_words = tidset_words(sets);
    const auto pairs = count_pairs(sets, n_words, 30);
    ASSERT_TRUE(pairs);
    for (const std::size_t head : {1u, 7u, 16u, 47u}) {
        Vec<ItemTidset> moved(sets.size());
        for (std::size_t r = 0; r < sets.size(); ++r) {
            moved[r < head ? r + sets.size() - head : r - head].item = sets[r].item;
            moved[r < head ? r + sets.size() - head : r - head].bitset = sets[r].bitset;
        }
        const auto want = count_pairs(moved, n_words, 30);
        const PairTable got = pairs_head_last(*pairs, head);
        for (std::size_t r = 0; r < sets.size(); ++r) {
            EXPECT_EQ(std_vec(got.later[r]), std_vec(want->later[r])) << "head " << head << " rank " << r;
            EXPECT_EQ(std_vec(got.count[r]), std_vec(want->count[r])) << "head " << head << " rank " << r;
        }
        EXPECT_EQ(std_vec(got.bits), std_vec(want->bits)) << "head " << head;
    }
}

// FIN hands the walk rows built from its ranked transactions; they must be
// the rows the walk builds from the tidsets of the same transactions.
TEST(SparseBranches, RowsOfRankedTransactionsMatchRowsOfTidsets) {
    std::mt19937_64 g(5);
    for (const SparseCase& k : kSparseCases) {
        Rows rows;
        const Vec<ItemTidset> all = skewed_tidsets(g, k.n_rows, k.n_cols, k.p_hi, k.p_lo, rows, k.copy);
        // FIN keeps only the rows that hold an item; its tidsets count those.
        const auto [ranks, ends, item_of_rank] = fin_rows(rows, k.n_cols);
        Vec<ItemTidset> sets = make_item_tidsets(std::span<const std::int32_t>(item_of_rank.data(), k.n_cols), ends.size());
        for (std::size_t t = 0; t < ends.size(); ++t)
            for (std::uint64_t e = t == 0 ? 0 : ends[t - 1]; e < ends[t]; ++e) sets[ranks[e]].bitset.set(t);
        const auto a = occ_rows(sets);
        const auto b = occ_rows_of_ranked(ranks, ends, item_of_rank);
        ASSERT_TRUE(a && b);
        SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " cols " << k.n_cols);
        EXPECT_EQ(std_vec(a->flat), std_vec(b->flat));
        EXPECT_EQ(std_vec(a->row_start), std_vec(b->row_start));
        EXPECT_EQ(std_vec(a->after_start), std_vec(b->after_start));
        EXPECT_EQ(std_vec(a->after_pos), std_vec(b->after_pos));
        EXPECT_EQ(std_vec(a->item), std_vec(b->item));
        EXPECT_DOUBLE_EQ(a->mean_len, b->mean_len);
    }
}

// The frequent pairs counted on the rows (a triangle per task up to 2,048
// ranks, rank by rank beyond) equal those counted on the bitsets.
TEST(PairTable, RowsCountTheBitsetsPairs) {
    std::mt19937_64 g(17);
    std::vector<SparseCase> cases(std::begin(kSparseCases), std::end(kSparseCases));
    cases.push_back({3000, 2500, 0.02, 0.001, 2, std::nullopt, false, 0.5});
    for (const SparseCase& k : cases) {
        if (k.min_count == 0) continue;
        Rows rows;
        const Vec<ItemTidset> sets = skewed_tidsets(g, k.n_rows, k.n_cols, k.p_hi, k.p_lo, rows, k.copy);
        const std::size_t n_words = tidset_words(sets);
        const auto rws = occ_rows(sets);
        ASSERT_TRUE(rws);
        const auto a = count_pairs(sets, n_words, k.min_count);
        const auto b = count_pairs(*rws, sets.size(), k.min_count);
        ASSERT_TRUE(a && b);
        SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " cols " << k.n_cols);
        std::size_t n_pairs = 0;
        for (std::size_t r = 0; r < sets.size(); ++r) {
            EXPECT_EQ(std_vec(a->later[r]), std_vec(b->later[r]));
            EXPECT_EQ(std_vec(a->count[r]), std_vec(b->count[r]));
            n_pairs += a->later[r].size();
        }
        EXPECT_EQ(std_vec(a->bits), std_vec(b->bits));
        EXPECT_GT(n_pairs, 0u);
        // A pair's bit stands in the rows of both its ranks, and only there.
        std::size_t n_bits = 0;
        for (const std::uint64_t x : a->bits) n_bits += static_cast<std::size_t>(std::popcount(x));
        EXPECT_EQ(n_bits, 2 * n_pairs);
        for (std::size_t r = 0; r < sets.size(); ++r)
            for (const std::uint32_t j : a->later[r])
                EXPECT_TRUE(a->frequent(static_cast<std::uint32_t>(r), j) && a->frequent(j, static_cast<std::uint32_t>(r)));
    }
}

namespace {

FlatItemsets eclat_of(const std::vector<std::int32_t>& indptr, const std::vector<std::int32_t>& indices,
                      std::size_t n_cols, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                      std::uint64_t row_positions) {
    TransactionReader in(CsrTransactions{TransactionRows{indptr, indices}, n_cols});
    return eclat_detail::mine_transactions_with(in, min_count, max_len, row_positions);
}
FlatItemsets negfin_of(const std::vector<std::int32_t>& indptr, const std::vector<std::int32_t>& indices,
                       std::size_t n_cols, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                       std::uint64_t row_positions) {
    TransactionReader in(CsrTransactions{TransactionRows{indptr, indices}, n_cols});
    return negfin_detail::mine_transactions_with(in, min_count, max_len, row_positions);
}

void csr_of_rows(const Rows& rows, std::vector<std::int32_t>& indptr, std::vector<std::int32_t>& indices) {
    indptr.assign(1, 0);
    indices.clear();
    for (const auto& r : rows) {
        for (const std::uint32_t j : r) indices.push_back(static_cast<std::int32_t>(j));
        indptr.push_back(static_cast<std::int32_t>(indices.size()));
    }
}

void expect_same(const FlatItemsets& got, const FlatItemsets& want) {
    EXPECT_EQ(std_vec(got.supports), std_vec(want.supports));
    EXPECT_EQ(std_vec(got.offsets), std_vec(want.offsets));
    EXPECT_EQ(std_vec(got.items), std_vec(want.items));
}

// The plan the entry points make of rows (ranked by support, as the miners
// rank them), and the rows that hold rank 0 and any rank.
struct PlanOf {
    FirstLevelPlan plan;
    std::size_t n_ranks;
    std::uint64_t first_rows, item_rows;
};
PlanOf plan_of(const Rows& rows, std::size_t n_cols, std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    std::vector<std::uint64_t> count(n_cols);
    for (const auto& r : rows)
        for (const std::uint32_t j : r) ++count[j];
    std::vector<std::uint64_t> ranked;
    for (const std::uint64_t c : count)
        if (c >= min_count) ranked.push_back(c);
    std::sort(ranked.rbegin(), ranked.rend());
    const std::uint64_t top = ranked.empty() ? 0 : ranked[0];
    std::uint64_t item_rows = 0;
    for (const auto& r : rows) {
        bool any = false;
        for (const std::uint32_t j : r) any = any || count[j] >= min_count;
        item_rows += any;
    }
    return {plan_first_level(ranked, rows.size(), min_count, max_len), ranked.size(), top, item_rows};
}

}  // namespace

// The head's share is that of the rows holding a frequent item, whichever
// entry measures it: 1,000 rows of which 600 are empty, rank 0 in half of
// the others, take the head on the first level's bitsets (Eclat, counting
// the rows as it reads them) and on FIN's joined rows alike.
TEST(HeadLast, EmptyRowsCountForNeitherEntry) {
    Rows rows(1000);
    for (std::size_t t = 0; t < 400; ++t) {
        if (t % 2 == 0) rows[t].push_back(0);
        for (std::uint32_t j = 1; j < 40; ++j)
            if ((t * 7 + j * 13) % 5 == 0) rows[t].push_back(j);
    }
    std::vector<std::int32_t> indptr, indices;
    csr_of_rows(rows, indptr, indices);
    TransactionReader in(CsrTransactions{TransactionRows{indptr, indices}, 40});
    auto ranking = in.rank_items(1);
    ASSERT_TRUE(ranking);
    std::uint64_t item_rows = 0;
    const Vec<ItemTidset> sets = item_tidsets(in, *ranking, &item_rows);
    EXPECT_EQ(item_rows, 400u);
    TransactionReader in2(CsrTransactions{TransactionRows{indptr, indices}, 40});
    EXPECT_EQ(rows_first_level(in2, *ranking, 1, true).item_rows, 400u);
    const std::uint64_t first = tid_count(sets[0].bitset.data(), tidset_words(sets));
    EXPECT_EQ(first, 200u);
    const FirstLevelPlan bits_alone{};
    EXPECT_EQ(head_of(bits_alone, 40, first, item_rows), kHeadRanks);
    // Over every row (empty ones too) the share would be 0.2, below the rule.
    EXPECT_EQ(head_of(bits_alone, 40, first, rows.size()), 0u);
    FirstLevelPlan on_rows;
    on_rows.walk_rows = true;
    EXPECT_EQ(head_of(on_rows, 40, first, item_rows), 0u);
}

// Where the rows would pay but their positions cannot be held (lowered here
// to 16 from 2^32; the equal-support miner's walk with the head last once
// read an empty rank table there), Eclat and the equal-support miner keep their plan's
// bitsets alone, without the head, and write what they write with rows.
TEST(FirstLevel, RefusedRowsGiveTheSameItemsets) {
    struct Case {
        std::size_t n_rows, n_dense, n_cols;
        double p_hi, p_lo, copy;
        std::uint64_t min_count;
        std::optional<std::uint64_t> max_len;
    };
    const Case cases[] = {
        // One column in nearly every row over thousands of rare ones: rows
        // of four items that pay against 3,000 ranks' bitsets.
        {4000, 1, 3000, 0.002, 0.001, 0.2, 2, std::nullopt},
        {4000, 1, 3000, 0.002, 0.001, 0.2, 2, 3},
        {5000, 2, 3500, 0.002, 0.0008, 0.3, 2, std::nullopt},
    };
    std::mt19937_64 g(5151);
    for (const Case& k : cases) {
        const Rows rows = rows_with_dense_head(g, k.n_rows, k.n_dense, k.n_cols, k.p_hi, k.p_lo, k.copy);
        const PlanOf p = plan_of(rows, k.n_cols, k.min_count, k.max_len);
        SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " cols " << k.n_cols);
        ASSERT_TRUE(p.plan.walk_rows) << "the case must be one whose rows pay";
        ASSERT_TRUE(head_pays(p.first_rows, p.item_rows, head_size(p.n_ranks)))
            << "and one whose head would pay on bitsets alone";
        std::vector<std::int32_t> indptr, indices;
        csr_of_rows(rows, indptr, indices);
        const FlatItemsets want = mine_tidsets_csr(indptr, indices, k.n_cols, k.min_count, k.max_len,
                                                   CsrCount::WholeArray, &eclat_mine_items);
        expect_same(eclat_of(indptr, indices, k.n_cols, k.min_count, k.max_len, kRowEnd), want);
        expect_same(eclat_of(indptr, indices, k.n_cols, k.min_count, k.max_len, 16), want);
        const FlatItemsets nf_want = mine_tidsets_csr(indptr, indices, k.n_cols, k.min_count, k.max_len,
                                                      CsrCount::WholeArray, &negfin_mine_items);
        expect_same(negfin_of(indptr, indices, k.n_cols, k.min_count, k.max_len, kRowEnd), nf_want);
        expect_same(negfin_of(indptr, indices, k.n_cols, k.min_count, k.max_len, 16), nf_want);
    }
}

// The head on bitsets alone with the frequent pairs counted on the rows,
// with fewer ranks than a triangle's limit and with more (2,000 and more
// sparse columns: counted rank by rank), through Eclat's and the
// equal-support miner's entries and FIN's tidset walk.
TEST(HeadLast, PairsCountedOnRowsWithTheHeadLast) {
    struct Case {
        std::size_t n_rows, n_dense, n_cols;
        double p_hi, p_lo;
        std::uint64_t min_count;
        std::optional<std::uint64_t> max_len;
    };
    const Case cases[] = {
        {3000, 4, 300, 0.004, 0.002, 2, std::nullopt},
        {3000, 4, 300, 0.004, 0.002, 2, 3},
        {3000, 4, 2300, 0.003, 0.002, 2, std::nullopt},
    };
    std::mt19937_64 g(2048);
    for (const Case& k : cases) {
        const Rows rows = rows_with_dense_head(g, k.n_rows, k.n_dense, k.n_cols, k.p_hi, k.p_lo, 0.2);
        const PlanOf p = plan_of(rows, k.n_cols, k.min_count, k.max_len);
        SCOPED_TRACE(::testing::Message() << "rows " << k.n_rows << " cols " << k.n_cols << " ranks " << p.n_ranks);
        ASSERT_FALSE(p.plan.walk_rows);
        ASSERT_TRUE(p.plan.pair_rows);
        ASSERT_EQ(head_of(p.plan, p.n_ranks, p.first_rows, p.item_rows), kHeadRanks);
        if (k.n_cols > 2000) ASSERT_GT(p.n_ranks, kTrianglePairRanks);
        std::vector<std::int32_t> indptr, indices;
        csr_of_rows(rows, indptr, indices);
        expect_same(eclat_of(indptr, indices, k.n_cols, k.min_count, k.max_len, kRowEnd),
                    mine_tidsets_csr(indptr, indices, k.n_cols, k.min_count, k.max_len, CsrCount::WholeArray,
                                     &eclat_mine_items));
        expect_same(negfin_of(indptr, indices, k.n_cols, k.min_count, k.max_len, kRowEnd),
                    mine_tidsets_csr(indptr, indices, k.n_cols, k.min_count, k.max_len, CsrCount::WholeArray,
                                     &negfin_mine_items));
        const auto [ranks, ends, item_of_rank] = fin_rows(rows, k.n_cols);
        expect_same(fin_mine(ranks, ends, item_of_rank, k.min_count, k.max_len, FinPath::vertical),
                    fin_mine(ranks, ends, item_of_rank, k.min_count, k.max_len, FinPath::reference));
    }
}

// The pairs counted on rows in several triangles (a run of rows each,
// summed in slices) against one triangle and against the bitsets' count;
// a row whose ranks repeat or descend stops the count before it is read.
TEST(PairTable, SeveralTrianglesSumToOne) {
    std::mt19937_64 g(99);
    for (const auto& [n_rows, n_cols, min_count] : {std::tuple{5000, 120, 3}, std::tuple{300, 40, 1},
                                                     std::tuple{9000, 600, 5}}) {
        Rows rows;
        const Vec<ItemTidset> sets = skewed_tidsets(g, n_rows, n_cols, 0.2, 0.002, rows, 0.3);
        const auto rws = occ_rows(sets);
        ASSERT_TRUE(rws);
        const auto want = count_pairs(sets, tidset_words(sets), static_cast<std::uint64_t>(min_count));
        ASSERT_TRUE(want);
        for (const std::size_t n_tasks : {1u, 2u, 3u, 7u, 64u}) {
            const auto got = pairs_detail::count_pairs_in(*rws, sets.size(), static_cast<std::uint64_t>(min_count), n_tasks);
            ASSERT_TRUE(got);
            SCOPED_TRACE(::testing::Message() << "rows " << n_rows << " cols " << n_cols << " tasks " << n_tasks);
            EXPECT_EQ(std_vec(got->bits), std_vec(want->bits));
            for (std::size_t r = 0; r < sets.size(); ++r) {
                EXPECT_EQ(std_vec(got->later[r]), std_vec(want->later[r]));
                EXPECT_EQ(std_vec(got->count[r]), std_vec(want->count[r]));
            }
        }
    }
    // Rows 0 and 1 of a hand-made table: {1, 2} then {3, 3} (repeated), or
    // {2, 1} (descending).
    for (const std::uint32_t bad : {3u, 1u}) {
        OccRows r;
        const std::uint32_t second = bad == 3u ? 3u : 2u;
        r.flat = make_vec<std::uint32_t>(0);
        for (const std::uint32_t x : {1u, 2u, kRowEnd, second, bad, kRowEnd}) r.flat.push_back(x);
        r.row_start = make_vec<std::uint32_t>(0);
        r.row_start.push_back(0);
        r.row_start.push_back(3);
        EXPECT_THROW(pairs_detail::count_pairs_in(r, 4, 1, 1), InternalFailure) << second << " then " << bad;
    }
}

