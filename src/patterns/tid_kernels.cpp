#include "tid_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common.hpp"
#include "kernels.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

// The portable forms count bits with the processor's POPCNT where it has
// one (every x86-64 CPU since 2008; baseline x86-64 code counts a word in a
// dozen operations instead): each is cloned for it and picked at load.
// Other architectures count in hardware from plain code.
#if defined(__x86_64__) && !defined(__clang__)
#define LODVEN_PORTABLE __attribute__((target_clones("popcnt", "default")))
#else
#define LODVEN_PORTABLE
#endif

namespace lodven {

// The path forms below have no declaration in the header: they are reached
// through their path's TidKernels table (tid_kernels_of). They keep external
// linkage only because the portable ones are cloned per target, which GCC
// does for functions it may export.

// ---------------------------------------------------------------------------
// Portable forms of the word loops.
// ---------------------------------------------------------------------------

LODVEN_PORTABLE std::uint64_t tid_and_count_portable(const TidWord* a, const TidWord* b, TidWord* out,
                                     std::size_t n, std::uint64_t bound) {
    std::uint64_t c = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t e = std::min(n, i + kTidBlockWords);
        for (; i < e; ++i) {
            const std::uint64_t lo = a[i].lo & b[i].lo, hi = a[i].hi & b[i].hi;
            out[i].lo = lo;
            out[i].hi = hi;
            c += static_cast<std::uint64_t>(__builtin_popcountll(lo) + __builtin_popcountll(hi));
        }
        const std::uint64_t rest = static_cast<std::uint64_t>(n - i) * 128;
        if (rest < bound && c + rest < bound) return 0;
    }
    return c;
}

LODVEN_PORTABLE std::uint64_t tid_count_portable(const TidWord* a, std::size_t n) {
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < n; ++i)
        c += static_cast<std::uint64_t>(__builtin_popcountll(a[i].lo) + __builtin_popcountll(a[i].hi));
    return c;
}

LODVEN_PORTABLE bool tid_subset_portable(const TidWord* a, const TidWord* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (((a[i].lo & ~b[i].lo) | (a[i].hi & ~b[i].hi)) != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Wide forms: two words per 256-bit vector; population counts by the nibble
// lookup of Mula, Kurz & Lemire ("Faster population counts using AVX2
// instructions", 2018): byte counts are summed over one block (at most
// 4 x 8 per byte) and folded into four 64-bit lanes once per block.
// ---------------------------------------------------------------------------

#ifdef LODVEN_AVX2

namespace {

LODVEN_AVX2 inline __m256i popcount_bytes(__m256i v) {
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1,
                                         2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(v, low);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    return _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
}

LODVEN_AVX2 inline std::uint64_t hsum_u64(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

// One 128-bit word as the low half of a vector whose high half is zero.
LODVEN_AVX2 inline __m256i widen(__m128i v) {
    return _mm256_inserti128_si256(_mm256_setzero_si256(), v, 0);
}

}  // namespace

LODVEN_AVX2 std::uint64_t tid_and_count_avx2(const TidWord* a,
                                             const TidWord* b, TidWord* out,
                                             std::size_t n,
                                             std::uint64_t bound) {
    __m256i acc = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t e = std::min(n, i + kTidBlockWords);
        __m256i bytes = _mm256_setzero_si256();
        for (; i + 2 <= e; i += 2) {
            const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
            bytes = _mm256_add_epi8(bytes, popcount_bytes(v));
        }
        if (i < e) {
            const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
            bytes = _mm256_add_epi8(bytes, popcount_bytes(widen(v)));
            ++i;
        }
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, zero));
        // The bound can only fire once fewer than bound / 128 words remain.
        const std::uint64_t rest = static_cast<std::uint64_t>(n - i) * 128;
        if (rest < bound && hsum_u64(acc) + rest < bound) return 0;
    }
    return hsum_u64(acc);
}

LODVEN_AVX2 std::uint64_t tid_count_avx2(const TidWord* a, std::size_t n) {
    __m256i acc = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t e = std::min(n, i + kTidBlockWords);
        __m256i bytes = _mm256_setzero_si256();
        for (; i + 2 <= e; i += 2)
            bytes = _mm256_add_epi8(bytes, popcount_bytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i))));
        if (i < e) {
            bytes = _mm256_add_epi8(
                bytes, popcount_bytes(widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)))));
            ++i;
        }
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, zero));
    }
    return hsum_u64(acc);
}

LODVEN_AVX2 bool tid_subset_avx2(const TidWord* a, const TidWord* b,
                                 std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        if (!_mm256_testc_si256(vb, va)) return false;  // some bit of a outside b
    }
    if (i < n) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        if (!_mm_testc_si128(vb, va)) return false;
    }
    return true;
}

#endif

// ---------------------------------------------------------------------------
// Paths.
// ---------------------------------------------------------------------------

TidPath choose_tid_path(const CpuFacts& cpu, unsigned disabled) {
    if (!cpu.avx2 || (disabled & kCpuAvx2)) return TidPath::portable;
    if (!(disabled & kCpuBmi2) && pext_is_fast(cpu)) return TidPath::bmi2;
    return TidPath::avx2;
}

TidPath tid_path() {
    static const TidPath path = choose_tid_path(cpu_facts(), disabled_cpu_features());
    return path;
}

