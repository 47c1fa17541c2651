// Dense float64 linear algebra on the process-wide pool: a packed matrix
// product, and the Cholesky factorisation and inverse of a symmetric
// positive-definite matrix, blocked so that the bulk of the work is matrix
// products of tiles, one tile per task (no other thread pool, no library
// threads).
//
// Every matrix is column-major: element (r, c) of a matrix with leading
// dimension ld sits at p[c * ld + r]. A symmetric matrix lives in its lower
// triangle (r >= c); the strict upper triangle is scratch that these routines
// may overwrite. Every element's floating-point operations run in an order
// fixed by n alone, so results do not depend on the number of threads.
#pragma once

#include <cstddef>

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

}  // namespace lodven::linalg
