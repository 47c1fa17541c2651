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
// and the targets LODVEN_DISABLE_CPU_FEATURES turns off.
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
// bench/cpp/tid_timing.cpp, packing 16 to 64 tidsets through masks of 2% to
// 50% density: PEXT 1.2 to 2.3 such words, the log-step extract eight
// tidsets to two vectors 2.8 to 4.9, in plain C++ four at a time 5.0 to 9.6
// (against a portable AND-and-count).
double tid_pack_word_cost(TidPath p);
double tid_pack_word_cost();
// This path's packing price against PEXT's: the factor by which cost models
// tuned on PEXT weigh a bit extract.
double tid_pack_price();

// ---------------------------------------------------------------------------
// Kernels. Each has the forms `<kernel>_portable`, `_avx2` (and `_bmi2`
// where packing differs) and a dispatching form that runs tid_path()'s. A
// path's forms may be called only where tid_path_runs says so.
// ---------------------------------------------------------------------------

// out = a AND b over n words; returns the population count of out. The words
// are taken in blocks of kTidBlockWords; after a block, if the count so far
// plus 128 times the words still to do is below `bound`, the intersection
// stops and returns 0 (the rest of out is left as it was). bound 0 never
// abandons.
std::uint64_t tid_and_count_avx2(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                 std::uint64_t bound);
std::uint64_t tid_and_count_portable(const TidWord* a, const TidWord* b, TidWord* out,
                                     std::size_t n, std::uint64_t bound);
// Inline: the walks call it once per candidate, often on a few dozen words.
inline std::uint64_t tid_and_count(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                   std::uint64_t bound) {
    static const bool wide = tid_path() != TidPath::portable;
    return wide ? tid_and_count_avx2(a, b, out, n, bound) : tid_and_count_portable(a, b, out, n, bound);
}

// Population count over n words.
std::uint64_t tid_count_avx2(const TidWord* a, std::size_t n);
std::uint64_t tid_count_portable(const TidWord* a, std::size_t n);
std::uint64_t tid_count(const TidWord* a, std::size_t n);

// Whether a is contained in b (no bit of a outside b), stopping at the first
// word with a bit of a outside b.
bool tid_subset_avx2(const TidWord* a, const TidWord* b, std::size_t n);
bool tid_subset_portable(const TidWord* a, const TidWord* b, std::size_t n);
bool tid_subset(const TidWord* a, const TidWord* b, std::size_t n);

// The bits of t at the set bits of m (n words each), packed in order from
// bit 0 of out (a tidset renumbered to the transactions of m): out must hold
// out_words >= tid_words(popcount of m) words, all written (zero past the
// packed bits). Returns the population count of out.
std::uint64_t tid_compress_bmi2(const TidWord* t, const TidWord* m, std::size_t n, TidWord* out,
                                std::size_t out_words);
std::uint64_t tid_compress_avx2(const TidWord* t, const TidWord* m, std::size_t n, TidWord* out,
                                std::size_t out_words);
std::uint64_t tid_compress_portable(const TidWord* t, const TidWord* m, std::size_t n, TidWord* out,
                                    std::size_t out_words);
std::uint64_t tid_compress(const TidWord* t, const TidWord* m, std::size_t n, TidWord* out, std::size_t out_words);

// tid_compress of n_src tidsets under one mask, src[i] into out[i] (each
// of out_words words, all written), without the counts: the mask's share of
// the work is done once for all of them.
void tid_compress_many_bmi2(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                            TidWord* const* out, std::size_t out_words);
void tid_compress_many_avx2(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                            TidWord* const* out, std::size_t out_words);
void tid_compress_many_portable(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                                TidWord* const* out, std::size_t out_words);
void tid_compress_many(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                       TidWord* const* out, std::size_t out_words);

// The inverse of tid_compress: the packed bits of `packed` (one per set bit
// of m, in order) spread back to the positions of m's set bits, written to
// out (n words, zero where m is zero).
void tid_expand_bmi2(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out);
void tid_expand_avx2(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out);
void tid_expand_portable(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out);
void tid_expand(const TidWord* packed, const TidWord* m, std::size_t n, TidWord* out);

// count[i] = the population count of src[i] AND m over n words, or 0 once
// it cannot reach `bound` (as tid_and_count's abandon bound; bound 0 never
// abandons), for i < n_src: the counts of many tidsets in one call.
void tid_count_many_avx2(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                         std::uint64_t bound, std::uint64_t* count);
void tid_count_many_portable(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                             std::uint64_t bound, std::uint64_t* count);
void tid_count_many(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                    std::uint64_t bound, std::uint64_t* count);
// tid_count_many with a tighter abandon bound: m_rest[b] (from
// tid_block_rest) is the population count of m after block b, and with
// src_rest, src_rest[i][b] that of src[i]; a count stops once it plus the
// fewer remaining bits cannot reach `bound`. Where a support is near
// min_count (most pair nodes of long-transaction data, and most items)
// that is a fraction of the way in, instead of the last block.
void tid_count_many_rest_avx2(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                              std::uint64_t bound, const std::uint32_t* m_rest, const std::uint32_t* const* src_rest,
                              std::uint64_t* count);
void tid_count_many_rest_portable(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                                  std::uint64_t bound, const std::uint32_t* m_rest,
                                  const std::uint32_t* const* src_rest, std::uint64_t* count);
void tid_count_many_rest(const TidWord* m, std::size_t n, const TidWord* const* src, std::size_t n_src,
                         std::uint64_t bound, const std::uint32_t* m_rest, const std::uint32_t* const* src_rest,
                         std::uint64_t* count);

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
