#include "pca.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kernels.hpp"
#include "linalg.hpp"
#include "pool.hpp"
#include "rng.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven {

namespace {

using linalg::DenseMatrix;
using linalg::MatMut;
using linalg::MatView;

constexpr std::size_t kBlockRows = 2048;  // rows per block of the column sums

std::size_t round_up(std::size_t x, std::size_t m) { return (x + m - 1) / m * m; }

// Consecutive row blocks of 2048 spread over at most `pool_threads()` tasks:
// task t covers rows [row_begin(t), row_begin(t + 1)).
struct RowTasks {
    std::size_t n, blocks, tasks;
    explicit RowTasks(std::size_t rows)
        : n(rows),
          blocks((rows + kBlockRows - 1) / kBlockRows),
          tasks(std::max<std::size_t>(1, std::min(blocks, pool_threads()))) {}
    std::size_t row_begin(std::size_t t) const {
        return std::min(n, blocks * t / tasks * kBlockRows);
    }
};

// Sums of every column in float64 and, with `with_ss`, the sums of squares
// of each column's offsets from its value in row 0 (shifting keeps the
// variance from cancelling when the mean is large next to the spread).
struct Moments {
    Vec<double> sums;     // d
    Vec<double> shifted;  // d: sum of (x - x0)
    Vec<double> squares;  // d: sum of (x - x0)^2
};

Moments column_moments(const float* data, std::size_t n, std::size_t d, bool with_ss) {
    const RowTasks rt(n);
    const std::size_t parts = with_ss ? 3 : 1;
    Vec<double> acc = make_vec<double>(checked_mul(checked_mul(rt.tasks, d), parts));
    parallel_each(rt.tasks, [&](std::size_t t) {
        double* s = acc.data() + t * d * parts;
        const std::size_t r0 = rt.row_begin(t), r1 = rt.row_begin(t + 1);
        // Element-wise float64 updates: AVX2 code generation (4 values per
        // instruction) shortens this streaming pass, with the same bits.
        run_elementwise([&] {
            for (std::size_t i = r0; i < r1; ++i) {
                const float* x = data + i * d;
                for (std::size_t j = 0; j < d; ++j) s[j] += static_cast<double>(x[j]);
            }
            if (!with_ss) return;
            double* sh = s + d;
            double* sq = s + 2 * d;
            for (std::size_t i = r0; i < r1; ++i) {
                const float* x = data + i * d;
                for (std::size_t j = 0; j < d; ++j) {
                    const double v = static_cast<double>(x[j]) - static_cast<double>(data[j]);
                    sh[j] += v;
                    sq[j] += v * v;
                }
            }
        });
    });
    Moments m;
    m.sums = make_vec<double>(d);
    if (with_ss) {
        m.shifted = make_vec<double>(d);
        m.squares = make_vec<double>(d);
    }
    for (std::size_t t = 0; t < rt.tasks; ++t) {
        const double* s = acc.data() + t * d * parts;
        for (std::size_t j = 0; j < d; ++j) m.sums[j] += s[j];
        if (with_ss)
            for (std::size_t j = 0; j < d; ++j) {
                m.shifted[j] += s[d + j];
                m.squares[j] += s[2 * d + j];
            }
    }
    return m;
}

// ---------------------------------------------------------------------------
// Scatter matrix of the centred rows: acc[l][j] = fma(c_j, c_l, acc[l][j])
// for j >= l, each update one fused multiply-add rounded once to float32.
// The rows are cut into slices of 4096: each slice is one running sum in row
// order, from zero in an accumulator of its own (the first slice in place),
// and the slices' sums are added in slice order. The slicing is a function
// of n alone, so the bits depend on neither the thread count nor the path
// (the AVX2 kernel and its portable twin, which uses std::fma, run the same
// operations in the same order).
//
// Threads take whole slices, so a core packs and multiplies rows it alone
// reads: spreading one chunk's columns over the threads instead made every
// core read panels the others had just written, and scaled poorly.
//
// A feature whose centred value is exactly zero is skipped in the literal
// loop; on finite data fma(c_j, +-0, acc) = acc (acc starts at +0 and never
// becomes -0), so register tiles that multiply the zeros anyway give the same
// bits. Chunks holding a non-finite value take the literal loop, where the
// skip keeps inf * 0 from turning finite entries into NaN.
//
// Blocking (a symmetric rank-R update per chunk of R rows, the GEMM layout of
// Goto & van de Geijn 2008): the chunk is centred into packed panels, 6
// features wide for the tile rows (A) and 16 wide for the tile columns (B),
// row after row inside a panel, zero past d. A 6 x 16 tile holds its 12
// vector accumulators in registers over the chunk's R rows: per row two
// loads of B, six broadcasts of A, twelve FMAs. Only the tiles touching the
// upper triangle are computed (entries below the diagonal inside them and
// past d are scratch); the mirror comes at the end. Within a chunk the tile
// columns may be shared out too, one task owning each output tile, so the
// order per element stays the row order.
//
// The accumulator has round_up(d, 6) rows of round_up(d, 16) floats.
// ---------------------------------------------------------------------------

constexpr std::size_t kTileL = 6;
// Tile width: two vectors of 256 bits (16 floats, 8 doubles).
template <class T>
constexpr std::size_t kTileJ = 64 / sizeof(T);

std::size_t acc_stride(std::size_t d) { return round_up(d, kTileJ<float>); }
std::size_t acc_rows(std::size_t d) { return round_up(d, kTileL); }

// Rows per chunk: a B panel (64 bytes a row, 24 KB) stays in L1 while the A
// panels stream past it, and a tile's accumulator loads and stores are a
// small share of its 384 x 12 FMAs.
constexpr std::size_t kChunkRows = 384;

// The packed, centred copy of one chunk, in T (float for the scatter matrix,
// double for the Gram matrix of the incremental model).
template <class T>
struct PackedChunk {
    static constexpr std::size_t TJ = kTileJ<T>;
    std::size_t d = 0, rows = 0, cap = 0, n_a = 0, n_b = 0;
    Vec<T> a;  // n_a panels of cap x 6
    Vec<T> b;  // n_b panels of cap x TJ
    Vec<unsigned char> finite;  // per block of 64 rows

