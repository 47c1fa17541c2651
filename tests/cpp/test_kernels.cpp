// Vector kernels (both paths, against scalar twins that follow each path's
// rounding order).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "dot_twins.hpp"
#include "cpu_features.hpp"
#include "kernels.hpp"
#include "pool.hpp"

namespace {

// ---------------------------------------------------------------------------
// Scalar twins of the documented orders.
// ---------------------------------------------------------------------------

using lodven::testing::twin_dot_portable;
using lodven::testing::twin_dot_wide;

void twin_axpy_wide(const float* x, std::size_t n, float* y, float alpha) {
    const std::size_t head = n / 8 * 8;
    for (std::size_t i = 0; i < head; ++i) y[i] = std::fma(alpha, x[i], y[i]);
    for (std::size_t i = head; i < n; ++i) {
        const float p = alpha * x[i];
        y[i] = y[i] + p;
    }
}

void twin_axpy_portable(const float* x, std::size_t n, float* y, float alpha) {
    for (std::size_t i = 0; i < n; ++i) {
        const float p = alpha * x[i];
        y[i] = y[i] + p;
    }
}

using DotFn = float (*)(const float*, std::size_t, const float*);
using AxpyFn = void (*)(const float*, std::size_t, float*, float);

struct Path {
    const char* name;
    bool wide;
    DotFn dot;
    DotFn dot_twin;
    AxpyFn axpy;
    AxpyFn axpy_twin;
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

float portable_dot(const float* a, std::size_t n, const float* b) {
    return lodven::dot_f32_portable(a, n, b);
}
void portable_axpy(const float* x, std::size_t n, float* y, float alpha) {
    lodven::axpy_f32_portable(x, n, y, alpha);
}

const Path kPaths[] = {
    {"avx2", true, &lodven::dot_f32_avx2, &twin_dot_wide, &lodven::axpy_f32_avx2, &twin_axpy_wide},
    {"portable", false, &portable_dot, &twin_dot_portable, &portable_axpy, &twin_axpy_portable},
};

std::vector<std::size_t> lengths() {
    std::vector<std::size_t> v;
    for (std::size_t n = 0; n <= 40; ++n) v.push_back(n);
    for (std::size_t n : {63, 64, 65, 1000}) v.push_back(n);
    return v;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

class KernelPath : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam().wide && !lodven::has_avx2_fma())
            GTEST_SKIP() << "no AVX2+FMA on this machine";
    }
};

// Buffers start one float past a 32-byte boundary so unaligned loads are used.
struct Buf {
    std::vector<float> store;
    float* p;
    explicit Buf(std::size_t n, float fill = 0.f) : store(n + 16, fill), p(store.data() + 1) {}
};

TEST_P(KernelPath, DotWorkedValues) {
    const Path& path = GetParam();
    const float v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(path.dot(v, 8, v), 204.0f);
    EXPECT_EQ(path.dot(v, 0, v), 0.0f);
    EXPECT_FALSE(std::signbit(path.dot(v, 0, v)));
    // n = 7: no full block, 0 plus the products one by one.
    EXPECT_EQ(path.dot(v, 7, v), 140.0f);
    // nullptr with n = 0 reads nothing.
    EXPECT_EQ(path.dot(nullptr, 0, nullptr), 0.0f);
}

// Integer-valued inputs: every partial sum is exact, so both paths must give
// the exact integer dot product whatever their order.
TEST_P(KernelPath, DotExactOnIntegers) {
    const Path& path = GetParam();
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> d(-6, 6);
    for (std::size_t n : lengths()) {
        Buf a(n), b(n);
        std::int64_t want = 0;
        for (std::size_t i = 0; i < n; ++i) {
            a.p[i] = static_cast<float>(d(gen));
            b.p[i] = static_cast<float>(d(gen));
            want += static_cast<std::int64_t>(a.p[i]) * static_cast<std::int64_t>(b.p[i]);
        }
        EXPECT_EQ(path.dot(a.p, n, b.p), static_cast<float>(want)) << path.name << " n=" << n;
    }
}

