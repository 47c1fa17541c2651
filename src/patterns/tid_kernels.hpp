// The word kernels of the vertical miners on transaction bitsets
// ("tidsets", see tidset.hpp): intersection with its count, counts of many
// tidsets under one mask, containment, and packing a tidset to the
// transactions of a mask (bit extract) and back (bit deposit), with the
// choice of the path they run on.
//
// Three paths give the same bits:
// - `bmi2`: AVX2 for the word loops, BMI2's PEXT and PDEP for packing. Only
//   where those run at a cycle (pext_is_fast): on AMD before Zen 3 they are
//   microcode that loops over the mask's bits, 15 to 60 ns a call.
// - `avx2`: AVX2 for the word loops; packing by the log-step extract and
//   deposit (Hacker's Delight, 2nd ed., 7-4 and 7-5), whose mask-only half
//   (six move masks per 64-bit half) is computed once per mask and shared
//   by every tidset packed through it, four tidsets to a vector.
// - `portable`: plain C++ of the same methods (the log-step packing four
//   tidsets side by side), for processors without AVX2 and other
//   architectures.
// The path is chosen once per process from the processor (choose_tid_path)
// and the targets LODVEN_DISABLE_CPU_FEATURES turns off; each path's forms
// are one table (TidKernels), and the miners call through this process's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.hpp"

namespace lodven {

// 128 transactions: transaction t is bit (t mod 128) of word (t div 128);
// the low 64-bit half holds bits 0..63.
struct alignas(16) TidWord {
    std::uint64_t lo;
    std::uint64_t hi;
};

// The intersection tests its abandon bound after every block of this many
// words (1,024 transactions).
inline constexpr std::size_t kTidBlockWords = 8;

// Number of 128-bit words for n_rows transactions: ceil(n_rows / 128).
inline std::size_t tid_words(std::size_t n_rows) { return n_rows / 128 + (n_rows % 128 != 0); }

// ---------------------------------------------------------------------------
// Paths.
// ---------------------------------------------------------------------------

enum class TidPath { portable, avx2, bmi2 };

// The path for a processor with some targets turned off (kCpuAvx2,
// kCpuBmi2): bmi2 needs AVX2 and a fast PEXT, avx2 needs AVX2.
TidPath choose_tid_path(const CpuFacts& cpu, unsigned disabled);
// This process's path: choose_tid_path(cpu_facts(), disabled_cpu_features()),
// decided at first use.
TidPath tid_path();
// Whether this machine can run the path's code at all (tests run every
// path it can, whatever tid_path() chose).
bool tid_path_runs(TidPath p);
const char* tid_path_name(TidPath p);

// What packing costs on a path, in the word operations the cost models
// count (an AND and a population count of one 128-bit word, on the same
// path): per source and per 128-bit word of the mask. Measured by
// bench/cpp/tid_timing.cpp (lodven_bench_tid: 400-word masks of 2% to 50%
// density, 16 to 64 sources; its tables are in bench/README.md) on an Intel
// Xeon of family 6, model 0xA7, which ran every path (the log-step and
// portable ones by turning BMI2 and AVX2 off): PEXT 1.2 to 2.3 such words,
// the log-step extract eight tidsets to two vectors 2.8 to 4.9, in plain
// C++ four at a time 5.0 to 9.6 (against a portable AND-and-count). The
// costs are those ranges' middles. A processor that takes the log-step path
// by default gives the same ranges: an AMD EPYC of family 0x17, model 0x01
// (Zen 1), log-step 2.5 to 4.7, portable 5.0 to 9.0; its microcoded PEXT
// 11 to 86, why such processors never take the bmi2 path.
double tid_pack_word_cost(TidPath p);
// This path's packing price against PEXT's: the factor by which cost models
// tuned on PEXT weigh a bit extract (1, 2.25 and 3.75 from the costs above).
double tid_pack_price();

// ---------------------------------------------------------------------------
// Kernels.
//
// Words in and out are arrays of TidWord; sizes are in words. Unless a
// kernel says otherwise, no output may overlap an input.
// ---------------------------------------------------------------------------

// The forms of every kernel on one path.
struct TidKernels {
    TidPath path;

    // out = a AND b over n words; returns the population count of out. The
    // words are taken in blocks of kTidBlockWords; after a block, if the
    // count so far plus 128 times the words still to do is below `bound`,
    // the intersection stops and returns 0 (the rest of out is left as it
    // was). bound 0 never abandons. out may be a or b.
    std::uint64_t (*and_count)(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                               std::uint64_t bound);

    // Population count over n words.
    std::uint64_t (*count)(const TidWord* a, std::size_t n);

    // Whether a is contained in b (no bit of a outside b), stopping at the
    // first word with a bit of a outside b.
    bool (*subset)(const TidWord* a, const TidWord* b, std::size_t n);