bool tid_path_runs(TidPath p) {
#ifdef LODVEN_AVX2
    switch (p) {
    case TidPath::portable:
        return true;
    case TidPath::avx2:
        return cpu_facts().avx2;
    case TidPath::bmi2:
        return cpu_facts().avx2 && cpu_facts().bmi2;
    }
    return false;
#else
    return p == TidPath::portable;
#endif
}

const char* tid_path_name(TidPath p) {
    switch (p) {
    case TidPath::portable:
        return "portable";
    case TidPath::avx2:
        return "avx2";
    case TidPath::bmi2:
        return "bmi2";
    }
    return "?";
}

double tid_pack_word_cost(TidPath p) {
    switch (p) {
    case TidPath::bmi2:
        return 2.0;
    case TidPath::avx2:
        return 4.5;
    case TidPath::portable:
        return 7.5;
    }
    return 2.0;
}

double tid_pack_price() {
    static const double price = tid_pack_word_cost(tid_path()) / tid_pack_word_cost(TidPath::bmi2);
    return price;
}

// ---------------------------------------------------------------------------
// Packing.
//
// The plan of a mask: its non-empty 64-bit halves, and for each the bit of
// the output word its bits start at (shift) and whether they reach the next
// output word (fills): the same for every source, so the loops over sources
// only look the halves up. Paths without PEXT also keep each half's six
// move masks of the log-step extract (Hacker's Delight 7-4): step i moves
// the bits of x under mv[i] right by 2^i,
//     t = x & mv[i];  x = (x ^ t) | (t >> 2^i),
// which after x &= m leaves m's bits of x packed from bit 0. The move masks
// depend on the mask alone (a parallel suffix of its zeros per step, about
// a hundred operations a half), so they are made once per mask and every
// source pays only the six steps. They are kept in groups of four halves,
// seven rows of four (the mask, then mv[0..5]), so that four halves' masks
// are computed in one vector and a step reads one 8-byte entry.
// ---------------------------------------------------------------------------

namespace {

inline constexpr std::size_t kPlanRows = 7;
inline constexpr std::size_t kPlanGroup = 4 * kPlanRows;

// The buffers are filled before they are read, so they are not zeroed.
struct PackPlan {
    OutVec<std::uint32_t> half;
    OutVec<std::uint8_t> shift;
    OutVec<std::uint8_t> fills;
    OutVec<std::uint64_t> steps;  // kPlanGroup per group of four halves
    std::size_t n = 0;            // non-empty halves
    std::uint64_t bits = 0;       // the mask's population count

    std::size_t bytes() const {
        return half.capacity() * sizeof(std::uint32_t) + shift.capacity() + fills.capacity() +
               steps.capacity() * sizeof(std::uint64_t);
    }
};

// Each thread's plan. A kernel starts no parallel work, so a thread's plan
// serves one call at a time; every call makes it anew for its mask, and
// only its buffers stay for the next call, up to kTidPlanKeepBytes (62
// bytes a 64-bit half: masks of up to 540,000 rows; the 200,000 rows of a
// census-like set take 190 KiB). A longer mask's buffers are given back
// when its call ends (PlanUse), so a pool thread does not keep, until the
// process ends, the 10 to 20 MB of a call on ten million rows.
thread_local PackPlan tl_plan;

}  // namespace

std::size_t tid_pack_plan_bytes() { return tl_plan.bytes(); }