    PackedChunk(std::size_t d_, std::size_t cap_)
        : d(d_), cap(cap_), n_a((d_ + kTileL - 1) / kTileL), n_b((d_ + TJ - 1) / TJ),
          a(make_vec<T>(checked_mul(checked_mul(n_a, cap_), kTileL))),
          b(make_vec<T>(checked_mul(checked_mul(n_b, cap_), TJ))),
          finite(make_vec<unsigned char>(cap_ / 64 + 1)) {}
    T* a_panel(std::size_t g) { return a.data() + g * cap * kTileL; }
    T* b_panel(std::size_t h) { return b.data() + h * cap * TJ; }
    const T* a_panel(std::size_t g) const { return a.data() + g * cap * kTileL; }
    const T* b_panel(std::size_t h) const { return b.data() + h * cap * TJ; }
    T centred(std::size_t i, std::size_t j) const { return b_panel(j / TJ)[i * TJ + j % TJ]; }
};

// Centres rows [r0, r1) of the chunk (data row i at data + i * d; float32
// subtraction, then widened to T) into the panels, through one row buffer
// of round_up(d, 48) values (zero past d, so both panel widths read whole
// groups); false when a centred value is not finite.
template <class T>
bool pack_rows(PackedChunk<T>& pc, const float* data, std::size_t r0, std::size_t r1,
               const float* mu, T* row) {
    constexpr std::size_t TJ = PackedChunk<T>::TJ;
    const std::size_t d = pc.d;
    std::uint32_t bad = 0;
    for (std::size_t i = r0; i < r1; ++i) {
        const float* x = data + i * d;
        for (std::size_t j = 0; j < d; ++j) {
            const float c = x[j] - mu[j];
            row[j] = static_cast<T>(c);
            // All exponent bits set: infinite or NaN.
            bad |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(c) & 0x7f800000u) ==
                                              0x7f800000u);
        }
        for (std::size_t h = 0; h < pc.n_b; ++h)
            std::memcpy(pc.b_panel(h) + i * TJ, row + h * TJ, TJ * sizeof(T));
        for (std::size_t g = 0; g < pc.n_a; ++g)
            std::memcpy(pc.a_panel(g) + i * kTileL, row + g * kTileL, kTileL * sizeof(T));
    }
    return bad == 0;
}

// One 6 x TJ tile: t (rows of stride lda) += the chunk's products, one FMA
// per row in row order; with `fresh` the sums start from zero instead of t
// (a slice's first chunk, so its buffer needs no clearing). `Half` computes
// only the left TJ / 2 columns: the last tile column when d ends in its left
// half (d = 100: 4 of its 16 columns are features), where the full tile
// spent a sixth of the whole product on padding.
template <class T, bool Half = false>
void tile_portable(T* t, std::size_t lda, const T* ap, const T* bp, std::size_t rows,
                   bool fresh) {
    constexpr std::size_t TJ = Half ? kTileJ<T> / 2 : kTileJ<T>;
    T r[kTileL][TJ] = {};
    if (!fresh)
        for (std::size_t p = 0; p < kTileL; ++p) std::memcpy(r[p], t + p * lda, sizeof(r[p]));
    for (std::size_t i = 0; i < rows; ++i) {
        const T* a = ap + i * kTileL;
        const T* b = bp + i * kTileJ<T>;
        for (std::size_t p = 0; p < kTileL; ++p)
            for (std::size_t q = 0; q < TJ; ++q) r[p][q] = std::fma(b[q], a[p], r[p][q]);
    }
    for (std::size_t p = 0; p < kTileL; ++p) std::memcpy(t + p * lda, r[p], sizeof(r[p]));
}

#ifdef LODVEN_AVX2
// The 6 x TJ/2 tile in six 256-bit accumulators: per row one load of B, six
// broadcasts of A, six FMAs.
template <class V, class T, V (*Load)(const T*), void (*Store)(T*, V), V (*Bcast)(const T*),
          V (*Fma)(V, V, V)>
