// Dense linear algebra on the process-wide pool (no other thread pool, no
// library threads). One packed matrix-product driver serves both precisions.
// Use it for one large problem that should spread over the pool (a product
// of the whole data, a d x d factorisation); the many small float32 systems
// and products inside already-parallel tasks take kernels.hpp's sequential
// Cholesky and matmul_nt instead.
//
// Float64: a matrix product, and the Cholesky factorisation and inverse of a
// symmetric positive-definite matrix, blocked so that the bulk of the work is
// matrix products of tiles, one tile per task; and the leading eigenpairs of
// a symmetric matrix (a tridiagonal reduction and iterations of our own, see
// symmetric_top). Every float64 matrix is column-major: element (r, c) of a
// matrix with leading dimension ld sits at p[c * ld + r]. A symmetric matrix
// lives in its lower triangle (r >= c); the strict upper triangle is scratch
// that these routines may overwrite. Every element's floating-point
// operations run in an order fixed by n alone, so results do not depend on
// the number of threads.
//
// Float32: the product over strided views, split over the pool; the thin
// singular value decomposition (Eigen, single-threaded inside; tall matrices
// are first reduced to their R factor by a parallel tall-skinny QR); and an
// orthonormal basis of the columns of a tall matrix.
//
// Products and Cholesky live in linalg.cpp, the decompositions (thin SVD,
// orthonormal basis, symmetric eigenpairs) in linalg_decompositions.cpp.
#pragma once

#include <cstddef>
#include <variant>

#include "common.hpp"

namespace lodven::linalg {

// C += alpha * op(A) * op(B) on the calling thread. C is m x n (ldc); op(A)
// is m x k: A itself (m x k, lda) or, with trans_a, the transpose of the
// k x m matrix A; op(B) is k x n: B (k x n, ldb) or, with trans_b, the
// transpose of the n x k matrix B. Dispatches on has_avx2_fma().
void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc);

// The two paths themselves, whatever the CPU (for tests).
namespace portable {
void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc);
}
namespace wide {
void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc);
}

// Outcome of a Cholesky factorisation: `ok`, or the index of the first pivot
// (in elimination order) that is not a positive number (zero, negative or
// NaN); the factor is then incomplete.
struct CholeskyResult {
    bool ok = true;
    std::size_t pivot = 0;
};

// A = L L^T in place: the lower triangle of the n x n matrix `a` (lda) holds
// A on entry and L on success. Parallel over tiles on the pool.
CholeskyResult cholesky_factor(double* a, std::size_t n, std::size_t lda);

// From the factor L in the lower triangle, overwrites the lower triangle with
// A^{-1} = L^{-T} L^{-1}: L is inverted in place (the solve L Y = I), then
// multiplied by its transpose from the left (the solve L^T X = Y). Parallel
// over tiles on the pool.
void cholesky_inverse(double* a, std::size_t n, std::size_t lda);

// ---------------------------------------------------------------------------
// Float32
// ---------------------------------------------------------------------------

// A read-only strided view: element (i, j) is data[i * rs + j * cs].
struct MatView {
    const float* data = nullptr;
    std::size_t rows = 0, cols = 0;
    std::size_t rs = 0, cs = 0;

    // A row-major rows x cols buffer.
    static MatView row_major(const float* p, std::size_t rows, std::size_t cols) {
        return {p, rows, cols, cols, 1};
    }
    // The transpose, by swapped strides.
    MatView t() const { return {data, cols, rows, cs, rs}; }
};

// A writable strided view, laid out as MatView.
struct MatMut {
    float* data = nullptr;
    std::size_t rows = 0, cols = 0;
    std::size_t rs = 0, cs = 0;

    static MatMut row_major(float* p, std::size_t rows, std::size_t cols) {
        return {p, rows, cols, cols, 1};
    }
};

// c = a * b, or c += a * b with `accumulate`: a is m x k, b is k x n, c is
// m x n. A shape mismatch is an internal failure. c must not overlap a or b.
// Runs on the process-wide pool; each element is summed in a fixed order
// for a given pool size (the split over the inner dimension, used when the
// output is small and the inner dimension long, depends on it).
void matmul(MatMut c, MatView a, MatView b, bool accumulate = false);

// A column-major float32 matrix in the module's allocator.
struct DenseMatrix {
    std::size_t rows = 0, cols = 0;
    Vec<float> data;

