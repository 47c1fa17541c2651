/*
 * Builds one transaction bitset (tidset) per frequent item and hands the set to a miner callback,
 * alongside the bit kernels that miners use. The pipeline counts item occurrences (dense bytes or
 * CSR rows), ranks the frequent items, and allocates one bitset per rank. It then sets bit t of an
 * item's bitset for each row t holding that item, and finally calls the miner. The AND-and-count,
 * count and subset kernels each have a portable and an AVX2 path, picked per call by has_avx2_fma.
 * A TidArena hands out scratch room for bitsets in growing blocks, and FlatBudget keeps an atomic
 * total of emitted items under a cap.
 */
#include "tidset.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kernels.hpp"
#include "pool.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven {

// ---------------------------------------------------------------------------
// Portable paths.
// ---------------------------------------------------------------------------

std::uint64_t tid_and_count_portable(const TidWord* a, const TidWord* b, TidWord* out,
                                     std::size_t n, std::uint64_t bound) {
    // Writes a & b into out and returns its bit count. It returns 0 as soon as the count so far,
    // plus 128 bits for every remaining word, cannot reach bound. Example: bound 1000, 300 bits
    // after a block and 5 words left give 300 + 640 < 1000, so 0 is returned with out only partly
    // written. The rest < bound test comes first as a cheap filter, and bound 0 never stops early.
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

// Sums both 64-bit halves of every word; n = 0 gives 0.
std::uint64_t tid_count_portable(const TidWord* a, std::size_t n) {
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < n; ++i)
        c += static_cast<std::uint64_t>(__builtin_popcountll(a[i].lo) + __builtin_popcountll(a[i].hi));
    return c;
}