LODVEN_AVX2 inline void tile_half(T* t, std::size_t lda, const T* ap, const T* bp,
                                  std::size_t rows, bool fresh) {
    constexpr std::size_t H = kTileJ<T> / 2;
    static const T zeros[kTileJ<T>] = {};
    const T* s = fresh ? zeros : t;
    const std::size_t ls = fresh ? 0 : lda;
    V r0 = Load(s), r1 = Load(s + ls), r2 = Load(s + 2 * ls);
    V r3 = Load(s + 3 * ls), r4 = Load(s + 4 * ls), r5 = Load(s + 5 * ls);
    for (std::size_t i = 0; i < rows; ++i) {
        const T* a = ap + i * kTileL;
        const V b0 = Load(bp + i * 2 * H);
        r0 = Fma(b0, Bcast(a), r0);
        r1 = Fma(b0, Bcast(a + 1), r1);
        r2 = Fma(b0, Bcast(a + 2), r2);
        r3 = Fma(b0, Bcast(a + 3), r3);
        r4 = Fma(b0, Bcast(a + 4), r4);
        r5 = Fma(b0, Bcast(a + 5), r5);
    }
    Store(t, r0), Store(t + lda, r1), Store(t + 2 * lda, r2);
    Store(t + 3 * lda, r3), Store(t + 4 * lda, r4), Store(t + 5 * lda, r5);
}

// The 6 x TJ tile in twelve 256-bit accumulators (the register file holds
// sixteen: twelve sums, two B vectors, one broadcast).
template <class V, class T, V (*Load)(const T*), void (*Store)(T*, V), V (*Bcast)(const T*),
          V (*Fma)(V, V, V)>
LODVEN_AVX2 inline void tile_wide(T* t, std::size_t lda, const T* ap, const T* bp,
                                  std::size_t rows, bool fresh) {
    constexpr std::size_t H = kTileJ<T> / 2;  // values per vector
    static const T zeros[kTileJ<T>] = {};
    // A fresh tile loads its start from a row of zeros (stride 0).
    const T* s = fresh ? zeros : t;
    const std::size_t ls = fresh ? 0 : lda;
    V r00 = Load(s), r01 = Load(s + H);
    V r10 = Load(s + ls), r11 = Load(s + ls + H);
    V r20 = Load(s + 2 * ls), r21 = Load(s + 2 * ls + H);
    V r30 = Load(s + 3 * ls), r31 = Load(s + 3 * ls + H);
    V r40 = Load(s + 4 * ls), r41 = Load(s + 4 * ls + H);
    V r50 = Load(s + 5 * ls), r51 = Load(s + 5 * ls + H);
    for (std::size_t i = 0; i < rows; ++i) {
        const T* a = ap + i * kTileL;
        const V b0 = Load(bp + i * 2 * H);
        const V b1 = Load(bp + i * 2 * H + H);
        V x = Bcast(a);
        r00 = Fma(b0, x, r00);
        r01 = Fma(b1, x, r01);
        x = Bcast(a + 1);
        r10 = Fma(b0, x, r10);
        r11 = Fma(b1, x, r11);
        x = Bcast(a + 2);
        r20 = Fma(b0, x, r20);
        r21 = Fma(b1, x, r21);
        x = Bcast(a + 3);
        r30 = Fma(b0, x, r30);
        r31 = Fma(b1, x, r31);
        x = Bcast(a + 4);
        r40 = Fma(b0, x, r40);
        r41 = Fma(b1, x, r41);
        x = Bcast(a + 5);
        r50 = Fma(b0, x, r50);
        r51 = Fma(b1, x, r51);
    }
    Store(t, r00), Store(t + H, r01);
    Store(t + lda, r10), Store(t + lda + H, r11);
    Store(t + 2 * lda, r20), Store(t + 2 * lda + H, r21);
    Store(t + 3 * lda, r30), Store(t + 3 * lda + H, r31);
    Store(t + 4 * lda, r40), Store(t + 4 * lda + H, r41);
    Store(t + 5 * lda, r50), Store(t + 5 * lda + H, r51);
}