    // count[i] = the population count of src[i] AND m over n words, for
    // i < n_src, or 0 once it cannot reach `bound`: without rests, as
    // and_count's abandon bound (bound 0 never abandons); with m_rest[b]
    // (from tid_block_rest) the population count of m after block b, and
    // with src_rest, src_rest[i][b] that of src[i], a count stops once it
    // plus the fewer remaining bits cannot reach `bound`. Where a support is
    // near min_count (most pair nodes of long-transaction data, and most
    // items) that is a fraction of the way in, instead of the last block.
    // m_rest and src_rest may be null.
    void (*count_many)(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                       std::uint64_t bound, const std::uint32_t* m_rest, const std::uint32_t* const* src_rest,
                       std::uint64_t* count);

    // block[k] = the population count of block k of a (AND b where b is not
    // null, written to out where out is not null; out may be a or b), blocks
    // of kTidBlockWords words, the last one shorter: ceil(n /
    // kTidBlockWords) entries. Returns the total.
    std::uint64_t (*block_counts)(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                  std::uint32_t* block);

    // Packing: the bits of src[i] at the set bits of m (n words), packed in
    // order from bit 0 of out[i] (a tidset renumbered to the transactions of
    // m), for i < n_src: each out[i] holds out_words >= tid_words(population
    // count of m) words, all written (zero past the packed bits). The mask's
    // share of the work (its plan) is done once for all sources. out[i] may
    // be src[i] itself (packing in place, with room for out_words words):
    // output word j is written only once every source word it draws from
    // has been read. No other overlap: no out[i] may meet the mask or
    // another source or output.
    void (*compress_many)(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                          TidWord* const* out, std::size_t out_words);

    // The inverse of packing: the packed bits of `packed` (one per set bit
    // of m, in order; tid_words(population count of m) words are read)
    // spread back to the positions of m's set bits, written to out (n
    // words, zero where m is zero). Not in place: out may not overlap
    // `packed` (a word of out is written before the packed bits it would
    // overwrite are read), which ends the call as an internal failure.
    void (*expand)(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out);
};

// A path's forms; they may be called only where tid_path_runs(p).
const TidKernels& tid_kernels_of(TidPath p);

// This process's path's forms, chosen at first use. Every dispatching form
// below calls through it, inlined: a walk dispatches once per candidate,
// millions of times a call (an out-of-line guard was 2% of LCM's
// instructions on chess).
[[gnu::always_inline]] inline const TidKernels& tid_kernels() {
    static const TidKernels& k = tid_kernels_of(tid_path());
    return k;
}

// The bytes this thread holds for the packing plan (the mask's halves and
// move masks) between calls: at most kTidPlanKeepBytes after any call.
std::size_t tid_pack_plan_bytes();
inline constexpr std::size_t kTidPlanKeepBytes = std::size_t{512} << 10;

// ---------------------------------------------------------------------------
// The dispatching forms, as TidKernels describes each.
// ---------------------------------------------------------------------------

// Inline: the walks call it once per candidate, often on a few dozen words.
inline std::uint64_t tid_and_count(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                   std::uint64_t bound) {
    return tid_kernels().and_count(a, b, out, n, bound);
}
inline std::uint64_t tid_count(const TidWord* a, std::size_t n) { return tid_kernels().count(a, n); }
inline bool tid_subset(const TidWord* a, const TidWord* b, std::size_t n) {
    return tid_kernels().subset(a, b, n);
}
inline void tid_count_many(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                           std::uint64_t bound, std::uint64_t* count) {
    tid_kernels().count_many(m, n, src, n_src, bound, nullptr, nullptr, count);
}
inline void tid_count_many_rest(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                                std::uint64_t bound, const std::uint32_t* m_rest,
                                const std::uint32_t* const* src_rest, std::uint64_t* count) {
    tid_kernels().count_many(m, n, src, n_src, bound, m_rest, src_rest, count);
}
inline void tid_compress_many(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                              TidWord* const* out, std::size_t out_words) {
    tid_kernels().compress_many(m, n, src, n_src, out, out_words);
}
inline void tid_expand(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out) {
    tid_kernels().expand(packed, m, n, out);
}

// out[b] = the population count of m's words from block b + 1 on (blocks of
// kTidBlockWords words, the last one shorter), saturated to 32 bits;
// returns the number of blocks, ceil(n / kTidBlockWords).
std::size_t tid_block_rest(const TidWord* m, std::size_t n, std::uint32_t* out);
// out = a AND b over n words, and rest as tid_block_rest gives it for out
// (ceil(n / kTidBlockWords) entries), in one pass; returns the population
// count of out.
std::uint64_t tid_and_block_rest(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                 std::uint32_t* rest);

}  // namespace lodven