namespace {

// The plan for one call: gives its buffers back at the end of the call if
// they outgrew the keep.
struct PlanUse {
    PackPlan& plan = tl_plan;
    PlanUse() = default;
    PlanUse(const PlanUse&) = delete;
    PlanUse& operator=(const PlanUse&) = delete;
    ~PlanUse() {
        if (tid_pack_plan_bytes() > kTidPlanKeepBytes) plan = PackPlan{};
    }
};

inline const std::uint64_t* halves(const TidWord* w) { return reinterpret_cast<const std::uint64_t*>(w); }
inline std::uint64_t* halves(TidWord* w) { return reinterpret_cast<std::uint64_t*>(w); }

// The halves, shifts and fills of mask m (n words), with room for the move
// masks when `moves` (inlined into each path's own target, for its
// population counts).
inline __attribute__((always_inline)) PackPlan& plan_layout_body(PackPlan& p, const TidWord* m, std::size_t n,
                                                                  bool moves) {
    const std::size_t n_halves = 2 * n;
    // Grown to exactly what the mask needs (reserve first: resize alone may
    // double), so the buffers kept are those of the longest mask up to the
    // keep, and a mask just under it does not grow them past it.
    const auto grow = [](auto& v, std::size_t size) {
        if (v.size() >= size) return;
        v.reserve(size);
        v.resize(size);
    };
    grow(p.half, n_halves);
    grow(p.shift, n_halves);
    grow(p.fills, n_halves);
    if (moves) grow(p.steps, (n_halves / 4 + 1) * kPlanGroup);
    const std::uint64_t* m64 = halves(m);
    unsigned fill = 0;
    std::size_t q = 0;
    std::uint64_t bits = 0;
    for (std::size_t h = 0; h < n_halves; ++h) {
        const std::uint64_t mh = m64[h];
        if (mh == 0) continue;
        const unsigned nf = fill + static_cast<unsigned>(std::popcount(mh));
        p.half[q] = static_cast<std::uint32_t>(h);
        p.shift[q] = static_cast<std::uint8_t>(fill);
        p.fills[q] = nf >= 64;
        fill = nf & 63;
        ++q;
        bits += static_cast<std::uint64_t>(std::popcount(mh));
    }
    p.n = q;
    p.bits = bits;
    return p;
}

// Half q's mask and move masks: st[0] the mask, st[4 (i + 1)] mv[i].
inline const std::uint64_t* plan_steps(const PackPlan& p, std::size_t q) {
    return p.steps.data() + (q >> 2) * kPlanGroup + (q & 3);
}

// Hacker's Delight 7-5: the steps of the extract undone in reverse order.
inline std::uint64_t expand_half(std::uint64_t x, const std::uint64_t* st) {
    for (unsigned i = 6; i-- > 0;) {
        const std::uint64_t v = st[4 * (i + 1)];
        x = (x & ~v) | ((x << (1u << i)) & v);
    }
    return x & st[0];
}

// A group's four halves side by side: each step is a chain of a dozen
// dependent operations, so four chains at once keep the core busy (and
// compilers vectorise the lanes where they can).
inline __attribute__((always_inline)) void plan_moves_portable(PackPlan& p, const TidWord* m) {
    const std::uint64_t* m64 = halves(m);
    for (std::size_t q = 0; q < p.n; q += 4) {
        std::uint64_t* row = p.steps.data() + (q >> 2) * kPlanGroup;
        std::uint64_t mm[4], mk[4];
        for (std::size_t l = 0; l < 4; ++l) {
            mm[l] = q + l < p.n ? m64[p.half[q + l]] : 0;
            row[l] = mm[l];
            mk[l] = ~mm[l] << 1;  // the zeros of m, counted from the right
        }
        for (unsigned i = 0; i < 6; ++i)
            for (std::size_t l = 0; l < 4; ++l) {
                std::uint64_t mp = mk[l] ^ (mk[l] << 1);  // parallel suffix
                mp ^= mp << 2;
                mp ^= mp << 4;
                mp ^= mp << 8;
                mp ^= mp << 16;
                mp ^= mp << 32;
                const std::uint64_t v = mp & mm[l];
                row[4 * (i + 1) + l] = v;
                mm[l] = (mm[l] ^ v) | (v >> (1u << i));
                mk[l] &= ~mp;
            }
    }
}

// 64 bits of a packed stream from bit `at` (zeros past its n_in halves).
inline std::uint64_t packed_window(const std::uint64_t* in, std::size_t n_in, std::size_t at) {
    const std::size_t j = at >> 6;
    const unsigned s = static_cast<unsigned>(at & 63);
    std::uint64_t x = j < n_in ? in[j] >> s : 0;
    if (s != 0 && j + 1 < n_in) x |= in[j + 1] << (64 - s);
    return x;
}

// The output side of the scalar packers (portable and PEXT), S sources at
// a time: half q's packed bits x[k] join word j of each output at the
// plan's shift; when they fill it, the word is stored and the bits past it
// start the next.
template <std::size_t S>
inline __attribute__((always_inline)) void put_half(const PackPlan& p, std::size_t q, std::uint64_t (&a)[S],
                                                    const std::uint64_t (&x)[S], std::uint64_t* const* o,
                                                    std::size_t& j) {
    const unsigned f = p.shift[q];
    for (std::size_t k = 0; k < S; ++k) a[k] |= x[k] << f;
    if (p.fills[q]) {
        // The bits past the word: x >> (64 - f), 0 when f is 0.
        for (std::size_t k = 0; k < S; ++k) {
            o[k][j] = a[k];
            a[k] = (x[k] >> 1) >> (63 - f);
        }
        ++j;
    }
}

// After the last half: the word being filled (if any bits are in it) and
// zeros up to n_out.
template <std::size_t S>
inline __attribute__((always_inline)) void put_rest(std::uint64_t (&a)[S], std::uint64_t* const* o, std::size_t j,
                                                    std::size_t n_out) {
    for (; j < n_out; ++j)
        for (std::size_t k = 0; k < S; ++k) {
            o[k][j] = a[k];
            a[k] = 0;
        }
}

// S sources through a plan with move masks, side by side (independent
// chains of the six steps).
template <std::size_t S>
inline __attribute__((always_inline)) void compress_group_portable(const PackPlan& p, const std::uint64_t* const* t,
                                                                   std::uint64_t* const* o, std::size_t n_out) {
    std::uint64_t a[S] = {};
    std::size_t j = 0;
    for (std::size_t q = 0; q < p.n; ++q) {
        const std::uint32_t h = p.half[q];
        const std::uint64_t* st = plan_steps(p, q);
        std::uint64_t x[S];
        for (std::size_t k = 0; k < S; ++k) x[k] = t[k][h] & st[0];
        for (unsigned i = 0; i < 6; ++i) {
            const std::uint64_t v = st[4 * (i + 1)];
            for (std::size_t k = 0; k < S; ++k) {
                const std::uint64_t y = x[k] & v;
                x[k] = (x[k] ^ y) | (y >> (1u << i));
            }
        }
        put_half(p, q, a, x, o, j);
    }
    put_rest(a, o, j, n_out);
}

// Sources [0, n_src) through a plan with move masks, four at a time, then
// one by one.
inline __attribute__((always_inline)) void compress_sources_portable(const PackPlan& p, const TidWord* const* src,
                                                                     std::size_t n_src, TidWord* const* out,
                                                                     std::size_t out_words) {
    const std::size_t n_out = 2 * out_words;
    const std::uint64_t* t[4];
    std::uint64_t* o[4];
    std::size_t s = 0;
    for (; s + 4 <= n_src; s += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            t[k] = halves(src[s + k]);
            o[k] = halves(out[s + k]);
        }
        compress_group_portable<4>(p, t, o, n_out);
    }
    for (; s < n_src; ++s) {
        t[0] = halves(src[s]);
        o[0] = halves(out[s]);
        compress_group_portable<1>(p, t, o, n_out);
    }
}