LODVEN_AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
LODVEN_AVX2 inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
LODVEN_AVX2 inline __m256 bcast8(const float* p) { return _mm256_broadcast_ss(p); }
LODVEN_AVX2 inline __m256 fma8(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
LODVEN_AVX2 inline __m256d load4(const double* p) { return _mm256_loadu_pd(p); }
LODVEN_AVX2 inline void store4(double* p, __m256d v) { _mm256_storeu_pd(p, v); }
LODVEN_AVX2 inline __m256d bcast4(const double* p) { return _mm256_broadcast_sd(p); }
LODVEN_AVX2 inline __m256d fma4(__m256d a, __m256d b, __m256d c) {
    return _mm256_fmadd_pd(a, b, c);
}

template <bool Half>
LODVEN_AVX2 void tile_avx2(float* t, std::size_t lda, const float* ap, const float* bp,
                           std::size_t rows, bool fresh) {
    if constexpr (Half)
        tile_half<__m256, float, load8, store8, bcast8, fma8>(t, lda, ap, bp, rows, fresh);
    else
        tile_wide<__m256, float, load8, store8, bcast8, fma8>(t, lda, ap, bp, rows, fresh);
}
template <bool Half>
LODVEN_AVX2 void tile_avx2(double* t, std::size_t lda, const double* ap, const double* bp,
                           std::size_t rows, bool fresh) {
    if constexpr (Half)
        tile_half<__m256d, double, load4, store4, bcast4, fma4>(t, lda, ap, bp, rows, fresh);
    else
        tile_wide<__m256d, double, load4, store4, bcast4, fma4>(t, lda, ap, bp, rows, fresh);
}
#endif

template <class T>
using TileFnOf = void (*)(T*, std::size_t, const T*, const T*, std::size_t, bool);

// The full tile and its left half, on one path.
template <class T>
struct TileFn {
    TileFnOf<T> full, half;
};

template <class T>
TileFn<T> pick_tile(bool wide) {
#ifdef LODVEN_AVX2
    if (wide)
        return {static_cast<TileFnOf<T>>(&tile_avx2<false>),
                static_cast<TileFnOf<T>>(&tile_avx2<true>)};
#endif
    return {&tile_portable<T>, &tile_portable<T, true>};
}

// The literal loop over the chunk for the entries (l, j), j >= l, of the
// columns j in [j0, j1) (non-finite chunks): per entry the same row order.
template <class T>
void scatter_literal(T* acc, std::size_t lda, const PackedChunk<T>& pc, std::size_t j0,
                     std::size_t j1) {
    j1 = std::min(j1, pc.d);
    for (std::size_t i = 0; i < pc.rows; ++i)
        for (std::size_t l = 0; l < j1; ++l) {
            const T cl = pc.centred(i, l);
            if (cl == T(0)) continue;  // +0 and -0; NaN compares unequal and is kept
            T* out = acc + l * lda;
            for (std::size_t j = std::max(l, j0); j < j1; ++j)
                out[j] = std::fma(pc.centred(i, j), cl, out[j]);
        }
}

// Tile column h (features TJ h .. TJ h + TJ - 1) meets the upper triangle
// in tile rows 0 .. (TJ h + TJ - 1) / 6. The columns are cut into
// contiguous groups of about equal tile counts; within a chunk the groups
// are tasks of their own, which idle threads take when there are fewer
// slices in flight than threads (few rows, wide data).
struct ColumnGroups {
    Vec<std::size_t> first;  // group q: columns [first[q], first[q + 1])
    std::size_t n_a = 0;
    std::size_t g_end(std::size_t h, std::size_t tj) const {
        return std::min(n_a, (h * tj + tj - 1) / kTileL + 1);
    }
};

template <class T>
ColumnGroups column_groups(std::size_t n_a, std::size_t n_b, std::size_t threads) {
    constexpr std::size_t TJ = kTileJ<T>;
    ColumnGroups cg;
    cg.n_a = n_a;
    std::size_t total = 0;
    for (std::size_t h = 0; h < n_b; ++h) total += cg.g_end(h, TJ);
    const std::size_t groups = threads == 1 ? 1 : std::min(n_b, 4 * threads);
    cg.first.assign(groups + 1, n_b);
    cg.first[0] = 0;
    for (std::size_t h = 0, q = 1, sum = 0; h < n_b && q < groups; ++h) {
        sum += cg.g_end(h, TJ);
        if (sum * groups >= total * q) cg.first[q++] = h + 1;
    }
    return cg;
}

// The entries the tiles cover in accumulator row l: from the start of the
// tile column holding the diagonal of its tile row to the end of the row.
template <class T>
std::size_t tile_region_start(std::size_t l) {
    return l / kTileL * kTileL / kTileJ<T> * kTileJ<T>;
}

// acc += the products of rows [r0, r1), chunk after chunk in row order; with
// `fresh` the sums start from zero instead (acc's tile region is then only
// written, whatever it held).
template <class T>
void scatter_slice(T* acc, std::size_t lda, const float* data, std::size_t r0, std::size_t r1,
                   const float* mu, TileFn<T> tile, const ColumnGroups& cg, PackedChunk<T>& pc,
                   bool fresh) {
    constexpr std::size_t TJ = PackedChunk<T>::TJ;
    constexpr std::size_t kPackRows = 64;
    const std::size_t d = pc.d, groups = cg.first.size() - 1;
    for (std::size_t c0 = r0; c0 < r1; c0 += pc.cap, fresh = false) {
        pc.rows = std::min(pc.cap, r1 - c0);
        const std::size_t blocks = (pc.rows + kPackRows - 1) / kPackRows;
        const float* base = data + c0 * d;
        parallel_each(blocks, [&](std::size_t t) {
            Vec<T> row = make_vec<T>(round_up(d, 48));  // zero past d
            pc.finite[t] = pack_rows(pc, base, t * kPackRows,
                                     std::min(pc.rows, t * kPackRows + kPackRows), mu, row.data());
        });
        const bool finite = std::all_of(pc.finite.begin(), pc.finite.begin() + blocks,
                                        [](unsigned char f) { return f != 0; });
        if (fresh && !finite)  // the literal loop adds to what is there
            for (std::size_t l = 0; l < cg.n_a * kTileL; ++l)
                std::fill(acc + l * lda + tile_region_start<T>(l), acc + l * lda + lda, T(0));
        // The right-hand groups hold the longest columns: handed out first.
        parallel_each(groups, [&](std::size_t rev) {
            const std::size_t q = groups - 1 - rev;
            for (std::size_t h = cg.first[q]; h < cg.first[q + 1]; ++h) {
                if (!finite) {
                    scatter_literal(acc, lda, pc, h * TJ, h * TJ + TJ);
                    continue;
                }
                const T* bp = pc.b_panel(h);
                const TileFnOf<T> fn = h * TJ + TJ / 2 >= d ? tile.half : tile.full;
                const std::size_t ge = cg.g_end(h, TJ);
                for (std::size_t g = 0; g < ge; ++g) {
                    // The next tile's six accumulator rows (in L3: the slice's
                    // accumulator is 2.4 MB at d = 784) are asked for while this
                    // tile's 384 rows run, so its loads do not wait on them.
                    if (g + 1 < ge) {
                        const T* nt = acc + (g + 1) * kTileL * lda + h * TJ;
                        for (std::size_t p = 0; p < kTileL; ++p) {
                            __builtin_prefetch(nt + p * lda, 1);
                            __builtin_prefetch(nt + p * lda + TJ - 1, 1);
                        }
                    }
                    fn(acc + g * kTileL * lda + h * TJ, lda, pc.a_panel(g), bp, pc.rows, fresh);
                }
            }
        });
    }
}

// acc += the slices' sums in slice order: slice 0 accumulates in place, each
// later one from zero into a buffer of its own that is then added. Every
// entry's bits depend on the slicing alone (a function of n), never on the
// pool: a slice runs its chunks in row order whichever threads share its
// columns.
template <class T>
void scatter_into(T* acc, std::size_t lda, const float* data, std::size_t n, std::size_t d,
                  const float* mu, TileFn<T> tile) {
    const std::size_t cap = std::min(kChunkRows, n);
    const std::size_t threads = serial_only() ? 1 : pool_threads();
    constexpr std::size_t slice_rows = pca_detail::kScatterSliceRows;
    const std::size_t slices = (n + slice_rows - 1) / slice_rows;
    const std::size_t rows = acc_rows(d);
    const std::size_t acc_len = checked_mul(rows, lda);
    struct Slot {
        Slot(std::size_t d_, std::size_t cap_) : pc(d_, cap_) {}
        PackedChunk<T> pc;
        Vec<T> sum;
    };
    // Slices in flight: one per thread, fewer when their buffers would
    // pass 512 MB (the column groups then keep the threads busy). A slice
    // takes a slot in its work and gives it back in its fold, so at most
    // `live` slots are ever made.
    const std::size_t slot_bytes = checked_mul(acc_len, sizeof(T));
    const std::size_t live =
        std::max<std::size_t>(1, std::min({threads, slices, (std::size_t{512} << 20) / slot_bytes}));
    LeasePool<Slot> slots(d, cap);
    const ColumnGroups cg = [&] {
        typename LeasePool<Slot>::Lease first(slots);
        return column_groups<T>(first->pc.n_a, first->pc.n_b, threads);
    }();
    parallel_in_order(
        slices, live,
        [&](std::size_t s) -> Slot* {
            Slot* sl = slots.take();
            const std::size_t r0 = s * slice_rows, r1 = std::min(n, r0 + slice_rows);
            if (s == 0) {
                scatter_slice(acc, lda, data, r0, r1, mu, tile, cg, sl->pc, false);
            } else {
                if (sl->sum.empty()) sl->sum = make_vec<T>(acc_len);
                scatter_slice(sl->sum.data(), lda, data, r0, r1, mu, tile, cg, sl->pc, true);
            }
            return sl;
        },
        [&](std::size_t s, Slot* sl) {
            if (s > 0) {
                const T* src = sl->sum.data();
                for (std::size_t l = 0; l < rows; ++l)
                    for (std::size_t j = tile_region_start<T>(l); j < lda; ++j)
                        acc[l * lda + j] += src[l * lda + j];
            }
            slots.give(sl);
        });
}

// The scatter matrix of the centred rows, on the pool: its upper triangle in
// the row-major accumulator (row stride acc_stride(d)).
Vec<float> scatter_matrix(const float* data, std::size_t n, std::size_t d, const float* mu) {
    Vec<float> acc = make_vec<float>(checked_mul(acc_rows(d), acc_stride(d)));
    scatter_into<float>(acc.data(), acc_stride(d), data, n, d, mu,
                        pick_tile<float>(has_avx2_fma()));
    return acc;
}

[[noreturn]] void fail_svd(const char* what, linalg::SvdFailure f) {
    fail(fmt::format("{}: {}", what, linalg::svd_failure_name(f)));
}

// The n x d data centred column by column into a column-major matrix.
DenseMatrix centred_matrix(const float* data, std::size_t n, std::size_t d, const float* mu) {
    DenseMatrix m(n, d);
    parallel_blocks(n, 1024, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t j = 0; j < d; ++j) {
            float* col = m.col(j);
            for (std::size_t i = r0; i < r1; ++i) col[i] = data[i * d + j] - mu[j];
        }
    });
    return m;
}