// Random floats: bit-identical to the twin of the path's own order, and
// repeatable.
TEST_P(KernelPath, DotMatchesOwnOrderBitForBit) {
    const Path& path = GetParam();
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int rep = 0; rep < 5; ++rep)
        for (std::size_t n : lengths()) {
            Buf a(n), b(n);
            for (std::size_t i = 0; i < n; ++i) {
                a.p[i] = d(gen) * (rep == 4 ? 1e4f : 1.f);
                b.p[i] = d(gen);
            }
            const float got = path.dot(a.p, n, b.p);
            EXPECT_EQ(bits(got), bits(path.dot_twin(a.p, n, b.p))) << path.name << " n=" << n;
            EXPECT_EQ(bits(got), bits(path.dot(a.p, n, b.p)));
        }
}

TEST_P(KernelPath, AxpyExactOnIntegers) {
    const Path& path = GetParam();
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> d(-50, 50);
    for (std::size_t n : lengths()) {
        Buf x(n), y(n, -777.f);
        std::vector<float> want(n);
        const float alpha = -3.f;
        for (std::size_t i = 0; i < n; ++i) {
            x.p[i] = static_cast<float>(d(gen));
            y.p[i] = static_cast<float>(d(gen));
            want[i] = y.p[i] + alpha * x.p[i];
        }
        path.axpy(x.p, n, y.p, alpha);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(y.p[i], want[i]) << path.name << " n=" << n;
        // Past n (and before the start) nothing is touched.
        EXPECT_EQ(y.store[0], -777.f);
        for (std::size_t i = n + 1; i < y.store.size(); ++i) ASSERT_EQ(y.store[i], -777.f);
    }
}

TEST_P(KernelPath, AxpyMatchesOwnOrderBitForBit) {
    const Path& path = GetParam();
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (std::size_t n : lengths()) {
        Buf x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            x.p[i] = d(gen);
            y.p[i] = d(gen);
        }
        std::vector<float> twin(y.p, y.p + n);
        const float alpha = 0.3791f;
        path.axpy(x.p, n, y.p, alpha);
        path.axpy_twin(x.p, n, twin.data(), alpha);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(bits(y.p[i]), bits(twin[i])) << path.name << " n=" << n << " i=" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelPath, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// The wide twin really uses fused steps: on this input the fused and unfused
// orders give different bits, so a path that silently lost its FMA (or a
// portable path that gained one by contraction) would be caught above.
TEST(Kernels, TwinsDistinguishFusedFromUnfused) {
    // 1 + 2^-12 squared: exact square is 1 + 2^-11 + 2^-24, which an unfused
    // product rounds to 1 + 2^-11; adding -(1 + 2^-11) then gives 0 unfused
    // and 2^-24 fused.
    const float e = 1.0f + std::ldexp(1.0f, -12);
    float a[8] = {e, 0, 0, 0, 0, 0, 0, 0};
    float y_wide[8] = {-(1.0f + std::ldexp(1.0f, -11)), 0, 0, 0, 0, 0, 0, 0};
    float y_port[8];
    std::memcpy(y_port, y_wide, sizeof y_wide);
    twin_axpy_wide(a, 8, y_wide, e);
    twin_axpy_portable(a, 8, y_port, e);
    EXPECT_EQ(y_wide[0], std::ldexp(1.0f, -24));
    EXPECT_EQ(y_port[0], 0.0f);
    if (lodven::has_avx2_fma()) {
        float y[8] = {-(1.0f + std::ldexp(1.0f, -11)), 0, 0, 0, 0, 0, 0, 0};
        lodven::axpy_f32_avx2(a, 8, y, e);
        EXPECT_EQ(y[0], std::ldexp(1.0f, -24));
    }
    // The same through the dot product: lane 0 holds -(1 + 2^-11) after the
    // first block, and the second block adds e * e to it.
    float da[16] = {}, db[16] = {};
    da[0] = -(1.0f + std::ldexp(1.0f, -11));
    db[0] = 1.0f;
    da[8] = e;
    db[8] = e;
    EXPECT_EQ(twin_dot_wide(da, 16, db), std::ldexp(1.0f, -24));
    EXPECT_EQ(twin_dot_portable(da, 16, db), 0.0f);
    EXPECT_EQ(lodven::dot_f32_portable(da, 16, db), 0.0f);
    if (lodven::has_avx2_fma()) {
        EXPECT_EQ(lodven::dot_f32_avx2(da, 16, db), std::ldexp(1.0f, -24));
    }
    float y[8] = {-(1.0f + std::ldexp(1.0f, -11)), 0, 0, 0, 0, 0, 0, 0};
    lodven::axpy_f32_portable(a, 8, y, e);
    EXPECT_EQ(y[0], 0.0f);
}

TEST(Kernels, PathsAgreeClosely) {
    if (!lodven::has_avx2_fma()) GTEST_SKIP() << "no AVX2+FMA on this machine";
    std::mt19937 gen(13);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int rep = 0; rep < 20; ++rep) {
        std::vector<float> a(1000), b(1000);
        double abs_sum = 0;
        for (std::size_t i = 0; i < 1000; ++i) {
            a[i] = d(gen);
            b[i] = d(gen);
            abs_sum += std::fabs(double(a[i]) * b[i]);
        }
        const double wide = lodven::dot_f32_avx2(a.data(), 1000, b.data());
        const double port = lodven::dot_f32_portable(a.data(), 1000, b.data());
        // Summation error bound: a few ulps of the sum of magnitudes.
        EXPECT_NEAR(wide, port, 1e-5 * abs_sum);
    }
}