// Expanding is never in place (TidKernels::expand): out is written before
// the packed bits it would cover are read. A caller that overlaps them
// fails here instead of getting wrong bits.
inline void ensure_apart(const TidWord* packed, std::size_t packed_words, const TidWord* out, std::size_t n) {
    const auto a = reinterpret_cast<std::uintptr_t>(packed), b = reinterpret_cast<std::uintptr_t>(out);
    LODVEN_ENSURE(packed_words == 0 || n == 0 || a + packed_words * sizeof(TidWord) <= b ||
                      b + n * sizeof(TidWord) <= a,
                  "a tidset expanded over its own packed bits");
}

// The inverse of the extract through a plan with move masks: each half's
// bits taken from the packed stream where its shift says, one half at a
// time (a mask is spread back once, for a single tidset).
inline __attribute__((always_inline)) void expand_through_plan(const PackPlan& p, const TidWord* packed, std::size_t n, TidWord* out) {
    const std::uint64_t* in = halves(packed);
    std::uint64_t* o = halves(out);
    const std::size_t n_in = 2 * tid_words(static_cast<std::size_t>(p.bits));
    ensure_apart(packed, n_in / 2, out, n);
    std::fill(out, out + n, TidWord{0, 0});
    std::size_t at = 0;
    for (std::size_t q = 0; q < p.n; ++q) {
        const std::uint64_t* st = plan_steps(p, q);
        o[p.half[q]] = expand_half(packed_window(in, n_in, at), st);
        at += static_cast<std::size_t>(std::popcount(st[0]));
    }
}

}  // namespace

LODVEN_PORTABLE void tid_compress_many_portable(const TidWord* m, std::size_t n, const TidWord* const* src,
                                                std::size_t n_src, TidWord* const* out, std::size_t out_words) {
    if (n_src == 0) return;
    PlanUse use;
    PackPlan& p = plan_layout_body(use.plan, m, n, true);
    plan_moves_portable(p, m);
    compress_sources_portable(p, src, n_src, out, out_words);
}

LODVEN_PORTABLE void tid_expand_portable(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out) {
    PlanUse use;
    PackPlan& p = plan_layout_body(use.plan, m, n, true);
    plan_moves_portable(p, m);
    expand_through_plan(p, packed, n, out);
}


// ---------------------------------------------------------------------------
// Counts of many tidsets under one mask.
// ---------------------------------------------------------------------------

namespace {

// The bits source s may still add after block b, which ends at word w of n:
// the mask's rest (m_rest; every word left where there is none), cut to the
// source's own (src_rest) where it has one. Both paths' kernels stop a
// source on it; always inlined, into the AVX2 kernel and into both clones
// of the portable one, as the lambdas it replaces were.
[[gnu::always_inline]] inline std::uint64_t rest_after(const std::uint32_t* m_rest,
                                                       const std::uint32_t* const* src_rest, std::size_t n,
                                                       std::size_t s, std::size_t b, std::size_t w) {
    std::uint64_t rest = m_rest ? m_rest[b] : static_cast<std::uint64_t>(n - w) * 128;
    if (src_rest) rest = std::min<std::uint64_t>(rest, src_rest[s][b]);
    return rest;
}

}  // namespace