// Gaussian test matrix (d x l, row-major) by Box-Muller pairs from this
// thread's generator, filled in flat order, two positions per pair.
Vec<float> gaussian_test_matrix(std::size_t d, std::size_t l) {
    const std::size_t len = checked_mul(d, l);
    Vec<float> omega = make_vec<float>(len);
    ThreadRng& rng = thread_local_rng();
    constexpr float kTwoPi = 6.2831855f;
    for (std::size_t p = 0; p < len; p += 2) {
        float u1 = rng.unit_f32();
        while (u1 == 0.0f) u1 = rng.unit_f32();
        const float u2 = rng.unit_f32();
        const float r = std::sqrt(std::log(u1) * -2.0f);
        const float theta = kTwoPi * u2;
        omega[p] = r * std::cos(theta);
        if (p + 1 < len) omega[p + 1] = r * std::sin(theta);
    }
    return omega;
}

// v[j] = sum_m mu[m] * w[m][j] for the row-major rows x cols matrix w,
// one scaled addition per row, in row order.
Vec<float> mean_times(const float* mu, const float* w, std::size_t rows, std::size_t cols) {
    Vec<float> v = make_vec<float>(cols);
    for (std::size_t m = 0; m < rows; ++m) axpy_f32(w + m * cols, cols, v.data(), mu[m]);
    return v;
}