TEST(Kernels, FlagMatchesCompilerDetectionAndIsStable) {
    const bool flag = lodven::has_avx2_fma();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const bool oracle = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    EXPECT_EQ(flag, oracle);
    EXPECT_EQ(lodven::has_prefetchw(), bool(__builtin_cpu_supports("prfchw")));
#endif
    std::vector<std::thread> ts;
    std::vector<char> seen(8);
    for (int t = 0; t < 8; ++t) ts.emplace_back([&, t] { seen[t] = lodven::has_avx2_fma(); });
    for (auto& t : ts) t.join();
    for (char s : seen) EXPECT_EQ(bool(s), flag);
}

TEST(Allocation, AlignedVecAndOwnedObjects) {
    // Every size, growth included, starts on a 64-byte boundary.
    lodven::AlignedVec<float> v;
    for (std::size_t n : {1, 3, 17, 1000, 100000}) {
        v.resize(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % lodven::kAlignBytes, 0u) << n;
    }
    // An owned object is destroyed exactly once, also through its base.
    struct Base {
        virtual ~Base() = default;
    };
    struct Counted : Base {
        explicit Counted(int& c) : count(c) {}
        ~Counted() override { ++count; }
        int& count;
    };
    int destroyed = 0;
    {
        lodven::Owned<Base> b = lodven::make_owned<Counted>(destroyed);
        lodven::Owned<Base> moved = std::move(b);
        EXPECT_EQ(b, nullptr);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(Allocation, MergeSortIsStable) {
    std::mt19937 g(3);
    for (std::size_t n : {0, 1, 15, 16, 17, 33, 100, 1000, 4097}) {
        std::vector<std::pair<int, std::size_t>> v(n), want;
        for (std::size_t i = 0; i < n; ++i) v[i] = {int(g() % 7), i};  // many equal keys
        want = v;
        const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(want.begin(), want.end(), by_key);
        lodven::merge_sort(std::span<std::pair<int, std::size_t>>(v), by_key);
        EXPECT_EQ(v, want) << n;
    }
}

TEST(Kernels, DispatchAndSpanForms) {
    std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> b = {9, 8, 7, 6, 5, 4, 3, 2, 1, 100};
    const float want = lodven::has_avx2_fma() ? lodven::dot_f32_avx2(a.data(), 9, b.data())
                                              : lodven::dot_f32_portable(a.data(), 9, b.data());
    EXPECT_EQ(lodven::dot_f32(a.data(), 9, b.data()), want);
    // Only the first len(a) values of b are read.
    EXPECT_EQ(lodven::dot_f32(std::span<const float>(a), std::span<const float>(b)), want);
    EXPECT_EQ(want, 165.0f);

    std::vector<float> y(10, 1.0f);
    lodven::axpy_f32(2.0f, std::span<const float>(a), std::span<float>(y));
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(y[i], 1.0f + 2.0f * a[i]);
    EXPECT_EQ(y[9], 1.0f);

    // A second operand shorter than the first is an internal failure.
    std::vector<float> shorter(8, 1.0f);
    EXPECT_THROW(lodven::dot_f32(std::span<const float>(a), std::span<const float>(shorter)),
                 lodven::InternalFailure);
    EXPECT_THROW(lodven::axpy_f32(1.0f, std::span<const float>(a), std::span<float>(shorter)),
                 lodven::InternalFailure);
    for (float v : shorter) EXPECT_EQ(v, 1.0f);
}

// The shared-row moves of two floats per access: copies exact, the dot
// product bit for bit the kernel of the same path, over every even length
// up to five blocks and the usual factor counts. Random values, so any
// change of summation order would show.
TEST(Kernels, RelaxedPairMovesAndDotCopy) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<std::size_t> ns;
    for (std::size_t n = 0; n <= 40; n += 2) ns.push_back(n);
    for (std::size_t n : {64, 100, 1000}) ns.push_back(n);
    for (std::size_t n : ns) {
        // Rows on 8-byte boundaries (double storage), the pair path's only
        // alignment need.
        std::vector<double> sa(n / 2 + 1), sb(n / 2 + 1);
        float* a = reinterpret_cast<float*>(sa.data());
        float* b = reinterpret_cast<float*>(sb.data());
        for (std::size_t i = 0; i < n; ++i) a[i] = d(gen), b[i] = d(gen);
        ASSERT_TRUE(lodven::relaxed_pairs_fit(a, n));

        std::vector<double> sA(n / 2 + 1, 7.0), sB(n / 2 + 1, 7.0);
        float* A = reinterpret_cast<float*>(sA.data());
        float* B = reinterpret_cast<float*>(sB.data());
        const float port = lodven::relaxed_dot_copy_pairs_portable(a, b, n, A, B);
        EXPECT_EQ(bits(port), bits(lodven::dot_f32_portable(a, n, b))) << n;
        EXPECT_EQ(std::memcmp(A, a, n * 4), 0) << n;
        EXPECT_EQ(std::memcmp(B, b, n * 4), 0) << n;
        EXPECT_EQ(bits(lodven::relaxed_dot_copy_pairs(a, b, n, A, B)),
                  bits(lodven::dot_f32(a, n, b))) << n;
        if (lodven::has_avx2_fma()) {
            std::fill(sA.begin(), sA.end(), 7.0);
            std::fill(sB.begin(), sB.end(), 7.0);
            const float wide = lodven::relaxed_dot_copy_pairs_avx2(a, b, n, A, B);
            EXPECT_EQ(bits(wide), bits(lodven::dot_f32_avx2(a, n, b))) << n;
            EXPECT_EQ(std::memcmp(A, a, n * 4), 0) << n;
            EXPECT_EQ(std::memcmp(B, b, n * 4), 0) << n;
        }
        // The copies write exactly n floats.
        EXPECT_EQ(sA[n / 2], 7.0) << n;

        std::vector<double> sc(n / 2 + 1, 7.0);
        float* c = reinterpret_cast<float*>(sc.data());
        lodven::relaxed_store_row_pairs(c, n, a);
        EXPECT_EQ(std::memcmp(c, a, n * 4), 0) << n;
        EXPECT_EQ(sc[n / 2], 7.0) << n;
        std::fill(sc.begin(), sc.end(), 7.0);
        lodven::relaxed_load_row_pairs(b, n, c);
        EXPECT_EQ(std::memcmp(c, b, n * 4), 0) << n;
        EXPECT_EQ(sc[n / 2], 7.0) << n;
    }
    // Pairs need an even row length and an 8-byte aligned base.
    alignas(8) float row[4] = {};
    EXPECT_TRUE(lodven::relaxed_pairs_fit(row, 0));
    EXPECT_FALSE(lodven::relaxed_pairs_fit(row, 3));
    EXPECT_FALSE(lodven::relaxed_pairs_fit(row + 1, 2));
}

TEST(Allocator, BlockBeyondMemoryAndSwapIsRefused) {
    // 4 TiB fits the address space, so only the allocator's own test stops a
    // mapping that would end the process when touched.
    void* p = lodven::mem_alloc(std::size_t{1} << 42);
    EXPECT_EQ(p, nullptr);
    lodven::mem_free(p);
    EXPECT_EQ(lodven::mem_alloc_aligned(std::size_t{1} << 42, 64), nullptr);
    EXPECT_THROW(lodven::make_vec<double>(std::size_t{1} << 39), lodven::OutOfMemory);
}

TEST(Allocator, LiveBlocksTogetherStayWithinMemoryAndSwap) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator writes the shadow of blocks this large";
#endif
    // Two blocks of 60% of memory and swap each, reserved and never touched:
    // each alone is granted, both at once would be more than the machine has.
    const std::size_t n = static_cast<std::size_t>(lodven::memory_limit() / 10 * 6) / sizeof(float);
    lodven::Vec<float> first, second;
    first.reserve(n);
    try {
        second.reserve(n);
        ADD_FAILURE() << "the second block was granted";
    } catch (const lodven::OutOfMemory& e) {
        EXPECT_EQ(e.bytes, n * sizeof(float));
    }
    EXPECT_THROW(lodven::ensure_memory_for(n * sizeof(float)), lodven::OutOfMemory);
    first = lodven::Vec<float>();  // freed: its room is back
    EXPECT_NO_THROW(lodven::ensure_memory_for(n * sizeof(float)));
    second.reserve(n);
    EXPECT_GE(second.capacity(), n);
    // A sum that overflows, or one past the machine alone, is refused too.
    EXPECT_THROW(lodven::ensure_memory_for(std::numeric_limits<std::size_t>::max()), lodven::OutOfMemory);
}

}  // namespace