#ifdef LODVEN_AVX2
LODVEN_AVX2 void tid_count_many_rest_avx2(const TidWord* m, std::size_t n, const TidWord* const* src,
                                          std::size_t n_src, std::uint64_t bound, const std::uint32_t* m_rest,
                                          const std::uint32_t* const* src_rest, std::uint64_t* count) {
    const __m256i zero = _mm256_setzero_si256();
    auto rest_of = [&](std::size_t s, std::size_t b, std::size_t w) { return rest_after(m_rest, src_rest, n, s, b, w); };
    // Two sources at a time, the mask's words loaded once for both; a
    // source stops counting (it counts 0) once the bound is out of reach
    // after a block, and a count below the bound is 0 too.
    std::size_t s = 0;
    for (; s + 2 <= n_src; s += 2) {
        const TidWord* a0 = src[s];
        const TidWord* a1 = src[s + 1];
        __m256i acc0 = zero, acc1 = zero;
        bool live0 = true, live1 = true;
        std::size_t i = 0;
        for (std::size_t b = 0; i < n; ++b) {
            const std::size_t e = std::min(n, i + kTidBlockWords);
            __m256i bytes0 = zero, bytes1 = zero;
            for (; i + 2 <= e; i += 2) {
                const __m256i mv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + i));
                bytes0 = _mm256_add_epi8(
                    bytes0, popcount_bytes(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + i)), mv)));
                bytes1 = _mm256_add_epi8(
                    bytes1, popcount_bytes(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + i)), mv)));
            }
            if (i < e) {
                const __m128i mv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
                bytes0 = _mm256_add_epi8(
                    bytes0, popcount_bytes(widen(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a0 + i)), mv))));
                bytes1 = _mm256_add_epi8(
                    bytes1, popcount_bytes(widen(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a1 + i)), mv))));
                ++i;
            }
            acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(bytes0, zero));
            acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(bytes1, zero));
            if (i < n) {
                const std::uint64_t r0 = rest_of(s, b, i), r1 = rest_of(s + 1, b, i);
                live0 = live0 && !(r0 < bound && hsum_u64(acc0) + r0 < bound);
                live1 = live1 && !(r1 < bound && hsum_u64(acc1) + r1 < bound);
                if (!live0 && !live1) break;
            }
        }
        const std::uint64_t c0 = live0 ? hsum_u64(acc0) : 0, c1 = live1 ? hsum_u64(acc1) : 0;
        count[s] = c0 < bound ? 0 : c0;
        count[s + 1] = c1 < bound ? 0 : c1;
    }
    for (; s < n_src; ++s) {
        const TidWord* a = src[s];
        __m256i acc = zero;
        bool live = true;
        std::size_t i = 0;
        for (std::size_t b = 0; i < n; ++b) {
            const std::size_t e = std::min(n, i + kTidBlockWords);
            __m256i bytes = zero;
            for (; i + 2 <= e; i += 2)
                bytes = _mm256_add_epi8(
                    bytes, popcount_bytes(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + i)))));
            if (i < e) {
                bytes = _mm256_add_epi8(
                    bytes, popcount_bytes(widen(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i))))));
                ++i;
            }
            acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, zero));
            if (i < n) {
                const std::uint64_t r = rest_of(s, b, i);
                if (r < bound && hsum_u64(acc) + r < bound) {
                    live = false;
                    break;
                }
            }
        }
        const std::uint64_t c = live ? hsum_u64(acc) : 0;
        count[s] = c < bound ? 0 : c;
    }
}

#endif

LODVEN_PORTABLE void tid_count_many_rest_portable(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                                  std::uint64_t bound, const std::uint32_t* m_rest,
                                  const std::uint32_t* const* src_rest, std::uint64_t* count) {
    auto rest_of = [&](std::size_t s, std::size_t b, std::size_t w) { return rest_after(m_rest, src_rest, n, s, b, w); };
    // Two sources at a time, the mask's words loaded once for both (as the
    // AVX2 kernel does); a source whose bound is out of reach after a block
    // counts 0 from there.
    std::size_t s = 0;
    for (; s + 2 <= n_src; s += 2) {
        const TidWord* a0 = src[s];
        const TidWord* a1 = src[s + 1];
        std::uint64_t c0 = 0, c1 = 0;
        bool live0 = true, live1 = true;
        for (std::size_t w = 0, b = 0; w < n; ++b) {
            const std::size_t e = std::min(n, w + kTidBlockWords);
            for (; w < e; ++w) {
                const std::uint64_t lo = m[w].lo, hi = m[w].hi;
                c0 += static_cast<std::uint64_t>(std::popcount(a0[w].lo & lo) + std::popcount(a0[w].hi & hi));
                c1 += static_cast<std::uint64_t>(std::popcount(a1[w].lo & lo) + std::popcount(a1[w].hi & hi));
            }
            const std::uint64_t r0 = rest_of(s, b, w), r1 = rest_of(s + 1, b, w);
            live0 = live0 && !(r0 < bound && c0 + r0 < bound);
            live1 = live1 && !(r1 < bound && c1 + r1 < bound);
            if (!live0 && !live1) break;
        }
        count[s] = live0 ? c0 : 0;
        count[s + 1] = live1 ? c1 : 0;
    }
    for (; s < n_src; ++s) {
        const TidWord* a = src[s];
        std::uint64_t c = 0;
        for (std::size_t w = 0, b = 0; w < n; ++b) {
            const std::size_t e = std::min(n, w + kTidBlockWords);
            for (; w < e; ++w)
                c += static_cast<std::uint64_t>(std::popcount(a[w].lo & m[w].lo) + std::popcount(a[w].hi & m[w].hi));
            const std::uint64_t rest = rest_of(s, b, w);
            if (rest < bound && c + rest < bound) {
                c = 0;
                break;
            }
        }
        count[s] = c;
    }
}

namespace {

// Turns per-block counts into what is left after each block: rest[b] = the
// sum of blocks b + 1 on, saturated to 32 bits.
void rest_after_blocks(std::uint32_t* rest, std::size_t n_blocks) {
    std::uint64_t after = 0;
    for (std::size_t b = n_blocks; b-- > 0;) {
        const std::uint64_t own = rest[b];
        rest[b] = static_cast<std::uint32_t>(std::min<std::uint64_t>(after, 0xFFFFFFFFu));
        after += own;
    }
}

}  // namespace