// Column sums of a row-major rows x cols float32 matrix, sequential.
Vec<float> column_sums_f32(const float* w, std::size_t rows, std::size_t cols) {
    Vec<float> v = make_vec<float>(cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) v[j] = v[j] + w[i * cols + j];
    return v;
}

struct Decomposition {
    Vec<float> s;      // min(n, d) values
    DenseMatrix v;     // d x (at least k) right singular vectors
    float total = -1;  // the data's total variance when the path knows it (else < 0)
};

// The scatter matrix is symmetric positive semi-definite: its singular
// values are the magnitudes of its eigenvalues and its singular vectors its
// eigenvectors, so only the k leading eigenvectors are computed (in float64,
// from the float32 matrix). Should that decline (non-finite entries, a
// vector failing its residual test), the SVD of the float32 matrix runs
// instead and reports any failure.
Decomposition covariance_path(const float* data, std::size_t n, std::size_t d, std::size_t k,
                              const Vec<float>& mu) {
    const Vec<float> acc = scatter_matrix(data, n, d, mu.data());
    const std::size_t lda = acc_stride(d);
    const std::size_t r = std::min(n, d);
    Decomposition out;
    out.s = make_vec<float>(r);
    {
        // Lower triangle, column-major: element (j, l), j >= l, is acc[l][j].
        Vec<double> lower = make_vec<double>(checked_mul(d, d));
        for (std::size_t l = 0; l < d; ++l)
            for (std::size_t j = l; j < d; ++j) lower[l * d + j] = acc[l * lda + j];
        linalg::SymmetricTop top;
        if (linalg::symmetric_top(lower.data(), d, d, k, top)) {
            for (std::size_t i = 0; i < r; ++i) {
                const float sigma = static_cast<float>(std::fabs(top.values[i]));
                out.s[i] = std::sqrt(std::max(0.0f, sigma));
            }
            out.v = std::move(top.vectors);
            return out;
        }
    }
    DenseMatrix m(d, d);
    for (std::size_t l = 0; l < d; ++l)
        for (std::size_t j = l; j < d; ++j) {
            const float v = acc[l * lda + j];
            m(l, j) = v;
            m(j, l) = v;
        }
    auto res = linalg::thin_svd(std::move(m), linalg::kSvdV);
    if (auto* f = std::get_if<linalg::SvdFailure>(&res))
        fail_svd("SVD failed on covariance matrix", *f);
    auto& svd = std::get<linalg::ThinSvd>(res);
    for (std::size_t i = 0; i < r; ++i) {
        const float sigma = svd.s[i];
        out.s[i] = std::isnan(sigma) ? sigma : std::sqrt(std::max(0.0f, sigma));
    }
    out.v = std::move(svd.v);
    return out;
}