// LODVEN_DISABLE_CPU_FEATURES: a comma-separated list, case ignored, each
// entry trimmed of white space, empty entries skipped, unknown ones ignored
// and listed (the module warns of them as it loads).
TEST(CpuFeatures, DisableListParses) {
    using lodven::kCpuAvx2;
    using lodven::kCpuBmi2;
    struct Case {
        const char* text;
        unsigned targets;
        const char* unknown;
    };
    const Case cases[] = {
        {"", 0u, ""},
        {"bmi2", kCpuBmi2, ""},
        {"avx2", kCpuAvx2, ""},
        {"avx2,bmi2", kCpuAvx2 | kCpuBmi2, ""},
        {" BMI2 , Avx2 ", kCpuAvx2 | kCpuBmi2, ""},
        {"bmi2\n", kCpuBmi2, ""},
        {"\t\r\v\favx2\n,\nbmi2", kCpuAvx2 | kCpuBmi2, ""},
        {"avx512f,bmi2,", kCpuBmi2, "avx512f"},
        {"avx2;bmi2", 0u, "avx2;bmi2"},
        {"AVX-2", 0u, "AVX-2"},
        {" bm i2 , x ,avx2", kCpuAvx2, "bm i2 x"},
        {"bmi", 0u, "bmi"},
        {",, ,\n", 0u, ""},
    };
    for (const Case& c : cases) {
        const lodven::CpuFeatureList got = lodven::parse_cpu_feature_list(c.text);
        EXPECT_EQ(got.targets, c.targets) << c.text;
        EXPECT_EQ(got.unknown, c.unknown) << c.text;
    }
}