// Per block of kTidBlockWords words, the population count of a (AND b
// where b is given, written to out where out is given); returns the total.
LODVEN_PORTABLE std::uint64_t tid_block_counts_portable(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                              std::uint32_t* block) {
    std::uint64_t total = 0;
    for (std::size_t w = 0, k = 0; w < n; ++k) {
        const std::size_t e = std::min(n, w + kTidBlockWords);
        std::uint64_t c = 0;
        for (; w < e; ++w) {
            const std::uint64_t lo = b ? a[w].lo & b[w].lo : a[w].lo, hi = b ? a[w].hi & b[w].hi : a[w].hi;
            if (out) out[w] = TidWord{lo, hi};
            c += static_cast<std::uint64_t>(std::popcount(lo) + std::popcount(hi));
        }
        block[k] = static_cast<std::uint32_t>(c);
        total += c;
    }
    return total;
}

#ifdef LODVEN_AVX2
LODVEN_AVX2 std::uint64_t tid_block_counts_avx2(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                      std::uint32_t* block) {
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t total = 0;
    std::size_t i = 0;
    for (std::size_t k = 0; i < n; ++k) {
        const std::size_t e = std::min(n, i + kTidBlockWords);
        __m256i bytes = zero;
        for (; i + 2 <= e; i += 2) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
            if (b) v = _mm256_and_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
            if (out) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
            bytes = _mm256_add_epi8(bytes, popcount_bytes(v));
        }
        if (i < e) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            if (b) v = _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
            bytes = _mm256_add_epi8(bytes, popcount_bytes(widen(v)));
            ++i;
        }
        const std::uint64_t c = hsum_u64(_mm256_sad_epu8(bytes, zero));
        block[k] = static_cast<std::uint32_t>(c);
        total += c;
    }
    return total;
}
#endif

std::size_t tid_block_rest(const TidWord* m, std::size_t n, std::uint32_t* out) {
    const std::size_t n_blocks = (n + kTidBlockWords - 1) / kTidBlockWords;
    tid_kernels().block_counts(m, nullptr, nullptr, n, out);
    rest_after_blocks(out, n_blocks);
    return n_blocks;
}

std::uint64_t tid_and_block_rest(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                 std::uint32_t* rest) {
    const std::uint64_t total = tid_kernels().block_counts(a, b, out, n, rest);
    rest_after_blocks(rest, (n + kTidBlockWords - 1) / kTidBlockWords);
    return total;
}


#ifdef LODVEN_AVX2
// The wide paths' own targets: popcnt for the plans' scalar counts, bmi2
// for PEXT and PDEP.
#define LODVEN_TID_WIDE __attribute__((target("avx2,fma,popcnt")))
#define LODVEN_BMI2 __attribute__((target("avx2,fma,bmi2,popcnt")))

namespace {

LODVEN_TID_WIDE PackPlan& plan_layout_wide(PackPlan& p, const TidWord* m, std::size_t n, bool moves) {
    return plan_layout_body(p, m, n, moves);
}

template <int I>
LODVEN_TID_WIDE inline __attribute__((always_inline)) void move_step(__m256i& m, __m256i& mk, std::uint64_t* row) {
    __m256i mp = _mm256_xor_si256(mk, _mm256_slli_epi64(mk, 1));
    mp = _mm256_xor_si256(mp, _mm256_slli_epi64(mp, 2));
    mp = _mm256_xor_si256(mp, _mm256_slli_epi64(mp, 4));
    mp = _mm256_xor_si256(mp, _mm256_slli_epi64(mp, 8));
    mp = _mm256_xor_si256(mp, _mm256_slli_epi64(mp, 16));
    mp = _mm256_xor_si256(mp, _mm256_slli_epi64(mp, 32));
    const __m256i v = _mm256_and_si256(mp, m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 4 * (I + 1)), v);
    m = _mm256_or_si256(_mm256_xor_si256(m, v), _mm256_srli_epi64(v, 1 << I));
    mk = _mm256_andnot_si256(mp, mk);
}

// Four halves' masks: one load where they are consecutive (a mask with few
// empty halves), else gathered; lanes past the last half are zero.
LODVEN_TID_WIDE inline __m256i group_masks(const std::uint64_t* m64, const std::uint32_t* h, std::size_t q,
                                           std::size_t n) {
    if (q + 4 <= n && h[q + 3] - h[q] == 3) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m64 + h[q]));
    const std::size_t left = n - q;
    const auto lane = [&](std::size_t l) { return l < left ? static_cast<long long>(m64[h[q + l]]) : 0LL; };
    return _mm256_set_epi64x(lane(3), lane(2), lane(1), lane(0));
}

// The move masks of four halves at a time, two groups interleaved (each
// step is a chain of a dozen dependent operations), a group's lanes past
// the last half computed from a zero mask and never read.
// G groups of four halves from half q on.
template <std::size_t G>
LODVEN_TID_WIDE inline __attribute__((always_inline)) void move_groups(PackPlan& p, const std::uint64_t* m64,
                                                                       std::size_t q) {
    const __m256i ones = _mm256_set1_epi64x(-1);
    __m256i mm[G], mk[G];
    std::uint64_t* row[G];
    for (std::size_t g = 0; g < G; ++g) {
        mm[g] = group_masks(m64, p.half.data(), q + 4 * g, p.n);
        row[g] = p.steps.data() + ((q >> 2) + g) * kPlanGroup;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row[g]), mm[g]);
        mk[g] = _mm256_slli_epi64(_mm256_andnot_si256(mm[g], ones), 1);  // the zeros, counted from the right
    }
    for (std::size_t g = 0; g < G; ++g) move_step<0>(mm[g], mk[g], row[g]);
    for (std::size_t g = 0; g < G; ++g) move_step<1>(mm[g], mk[g], row[g]);
    for (std::size_t g = 0; g < G; ++g) move_step<2>(mm[g], mk[g], row[g]);
    for (std::size_t g = 0; g < G; ++g) move_step<3>(mm[g], mk[g], row[g]);
    for (std::size_t g = 0; g < G; ++g) move_step<4>(mm[g], mk[g], row[g]);
    for (std::size_t g = 0; g < G; ++g) move_step<5>(mm[g], mk[g], row[g]);
}