// Randomized range finder with one power step. The sketch Y is made
// orthonormal by Householder QR before projecting the data onto it:
// decomposing Y^T Y instead squares its condition number in float32 and
// loses the leading values on steep spectra.
Decomposition randomized_path(const float* data, std::size_t n, std::size_t d, std::size_t k,
                              const Vec<float>& mu) {
    const std::size_t l = std::min({n, d, k + 10});
    const std::span<const float> x(data, checked_mul(n, d));
    const Vec<float> omega = gaussian_test_matrix(d, l);

    // Y = (X - 1 mu^T) Omega.
    Vec<float> y = make_vec<float>(checked_mul(n, l));
    matmul_row_major(false, false, n, l, d, x, omega, y);
    subtract_row_vector(y, l, mean_times(mu.data(), omega.data(), d, l));

    // One power step: Z = (X - 1 mu^T)^T Y, then Y = (X - 1 mu^T) Z.
    Vec<float> z = make_vec<float>(checked_mul(d, l));
    matmul_row_major(true, false, d, l, n, x, y, z);
    const Vec<float> cy = column_sums_f32(y.data(), n, l);
    for (std::size_t m = 0; m < d; ++m) axpy_f32(cy.data(), l, z.data() + m * l, -mu[m]);
    matmul_row_major(false, false, n, l, d, x, z, y);
    subtract_row_vector(y, l, mean_times(mu.data(), z.data(), d, l));

    // Q = orth(Y); B = Q^T (X - 1 mu^T), l x d.
    linalg::orthonormalize_columns(y.data(), n, l);
    Vec<float> b = make_vec<float>(checked_mul(l, d));
    matmul_row_major(true, false, l, d, n, y, x, b);
    const Vec<float> cq = column_sums_f32(y.data(), n, l);
    DenseMatrix bm(l, d);
    for (std::size_t j = 0; j < l; ++j)
        for (std::size_t m = 0; m < d; ++m) bm(j, m) = b[j * d + m] - cq[j] * mu[m];

    auto res = linalg::thin_svd(std::move(bm), linalg::kSvdV);
    if (auto* f = std::get_if<linalg::SvdFailure>(&res))
        fail_svd("SVD failed on randomized B matrix", *f);
    auto& svd = std::get<linalg::ThinSvd>(res);
    Decomposition out;
    out.s = make_vec<float>(std::min(n, d));
    std::copy(svd.s.begin(), svd.s.end(), out.s.begin());
    out.v = std::move(svd.v);
    return out;
}

Decomposition full_path(const float* data, std::size_t n, std::size_t d, const Vec<float>& mu) {
    auto res = linalg::thin_svd(centred_matrix(data, n, d, mu.data()), linalg::kSvdV);
    if (auto* f = std::get_if<linalg::SvdFailure>(&res))
        fail_svd("SVD failed (data may contain NaNs or Infs).", *f);
    auto& svd = std::get<linalg::ThinSvd>(res);
    Decomposition out;
    out.s = std::move(svd.s);
    out.v = std::move(svd.v);
    return out;
}

}  // namespace

namespace pca_detail {

int choose_solver(std::size_t n, std::size_t d, std::size_t k, std::string_view solver) {
    if (solver == "randomized") return 1;
    if (solver == "exact") return 0;
    if (solver == "auto") {
        if (n > 2 * d && d < 2049) return 0;
        if (k < std::min(n, d) && std::max(n, d) > 500) return 1;
        return 2;
    }
    return 2;
}

void scatter_rows(float* acc, std::size_t lda, const float* data, std::size_t rows,
                  std::size_t d, const float* mu, bool wide) {
    LODVEN_ENSURE(lda >= acc_stride(d), "scatter_rows: accumulator stride too small");
    if (rows == 0 || d == 0) return;
    scatter_into<float>(acc, lda, data, rows, d, mu, pick_tile<float>(wide));
}

GramF64 gram_f64(const float* data, std::size_t n, std::size_t d, bool wide) {
    GramF64 out;
    out.ld = round_up(std::max<std::size_t>(d, 1), kTileJ<double>);
    out.g = make_vec<double>(checked_mul(acc_rows(d) + 1, out.ld));
    if (n == 0 || d == 0) return out;
    const Vec<float> zero = make_vec<float>(d);
    scatter_into<double>(out.g.data(), out.ld, data, n, d, zero.data(), pick_tile<double>(wide));
    return out;
}

}  // namespace pca_detail

GramF64 gram_f64(const float* data, std::size_t n, std::size_t d) {
    return pca_detail::gram_f64(data, n, d, has_avx2_fma());
}

Vec<double> column_sums(const float* data, std::size_t n, std::size_t d) {
    LODVEN_ENSURE(d > 0 || n == 0, "chunk size must be non-zero");
    return column_moments(data, n, d, false).sums;
}

void matmul_row_major(bool transpose_a, bool transpose_b, std::size_t m, std::size_t n,
                      std::size_t k, std::span<const float> a, std::span<const float> b,
                      std::span<float> c) {
    LODVEN_ENSURE(a.size() == checked_mul(m, k),
                  fmt::format("matmul: a holds {} values, expected {}", a.size(), m * k));
    LODVEN_ENSURE(b.size() == checked_mul(k, n),
                  fmt::format("matmul: b holds {} values, expected {}", b.size(), k * n));
    std::fill(c.begin(), c.end(), 0.0f);
    LODVEN_ENSURE(c.size() == checked_mul(m, n),
                  fmt::format("matmul: c holds {} values, expected {}", c.size(), m * n));
    const MatView av = transpose_a ? MatView::row_major(a.data(), k, m).t()
                                   : MatView::row_major(a.data(), m, k);
    const MatView bv = transpose_b ? MatView::row_major(b.data(), n, k).t()
                                   : MatView::row_major(b.data(), k, n);
    linalg::matmul(MatMut::row_major(c.data(), m, n), av, bv);
}