// Family and model from CPUID leaf 1's signature, on real processors.
TEST(CpuFeatures, SignatureDecodes) {
    struct Case {
        std::uint32_t eax;
        unsigned family, model;
    };
    const Case cases[] = {
        {0x00830F10, 0x17, 0x31},  // AMD Zen 2 (Rome)
        {0x00800F12, 0x17, 0x01},  // AMD Zen 1 (Naples)
        {0x00A20F10, 0x19, 0x21},  // AMD Zen 3 (Vermeer)
        {0x00B40F40, 0x1A, 0x44},  // AMD Zen 5 (Granite Ridge)
        {0x00900F01, 0x18, 0x00},  // Hygon Dhyana
        {0x00900F22, 0x18, 0x02},  // Hygon, a later model
        {0x000906EA, 0x06, 0x9E},  // Intel Coffee Lake
        {0x000A0671, 0x06, 0xA7},  // Intel Rocket Lake
        {0x000806F8, 0x06, 0x8F},  // Intel Sapphire Rapids
        {0x00000F29, 0x0F, 0x02},  // Intel Pentium 4: family 0xF, no extended family
        {0x00000F43, 0x0F, 0x04},
        {0x00660F01, 0x15, 0x60},  // AMD Excavator (Carrizo)
        {0x00000543, 0x05, 0x04},  // Intel Pentium: no extended model below family 6
        {0x00010543, 0x05, 0x04},  // ... even where its bits are set
        {0xF0000000, 0x00, 0x00},  // reserved bits 28-31 are not read
    };
    for (const Case& c : cases) {
        const lodven::CpuSignature s = lodven::decode_cpu_signature(c.eax);
        EXPECT_EQ(s.family, c.family) << std::hex << c.eax;
        EXPECT_EQ(s.model, c.model) << std::hex << c.eax;
    }
}