    DenseMatrix() = default;
    DenseMatrix(std::size_t r, std::size_t c)
        : rows(r), cols(c), data(make_vec<float>(checked_mul(r, c))) {}

    float& operator()(std::size_t i, std::size_t j) { return data[i + j * rows]; }
    float operator()(std::size_t i, std::size_t j) const { return data[i + j * rows]; }
    float* col(std::size_t j) { return data.data() + j * rows; }
    const float* col(std::size_t j) const { return data.data() + j * rows; }
    MatView view() const { return {data.data(), rows, cols, 1, rows}; }
    MatMut mut() { return {data.data(), rows, cols, 1, rows}; }
};

// Why a decomposition failed, named as the library names it.
enum class SvdFailure : int { NumericalIssue = 1, NoConvergence = 2, InvalidInput = 3 };
const char* svd_failure_name(SvdFailure f);

// Which factors to compute besides the singular values.
enum SvdParts : unsigned { kSvdValues = 0, kSvdU = 1, kSvdV = 2 };

// a = u * diag(s) * v^T with r = min(rows, cols): s holds r non-negative
// values in non-increasing order, u is rows x r and v is cols x r (each
// empty unless asked for). Non-finite input fails with InvalidInput.
struct ThinSvd {
    Vec<float> s;
    DenseMatrix u;
    DenseMatrix v;
};
// `a` is taken by value: a moved-in matrix is factored in place.
std::variant<ThinSvd, SvdFailure> thin_svd(DenseMatrix a, unsigned parts);

// The k eigenpairs of largest magnitude of the symmetric n x n float64
// matrix whose lower triangle (column-major, leading dimension lda) is `a`,
// which is overwritten. `values` holds all n eigenvalues ordered by
// magnitude, largest first; column j of `vectors` (n x k, float32) is the
// unit eigenvector of values[j]. For a symmetric positive semi-definite
// matrix these are its singular values and singular vectors.
//
// An unblocked Householder reduction to tridiagonal form T (Golub & Van
// Loan, Algorithm 8.3.1), in which each step's rank-2 update of the
// trailing triangle and the next step's product with it share one sweep,
// cut over the pool into column blocks fixed by n; all eigenvalues of T by
// the root-free QL / QR iteration of Pal, Walker and Kahan (LAPACK's dsterf:
// no square root per rotation, no vectors); then only the k wanted
// eigenvectors by inverse iteration on T from fixed start vectors,
// reorthogonalised within clusters of close eigenvalues (the method of
// LAPACK's dstein), and carried back by the Householder reflectors in groups
// of eight columns on the pool: O(n^2 k) past the reduction, where
// accumulating all n vectors through QL rotations would cost O(n^3). The
// bits depend on neither the pool's size nor the path. Returns false,
// leaving the outputs unspecified, when the matrix is not finite, the
// eigenvalue iteration does not converge or a vector vanishes or misses its
// residual test; the caller then takes an SVD.
struct SymmetricTop {
    Vec<double> values;   // n
    DenseMatrix vectors;  // n x k
};
bool symmetric_top(double* a, std::size_t n, std::size_t lda, std::size_t k, SymmetricTop& out);

// Replaces the row-major rows x cols matrix `a` (rows >= cols) by an
// orthonormal basis of its column space: the thin Q of its Householder QR
// (blocks of rows factored in parallel, their R factors combined by one more
// QR). Stable whatever the conditioning of `a`; zero columns give unit
// columns orthogonal to the others.
void orthonormalize_columns(float* a, std::size_t rows, std::size_t cols);

// Internals exposed for tests.
namespace detail {
// The product on one path, on the calling thread alone.
void matmul_serial(MatMut c, MatView a, MatView b, bool accumulate, bool wide);
// All eigenvalues of the symmetric tridiagonal matrix with diagonal d (n)
// and off-diagonal e (n - 1), ascending, into d; e is destroyed. False when
// the iteration does not converge.
bool tridiagonal_values(double* d, double* e, std::size_t n);
// symmetric_top on one path (wide: the AVX2 kernels); both give the same bits.
bool symmetric_top(double* a, std::size_t n, std::size_t lda, std::size_t k, SymmetricTop& out,
                   bool wide);
}  // namespace detail

}  // namespace lodven::linalg