LODVEN_TID_WIDE void plan_moves_avx2(PackPlan& p, const TidWord* m) {
    const std::uint64_t* m64 = halves(m);
    std::size_t q = 0;
    for (; q + 4 < p.n; q += 8) move_groups<2>(p, m64, q);
    for (; q < p.n; q += 4) move_groups<1>(p, m64, q);
}

LODVEN_TID_WIDE inline __m256i broadcast(const std::uint64_t* x) {
    return _mm256_set1_epi64x(static_cast<long long>(*x));
}

template <int I>
LODVEN_TID_WIDE inline __attribute__((always_inline)) __m256i extract_step(__m256i x, const std::uint64_t* st) {
    const __m256i t = _mm256_and_si256(x, broadcast(st + 4 * (I + 1)));
    return _mm256_or_si256(_mm256_xor_si256(x, t), _mm256_srli_epi64(t, 1 << I));
}

LODVEN_TID_WIDE inline void store_lanes(std::uint64_t* const* o, std::size_t j, __m256i v) {
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    o[0][j] = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lo));
    o[1][j] = static_cast<std::uint64_t>(_mm_extract_epi64(lo, 1));
    o[2][j] = static_cast<std::uint64_t>(_mm_cvtsi128_si64(hi));
    o[3][j] = static_cast<std::uint64_t>(_mm_extract_epi64(hi, 1));
}

// Sources through a plan with move masks, four to a vector (one per lane),
// G vectors at once: each half's masks are broadcast once for all of them,
// and since the shifts and fills are the mask's, the lanes fill their
// output words in step. Two vectors at once run 10% faster than one on 16
// to 64 sources (more work between the broadcasts and branches).
template <std::size_t G>
LODVEN_TID_WIDE inline __attribute__((always_inline)) void compress_group_avx2(const PackPlan& p,
                                                                               const std::uint64_t* const* t,
                                                                               std::uint64_t* const* o,
                                                                               std::size_t n_out) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc[G];
    for (std::size_t g = 0; g < G; ++g) acc[g] = zero;
    std::size_t j = 0;
    for (std::size_t q = 0; q < p.n; ++q) {
        const std::uint32_t h = p.half[q];
        const std::uint64_t* st = plan_steps(p, q);
        const __m256i mk = broadcast(st);
        __m256i x[G];
        for (std::size_t g = 0; g < G; ++g) {
            const std::uint64_t* const* u = t + 4 * g;
            x[g] = _mm256_and_si256(_mm256_set_epi64x(static_cast<long long>(u[3][h]), static_cast<long long>(u[2][h]),
                                                      static_cast<long long>(u[1][h]), static_cast<long long>(u[0][h])),
                                    mk);
        }
        for (std::size_t g = 0; g < G; ++g) x[g] = extract_step<0>(x[g], st);
        for (std::size_t g = 0; g < G; ++g) x[g] = extract_step<1>(x[g], st);
        for (std::size_t g = 0; g < G; ++g) x[g] = extract_step<2>(x[g], st);
        for (std::size_t g = 0; g < G; ++g) x[g] = extract_step<3>(x[g], st);
        for (std::size_t g = 0; g < G; ++g) x[g] = extract_step<4>(x[g], st);
        for (std::size_t g = 0; g < G; ++g) x[g] = extract_step<5>(x[g], st);
        const int f = p.shift[q];
        const __m128i fs = _mm_cvtsi32_si128(f);
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_or_si256(acc[g], _mm256_sll_epi64(x[g], fs));
        if (p.fills[q]) {
            // The bits past the word start the next; a shift by 64 (f = 0)
            // gives 0.
            const __m128i rs = _mm_cvtsi32_si128(64 - f);
            for (std::size_t g = 0; g < G; ++g) {
                store_lanes(o + 4 * g, j, acc[g]);
                acc[g] = _mm256_srl_epi64(x[g], rs);
            }
            ++j;
        }
    }
    // The word being filled (if any bits are in it) and zeros after it.
    for (; j < n_out; ++j)
        for (std::size_t g = 0; g < G; ++g) {
            store_lanes(o + 4 * g, j, acc[g]);
            acc[g] = zero;
        }
}

// Eight sources at a time, then four; a last group of one to three sources
// repeats its last one: the repeated lanes write the same words to the same
// place.
LODVEN_TID_WIDE void compress_sources_avx2(const PackPlan& p, const TidWord* const* src, std::size_t n_src,
                                           TidWord* const* out, std::size_t out_words) {
    const std::size_t n_out = 2 * out_words;
    const std::uint64_t* t[8];
    std::uint64_t* o[8];
    std::size_t s = 0;
    for (; s + 8 <= n_src; s += 8) {
        for (std::size_t l = 0; l < 8; ++l) {
            t[l] = halves(src[s + l]);
            o[l] = halves(out[s + l]);
        }
        compress_group_avx2<2>(p, t, o, n_out);
    }
    for (; s < n_src; s += 4) {
        for (std::size_t l = 0; l < 4; ++l) {
            const std::size_t k = std::min(s + l, n_src - 1);
            t[l] = halves(src[k]);
            o[l] = halves(out[k]);
        }
        compress_group_avx2<1>(p, t, o, n_out);
    }
}