// True when no bit of a lies outside b; n = 0 gives true.
bool tid_subset_portable(const TidWord* a, const TidWord* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (((a[i].lo & ~b[i].lo) | (a[i].hi & ~b[i].hi)) != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Wide paths: two words per 256-bit vector; population counts by the nibble
// lookup of Mula, Kurz & Lemire ("Faster population counts using AVX2
// instructions", 2018): byte counts are summed over one block (at most
// 4 x 8 per byte) and folded into four 64-bit lanes once per block.
// ---------------------------------------------------------------------------

#ifdef LODVEN_AVX2

namespace {

// Per-byte bit counts (0..8): each nibble indexes a 16-entry count table. The table is repeated in
// both 128-bit lanes because the byte shuffle looks up within each lane only.
LODVEN_AVX2 inline __m256i popcount_bytes(__m256i v) {
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1,
                                         2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(v, low);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    return _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
}

// Adds the four 64-bit lanes into one total.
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

// Same result and early stop as the portable path. A block's byte counts gather in 8-bit lanes.
// They are folded by _mm256_sad_epu8, which sums each group of eight bytes into a 64-bit lane, and
// the byte lanes restart at zero for each block.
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
        // Two words per 256-bit load. Loads and stores are unaligned, so the bitsets need no
        // 32-byte alignment.
        for (; i + 2 <= e; i += 2) {
            const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
            bytes = _mm256_add_epi8(bytes, popcount_bytes(v));
        }
        // An odd last word of the block is handled alone with 128-bit loads and a 128-bit store.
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

// Same block scheme as tid_and_count_avx2, without the AND, the store or the early stop.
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

// _mm256_testc_si256(vb, va) is 1 exactly when va & ~vb is zero, so the scan ends at the first
// failing pair of words. An odd last word is tested in 128 bits.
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

#else  // no x86: the flag is never set; keep the symbols for the linker.

// Each forwards to its portable counterpart with the same arguments.
std::uint64_t tid_and_count_avx2(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                                 std::uint64_t bound) {
    return tid_and_count_portable(a, b, out, n, bound);
}
std::uint64_t tid_count_avx2(const TidWord* a, std::size_t n) { return tid_count_portable(a, n); }
bool tid_subset_avx2(const TidWord* a, const TidWord* b, std::size_t n) {
    return tid_subset_portable(a, b, n);
}

#endif

// The path is chosen on every call from has_avx2_fma. Both paths return the same counts and write
// the same words of out.
std::uint64_t tid_and_count(const TidWord* a, const TidWord* b, TidWord* out, std::size_t n,
                            std::uint64_t bound) {
    return has_avx2_fma() ? tid_and_count_avx2(a, b, out, n, bound)
                          : tid_and_count_portable(a, b, out, n, bound);
}
std::uint64_t tid_count(const TidWord* a, std::size_t n) {
    return has_avx2_fma() ? tid_count_avx2(a, n) : tid_count_portable(a, n);
}
bool tid_subset(const TidWord* a, const TidWord* b, std::size_t n) {
    return has_avx2_fma() ? tid_subset_avx2(a, b, n) : tid_subset_portable(a, b, n);
}

// ---------------------------------------------------------------------------
// Arena.
// ---------------------------------------------------------------------------

TidWord* TidArena::top() {
    // Returns room for one bitset of n_words_ words at the current position without advancing
    // used_. With n_words_ = 0, every call gets the same static empty word. A block without room
    // is left for the next existing block, which is reused from its start. A new block is added
    // only past the last one.
    if (n_words_ == 0) {
        static TidWord none{0, 0};
        return &none;
    }
    for (;;) {
        if (cur_ < blocks_.size()) {
            if (used_ + n_words_ <= blocks_[cur_].size()) return blocks_[cur_].data() + used_;
            ++cur_;
            used_ = 0;
            continue;
        }
        // A new block: 16 bitsets at first, doubling up to about 1 MiB.
        const std::size_t prev = blocks_.empty() ? 8 * n_words_ : blocks_.back().size();
        const std::size_t cap = std::max<std::size_t>(n_words_, std::size_t{1} << 16);
        const std::size_t size = std::max(n_words_, std::min(checked_mul(prev, 2), cap));
        // New blocks start zeroed; a reused block keeps whatever its earlier bitsets held.
        blocks_.push_back(make_vec<TidWord>(size, TidWord{0, 0}));
        cur_ = blocks_.size() - 1;
        used_ = 0;
    }
}

// ---------------------------------------------------------------------------
// Building the first-level tidsets.
// ---------------------------------------------------------------------------

Vec<ItemTidset> make_item_tidsets(std::span<const std::int32_t> item_of_rank, std::size_t n_rows) {
    // One bitset of tid_words(n_rows) words per rank, with its item taken from item_of_rank.
    const std::size_t n_words = tid_words(n_rows);
    Vec<ItemTidset> sets(item_of_rank.size());
    parallel_each(item_of_rank.size(), [&](std::size_t r) {
        sets[r].item = item_of_rank[r];
        sets[r].bitset = TidBitset(n_words);
    }, 16);
    return sets;
}

namespace {

// Rows per parallel block when setting bits: whole words, so blocks never
// share a word.
constexpr std::size_t kFillRows = 128 * 64;

// Row t lives in word t / 128, in lo for t % 128 < 64 and in hi otherwise, at bit t % 64. Example:
// t = 200 is word 1, hi, bit 8.
inline void set_bit(TidWord* w, std::size_t t) {
    const std::uint64_t bit = std::uint64_t{1} << (t % 64);
    if ((t % 128) < 64)
        w[t / 128].lo |= bit;
    else
        w[t / 128].hi |= bit;
}

// Every bitset must hold exactly the words that n_rows needs, else an internal failure names the
// rank. The raw pointers let the row loops index the sets by rank.
Vec<TidWord*> bitset_pointers(Vec<ItemTidset>& sets, std::size_t n_rows) {
    const std::size_t n_words = tid_words(n_rows);
    Vec<TidWord*> ptr(sets.size());
    for (std::size_t r = 0; r < sets.size(); ++r) {
        if (sets[r].bitset.n_words() != n_words)
            fail(fmt::format("tidset of rank {} holds {} words for {} rows", r, sets[r].bitset.n_words(), n_rows));
        ptr[r] = sets[r].bitset.data();
    }
    return ptr;
}

}  // namespace

// Sets a bit for every nonzero byte of the row-major n_rows x n_cols data whose column has a
// non-negative rank. Rows are split into blocks of kFillRows, so tasks write disjoint words and
// the plain |= needs no atomics.
void fill_tidsets_dense(Vec<ItemTidset>& sets, std::span<const std::int32_t> rank_of_item,
                        const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols) {
    if (rank_of_item.size() != n_cols)
        fail(fmt::format("rank table holds {} entries for {} columns", rank_of_item.size(), n_cols));
    if (n_rows == 0 || n_cols == 0) return;
    // Fails if n_rows * n_cols overflows, since t * n_cols addresses every row.
    checked_mul(n_rows, n_cols);
    Vec<TidWord*> ptr = bitset_pointers(sets, n_rows);
    const std::size_t n_sets = sets.size();
    const std::int32_t* rank_of = rank_of_item.data();
    const std::size_t n_blocks = (n_rows + kFillRows - 1) / kFillRows;
    parallel_each(n_blocks, [&](std::size_t bi) {
        const std::size_t r0 = bi * kFillRows, r1 = std::min(n_rows, r0 + kFillRows);
        for (std::size_t t = r0; t < r1; ++t) {
            const std::uint8_t* row = data + t * n_cols;
            auto take = [&](std::size_t j) {
                const std::int32_t rk = rank_of[j];
                if (rk < 0) return;
                // A rank past the number of sets is an internal index failure.
                if (static_cast<std::size_t>(rk) >= n_sets) [[unlikely]]
                    fail_index(static_cast<std::size_t>(rk), n_sets);
                set_bit(ptr[static_cast<std::size_t>(rk)], t);
            };
            std::size_t j = 0;
            // Eight bytes at a time: most baskets leave most columns zero.
            for (; j + 8 <= n_cols; j += 8) {
                std::uint64_t w;
                std::memcpy(&w, row + j, 8);
                if (w == 0) continue;
                for (std::size_t q = 0; q < 8; ++q)
                    if (row[j + q] != 0) take(j + q);
            }
            for (; j < n_cols; ++j)
                if (row[j] != 0) take(j);
        }
    });
}

// Rows come from indptr (one more entry than there are rows), and item ids from indices. Ids
// outside 0..n_cols-1 are skipped without error, including negative ones, which sign-extend to
// huge unsigned values. A bad row range is an internal failure.
void fill_tidsets_csr(Vec<ItemTidset>& sets, std::span<const std::int32_t> rank_of_item,
                      std::span<const std::int32_t> indptr, std::span<const std::int32_t> indices,
                      std::uint64_t n_cols) {
    if (rank_of_item.size() != n_cols)
        fail(fmt::format("rank table holds {} entries for {} columns", rank_of_item.size(), n_cols));
    if (indptr.size() < 2) return;
    const std::size_t n_rows = indptr.size() - 1;
    Vec<TidWord*> ptr = bitset_pointers(sets, n_rows);
    const std::size_t n_sets = sets.size();
    const std::int32_t* rank_of = rank_of_item.data();
    const std::int32_t* ip = indptr.data();
    const std::int32_t* ix = indices.data();
    const std::size_t nnz = indices.size();
    const std::size_t n_blocks = (n_rows + kFillRows - 1) / kFillRows;
    parallel_each(n_blocks, [&](std::size_t bi) {
        const std::size_t r0 = bi * kFillRows, r1 = std::min(n_rows, r0 + kFillRows);
        for (std::size_t t = r0; t < r1; ++t) {
            // Each offset is loaded once, and the checked copies bound the loop.
            const std::int32_t b = load_once(ip + t), e = load_once(ip + t + 1);
            if (b < 0 || e < b || static_cast<std::size_t>(e) > nnz) [[unlikely]]
                fail(fmt::format("indptr: row {} has the range {}..{} outside the {} entries of indices", t,
                                 b, e, nnz));
            for (std::size_t k = static_cast<std::size_t>(b); k < static_cast<std::size_t>(e); ++k) {
                const std::uint64_t id = static_cast<std::uint64_t>(static_cast<std::int64_t>(load_once(ix + k)));
                if (id >= n_cols) continue;
                const std::int32_t rk = rank_of[id];
                if (rk < 0) continue;
                if (static_cast<std::size_t>(rk) >= n_sets) [[unlikely]]
                    fail_index(static_cast<std::size_t>(rk), n_sets);
                set_bit(ptr[static_cast<std::size_t>(rk)], t);
            }
        }
    });
}

// ---------------------------------------------------------------------------

void FlatBudget::add(std::uint64_t items) {
    // The relaxed atomic add lets tasks share the total. The check uses the sum after this add,
    // and the total keeps the items even when it throws.
    const std::uint64_t now = __atomic_add_fetch(&total_, items, __ATOMIC_RELAXED);
    if (now > kMaxFlatItems) throw_itemset_overflow();
}

}  // namespace lodven

namespace lodven {

namespace {
// Rows per counting chunk in count_items_dense, and the chunk unit of the split in
// count_items_csr_rows.
constexpr std::size_t kCountRows = 8192;

// Same row-range rule as fill_tidsets_csr: 0 <= b <= e <= nnz.
inline void check_row(std::int32_t b, std::int32_t e, std::size_t t, std::size_t nnz) {
    if (b < 0 || e < b || static_cast<std::size_t>(e) > nnz) [[unlikely]]
        fail(fmt::format("indptr: row {} has the range {}..{} outside the {} entries of indices", t, b, e,
                         nnz));
}
}  // namespace

// Counts, per column, the rows with a nonzero byte. Each task sums its chunks into a 64-bit acc,
// then adds acc to counts under the mutex. Integer sums make the merge order irrelevant.
Vec<std::uint64_t> count_items_dense(const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols) {
    Vec<std::uint64_t> counts = make_vec<std::uint64_t>(n_cols);
    if (n_rows == 0 || n_cols == 0) return counts;
    checked_mul(n_rows, n_cols);
    const std::size_t n_chunks = (n_rows + kCountRows - 1) / kCountRows;
    std::mutex mu;
    parallel_blocks(n_chunks, 1, [&](std::size_t c0, std::size_t c1) {
        // A chunk has at most 8192 rows: 16-bit counters per chunk.
        Vec<std::uint64_t> acc = make_vec<std::uint64_t>(n_cols);
        Vec<std::uint16_t> c16 = make_vec<std::uint16_t>(n_cols);
        for (std::size_t ci = c0; ci < c1; ++ci) {
            const std::size_t r0 = ci * kCountRows, r1 = std::min(n_rows, r0 + kCountRows);
            std::fill(c16.begin(), c16.end(), 0);
            std::uint16_t* cc = c16.data();
            for (std::size_t r = r0; r < r1; ++r) {
                const std::uint8_t* row = data + r * n_cols;
                std::size_t j = 0;
                for (; j + 8 <= n_cols; j += 8) {
                    std::uint64_t w;
                    std::memcpy(&w, row + j, 8);
                    if (w == 0) continue;
                    for (std::size_t q = 0; q < 8; ++q) cc[j + q] += row[j + q] != 0;
                }
                for (; j < n_cols; ++j) cc[j] += row[j] != 0;
            }
            // The 16-bit chunk counts are folded into acc before c16 is cleared for the next
            // chunk.
            for (std::size_t j = 0; j < n_cols; ++j) acc[j] += cc[j];
        }
        std::lock_guard<std::mutex> g(mu);
        for (std::size_t j = 0; j < n_cols; ++j) counts[j] += acc[j];
    });
    return counts;
}

// Counts each entry inside the rows' ranges, so an id repeated in a row counts each time. Ids
// outside 0..n_cols-1 are skipped, and each row range is checked.
Vec<std::uint64_t> count_items_csr_rows(std::span<const std::int32_t> indptr,
                                        std::span<const std::int32_t> indices, std::uint64_t n_cols) {
    // counts takes 8 bytes per column, so a column count whose byte size would overflow size_t is
    // reported as out of memory.
    if (n_cols > std::numeric_limits<std::size_t>::max() / 8) throw_out_of_memory(std::numeric_limits<std::size_t>::max());
    Vec<std::uint64_t> counts = make_vec<std::uint64_t>(static_cast<std::size_t>(n_cols));
    if (indptr.size() < 2) return counts;
    const std::size_t n_rows = indptr.size() - 1, nnz = indices.size();
    const std::int32_t* ip = indptr.data();
    const std::int32_t* ix = indices.data();
    const std::size_t nc = static_cast<std::size_t>(n_cols);
    std::size_t n_blocks = std::min<std::size_t>(pool_threads(), (n_rows + kCountRows - 1) / kCountRows);
    // Bound the per-block counters (4 bytes per item each) to about 256 MiB.
    n_blocks = std::min<std::size_t>(n_blocks, std::max<std::size_t>(1, (std::size_t{1} << 26) / std::max<std::size_t>(nc, 1)));
    n_blocks = std::max<std::size_t>(n_blocks, 1);
    auto count_rows = [&](std::size_t r0, std::size_t r1, auto* c) {
        for (std::size_t r = r0; r < r1; ++r) {
            const std::int32_t b = load_once(ip + r), e = load_once(ip + r + 1);
            check_row(b, e, r, nnz);
            for (std::size_t k = static_cast<std::size_t>(b); k < static_cast<std::size_t>(e); ++k) {
                const std::uint64_t id = static_cast<std::uint64_t>(static_cast<std::int64_t>(load_once(ix + k)));
                if (id < n_cols) ++c[id];
            }
        }
    };
    // One block counts straight into the 64-bit result, skipping the 32-bit copies.
    if (n_blocks == 1) {
        count_rows(0, n_rows, counts.data());
        return counts;
    }
    // Row counts stay below 2^31 (indptr is int32), so 32 bits suffice.
    Vec<Vec<std::uint32_t>> local(n_blocks);
    parallel_each(n_blocks, [&](std::size_t bi) {
        local[bi] = make_vec<std::uint32_t>(nc);
        // Block bi takes rows from n_rows*bi/n_blocks up to n_rows*(bi+1)/n_blocks, so the blocks
        // cover every row once. The local tables are summed after all tasks finish.
        count_rows(n_rows * bi / n_blocks, n_rows * (bi + 1) / n_blocks, local[bi].data());
    });
    for (const auto& l : local)
        for (std::size_t j = 0; j < nc; ++j) counts[j] += l[j];
    return counts;
}

// Counts every entry of indices and ignores indptr, so entries outside every row's range count
// too. Ids outside 0..n_cols-1 are skipped.
Vec<std::uint64_t> count_items_csr_all(std::span<const std::int32_t> indices, std::uint64_t n_cols) {
    if (n_cols > std::numeric_limits<std::size_t>::max() / 8) throw_out_of_memory(std::numeric_limits<std::size_t>::max());
    Vec<std::uint64_t> counts = make_vec<std::uint64_t>(static_cast<std::size_t>(n_cols));
    const std::int32_t* ix = indices.data();
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const std::uint64_t id = static_cast<std::uint64_t>(static_cast<std::int64_t>(load_once(ix + k)));
        if (id < n_cols) ++counts[id];
    }
    return counts;
}

// When rank_frequent_items finds no ranking, the result is empty and no bitsets are built.
// Otherwise the counts rank the items, and the bitsets are then allocated and filled in that
// order.
std::optional<Vec<ItemTidset>> item_tidsets_dense(Vec<std::uint64_t> counts, std::uint64_t min_count,
                                                  const std::uint8_t* data, std::size_t n_rows,
                                                  std::size_t n_cols) {
    auto ranking = rank_frequent_items(std::move(counts), min_count, n_cols);
    if (!ranking) return std::nullopt;
    Vec<ItemTidset> sets = make_item_tidsets(ranking->item_of_rank, n_rows);
    fill_tidsets_dense(sets, ranking->rank_of_item, data, n_rows, n_cols);
    return sets;
}

std::optional<Vec<ItemTidset>> item_tidsets_csr(Vec<std::uint64_t> counts, std::uint64_t min_count,
                                                std::span<const std::int32_t> indptr,
                                                std::span<const std::int32_t> indices,
                                                std::uint64_t n_cols) {
    // Fewer than two indptr entries means no rows, which is an internal failure here.
    if (indptr.size() < 2) fail("CSR transactions without rows");
    auto ranking = rank_frequent_items(std::move(counts), min_count, static_cast<std::size_t>(n_cols));
    if (!ranking) return std::nullopt;
    Vec<ItemTidset> sets = make_item_tidsets(ranking->item_of_rank, indptr.size() - 1);
    fill_tidsets_csr(sets, ranking->rank_of_item, indptr, indices, n_cols);
    return sets;
}

// All tidsets of one call must share one length, which is returned; an empty span gives 0.
std::size_t tidset_words(std::span<const ItemTidset> items) {
    const std::size_t n_words = items.empty() ? 0 : items[0].bitset.n_words();
    for (const ItemTidset& x : items)
        if (x.bitset.n_words() != n_words) fail("tidsets of one call differ in length");
    return n_words;
}

FlatItemsets mine_tidsets_dense(const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols,
                                std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                                TidsetMiner miner) {
    // Empty input returns no itemsets before data is checked, so a null data pointer with zero
    // rows or columns is accepted.
    if (n_rows == 0 || n_cols == 0) return FlatItemsets{};
    if (data == nullptr) fail("dense transactions without data");
    auto sets = item_tidsets_dense(count_items_dense(data, n_rows, n_cols), min_count, data, n_rows, n_cols);
    if (!sets) return FlatItemsets{};
    return miner(*sets, min_count, max_len);
}

FlatItemsets mine_tidsets_csr(std::span<const std::int32_t> indptr, std::span<const std::int32_t> indices,
                              std::uint64_t n_cols, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, CsrCount counting, TidsetMiner miner) {
    // CsrCount::Rows counts only entries inside row ranges (which are checked); any other choice
    // counts every entry of indices. Without any frequent item, the miner is not called.
    if (n_cols == 0 || indptr.size() < 2) return FlatItemsets{};
    Vec<std::uint64_t> counts = counting == CsrCount::Rows ? count_items_csr_rows(indptr, indices, n_cols)
                                                           : count_items_csr_all(indices, n_cols);
    auto sets = item_tidsets_csr(std::move(counts), min_count, indptr, indices, n_cols);
    if (!sets) return FlatItemsets{};
    return miner(*sets, min_count, max_len);
}

}  // namespace lodven