void subtract_row_vector(std::span<float> m, std::size_t r, std::span<const float> v) {
    LODVEN_ENSURE(r != 0, "chunk size must be non-zero");
    if (v.size() < r) fail_index(r - 1, v.size());
    const std::size_t rows = m.size() / r;
    parallel_blocks(rows, 4096, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) {
            float* row = m.data() + i * r;
            for (std::size_t j = 0; j < r; ++j) row[j] = row[j] - v[j];
        }
    });
    // A trailing partial row loses the first values of v over its length.
    for (std::size_t j = 0; j < m.size() % r; ++j) m[rows * r + j] = m[rows * r + j] - v[j];
}

void normalize_component_signs(std::span<float> components, std::size_t k, std::size_t d) {
    LODVEN_ENSURE(components.size() >= checked_mul(k, d), "components buffer too short");
    for (std::size_t i = 0; i < k; ++i) {
        float* row = components.data() + i * d;
        if (d == 1) {
            if (row[0] < 0.0f) row[0] = -row[0];
            continue;
        }
        std::size_t best = 0;
        for (std::size_t p = 1; p < d; ++p) {
            const float a = std::fabs(row[p]), b = std::fabs(row[best]);
            if (a >= b)
                best = p;
            else if (!(a <= b))
                fail("component contains NaN: cannot order magnitudes");
        }
        if (row[best] < 0.0f)
            for (std::size_t p = 0; p < d; ++p) row[p] = -row[p];
    }
}

PcaResult compute_pca(const float* data, std::size_t n, std::size_t d, std::uint64_t n_components,
                      std::string_view solver) {
    if (n == 0 || d == 0) value_error("Input data must have at least one sample and one feature.");
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n_components, std::min(n, d)));
    const int path = pca_detail::choose_solver(n, d, k, solver);

    // Means (and, for the sketch, the total variance) in one pass.
    const Moments mom = column_moments(data, n, d, path == 1);
    Vec<float> mu = make_vec<float>(d);
    const double inv_n = 1.0 / static_cast<double>(n);
    for (std::size_t j = 0; j < d; ++j) mu[j] = static_cast<float>(mom.sums[j] * inv_n);

    Decomposition dec = path == 0   ? covariance_path(data, n, d, k, mu)
                        : path == 1 ? randomized_path(data, n, d, k, mu)
                                    : full_path(data, n, d, mu);

    PcaResult out;
    out.k = k;
    out.d = d;
    out.components = make_vec<float>(checked_mul(k, d));
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t m = 0; m < d; ++m) out.components[i * d + m] = dec.v(m, i);
    normalize_component_signs(out.components, k, d);

    const float w = n >= 2 ? static_cast<float>(n - 1) : 1.0f;
    float total = 0.0f;
    if (path == 1) {
        // The sketch computes only l values: the ratio is relative to the
        // data's own total variance, sum_j sum_i (x_ij - mu_j)^2 / w.
        double ss = 0.0;
        for (std::size_t j = 0; j < d; ++j)
            ss += std::max(0.0, mom.squares[j] - mom.shifted[j] * mom.shifted[j] * inv_n);
        total = static_cast<float>(ss) / w;
    } else {
        for (const float s : dec.s) total = total + (s * s) / w;
    }
    const float a = total > 0.0f ? 1.0f / total : 0.0f;
    out.explained_variance = make_vec<float>(k);
    out.explained_variance_ratio = make_vec<float>(k);
    out.singular_values = make_vec<float>(k);
    for (std::size_t i = 0; i < k; ++i) {
        const float s = dec.s[i];
        out.explained_variance[i] = (s * s) / w;
        out.explained_variance_ratio[i] = out.explained_variance[i] * a;
        out.singular_values[i] = s;
    }
    out.mean = std::move(mu);
    return out;
}

Vec<float> pca_project(const float* data, std::size_t n, std::size_t d, const float* mean,
                       std::size_t mean_len, const float* components, std::size_t k) {
    Vec<float> y = make_vec<float>(checked_mul(n, k));
    matmul_row_major(false, true, n, k, d, {data, checked_mul(n, d)},
                     {components, checked_mul(k, d)}, y);
    if (k == 0) return y;
    if (d > mean_len) fail_index(mean_len, mean_len);
    Vec<float> p = make_vec<float>(k);
    for (std::size_t c = 0; c < k; ++c) p[c] = dot_f32(mean, d, components + c * d);
    subtract_row_vector(y, k, p);
    return y;
}

}  // namespace lodven