// S sources through a plan's halves with PEXT, side by side, each with only
// its own word of bits in progress (their extracts are independent, where
// one source's packing runs in sequence).
template <std::size_t S>
LODVEN_BMI2 inline __attribute__((always_inline)) void compress_group_bmi2(const PackPlan& p, const std::uint64_t* m64,
                                                                           const std::uint64_t* const* t,
                                                                           std::uint64_t* const* o, std::size_t n_out) {
    std::uint64_t a[S] = {};
    std::size_t j = 0;
    for (std::size_t q = 0; q < p.n; ++q) {
        const std::uint32_t h = p.half[q];
        const std::uint64_t mh = m64[h];
        std::uint64_t x[S];
        for (std::size_t k = 0; k < S; ++k) x[k] = _pext_u64(t[k][h], mh);
        put_half(p, q, a, x, o, j);
    }
    put_rest(a, o, j, n_out);
}

}  // namespace

void tid_compress_many_avx2(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                            TidWord* const* out, std::size_t out_words) {
    if (n_src == 0) return;
    PlanUse use;
    PackPlan& p = plan_layout_wide(use.plan, m, n, true);
    plan_moves_avx2(p, m);
    compress_sources_avx2(p, src, n_src, out, out_words);
}

LODVEN_TID_WIDE void tid_expand_avx2(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out) {
    PlanUse use;
    PackPlan& p = plan_layout_wide(use.plan, m, n, true);
    plan_moves_avx2(p, m);
    expand_through_plan(p, packed, n, out);
}

LODVEN_BMI2 void tid_compress_many_bmi2(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                                        TidWord* const* out, std::size_t out_words) {
    if (n_src == 0) return;
    PlanUse use;
    const PackPlan& p = plan_layout_wide(use.plan, m, n, false);
    const std::uint64_t* m64 = halves(m);
    const std::size_t n_out = 2 * out_words;
    const std::uint64_t* t[4];
    std::uint64_t* o[4];
    // Four sources at a time, then one by one.
    std::size_t s = 0;
    for (; s + 4 <= n_src; s += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            t[k] = halves(src[s + k]);
            o[k] = halves(out[s + k]);
        }
        compress_group_bmi2<4>(p, m64, t, o, n_out);
    }
    for (; s < n_src; ++s) {
        t[0] = halves(src[s]);
        o[0] = halves(out[s]);
        compress_group_bmi2<1>(p, m64, t, o, n_out);
    }
}

LODVEN_BMI2 void tid_expand_bmi2(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out) {
    // The packed stream is read 64 bits at a time from bit `at`; a deposit
    // takes as many of them as the mask word has bits.
    const std::size_t n_in = 2 * tid_words(static_cast<std::size_t>(tid_count_avx2(m, n)));
    ensure_apart(packed, n_in / 2, out, n);
    const std::uint64_t* in = halves(packed);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t lo = m[i].lo, hi = m[i].hi;
        std::uint64_t a = 0, b = 0;
        if (lo) {
            a = _pdep_u64(packed_window(in, n_in, at), lo);
            at += static_cast<std::size_t>(_mm_popcnt_u64(lo));
        }
        if (hi) {
            b = _pdep_u64(packed_window(in, n_in, at), hi);
            at += static_cast<std::size_t>(_mm_popcnt_u64(hi));
        }
        out[i].lo = a;
        out[i].hi = b;
    }
}

#endif

// ---------------------------------------------------------------------------
// The paths' tables.
// ---------------------------------------------------------------------------

namespace {

const TidKernels kPortable{TidPath::portable,          &tid_and_count_portable,
                               &tid_count_portable,        &tid_subset_portable,
                               &tid_count_many_rest_portable, &tid_block_counts_portable,
                               &tid_compress_many_portable, &tid_expand_portable};
#ifdef LODVEN_AVX2
// The bmi2 path is the avx2 path but for packing.
const TidKernels kAvx2{TidPath::avx2,          &tid_and_count_avx2,       &tid_count_avx2,
                           &tid_subset_avx2,        &tid_count_many_rest_avx2, &tid_block_counts_avx2,
                           &tid_compress_many_avx2, &tid_expand_avx2};
const TidKernels kBmi2{TidPath::bmi2,          &tid_and_count_avx2,       &tid_count_avx2,
                           &tid_subset_avx2,        &tid_count_many_rest_avx2, &tid_block_counts_avx2,
                           &tid_compress_many_bmi2, &tid_expand_bmi2};
#endif

}  // namespace

const TidKernels& tid_kernels_of(TidPath p) {
#ifdef LODVEN_AVX2
    switch (p) {
    case TidPath::bmi2:
        return kBmi2;
    case TidPath::avx2:
        return kAvx2;
    case TidPath::portable:
        break;
    }
#endif
    // Without x86 code every path is the portable one (tid_path_runs).
    return kPortable;
}

}  // namespace lodven
