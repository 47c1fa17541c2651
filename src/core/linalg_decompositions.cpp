// The decompositions of linalg.hpp: the thin SVD and the orthonormal basis
// of a tall matrix's columns (Eigen inside, split over the pool by a
// tall-skinny QR), and the leading eigenpairs of a symmetric matrix (our own
// tridiagonal reduction, eigenvalue iteration and inverse iteration). The
// products and the Cholesky routines are in linalg.cpp.
#include "linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include <Eigen/Dense>

#include "common.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven::linalg {

// ---------------------------------------------------------------------------
// Decompositions (Eigen; EIGEN_DONT_PARALLELIZE keeps each single-threaded,
// the parallel split is ours).
// ---------------------------------------------------------------------------

namespace {

using EMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using ERowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Number of row blocks for a tall-skinny QR of a rows x cols matrix: one per
// pool thread, each at least 4 * cols rows and 1024 rows tall, so that the
// final QR of the stacked R factors stays small next to the blocks.
std::size_t tsqr_blocks(std::size_t rows, std::size_t cols) {
    const std::size_t min_rows = std::max<std::size_t>(4 * cols, 1024);
    return std::max<std::size_t>(1, std::min(pool_threads(), rows / min_rows));
}

// Upper-triangular R (cols x cols) of a tall matrix (rows >= cols), which
// the factorisation overwrites: row blocks are factored in place in
// parallel, then their stacked R factors once more.
EMat tall_r(Eigen::Ref<EMat> a) {
    const std::size_t rows = static_cast<std::size_t>(a.rows());
    const std::size_t cols = static_cast<std::size_t>(a.cols());
    const Eigen::Index n = a.cols();
    const std::size_t blocks = tsqr_blocks(rows, cols);
    if (blocks == 1) {
        Eigen::HouseholderQR<Eigen::Ref<EMat>> qr(a);
        return qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    }
    EMat stacked(static_cast<Eigen::Index>(blocks) * n, n);
    parallel_each(blocks, [&](std::size_t t) {
        const std::size_t r0 = rows * t / blocks, r1 = rows * (t + 1) / blocks;
        Eigen::Ref<EMat> block =
            a.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(r1 - r0));
        Eigen::HouseholderQR<Eigen::Ref<EMat>> qr(block);
        stacked.middleRows(static_cast<Eigen::Index>(t) * n, n) =
            qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    });
    Eigen::HouseholderQR<EMat> qr(stacked);
    return qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
}

template <class Svd>
std::variant<ThinSvd, SvdFailure> collect(const Svd& svd, std::size_t rows, std::size_t cols,
                                          std::size_t r, unsigned parts) {
    if (svd.info() != Eigen::Success) return static_cast<SvdFailure>(svd.info());
    ThinSvd out;
    out.s = make_vec<float>(r);
    const auto& sv = svd.singularValues();
    for (std::size_t i = 0; i < r; ++i) out.s[i] = sv(static_cast<Eigen::Index>(i));
    if (parts & kSvdU) {
        out.u = DenseMatrix(rows, r);
        Eigen::Map<EMat>(out.u.data.data(), static_cast<Eigen::Index>(rows),
                         static_cast<Eigen::Index>(r)) = svd.matrixU().leftCols(r);
    }
    if (parts & kSvdV) {
        out.v = DenseMatrix(cols, r);
        Eigen::Map<EMat>(out.v.data.data(), static_cast<Eigen::Index>(cols),
                         static_cast<Eigen::Index>(r)) = svd.matrixV().leftCols(r);
    }
    return out;
}

unsigned eigen_options(unsigned parts) {
    unsigned o = 0;
    if (parts & kSvdU) o |= Eigen::ComputeThinU;
    if (parts & kSvdV) o |= Eigen::ComputeThinV;
    return o;
}

}  // namespace

const char* svd_failure_name(SvdFailure f) {
    switch (f) {
        case SvdFailure::NumericalIssue: return "NumericalIssue";
        case SvdFailure::NoConvergence: return "NoConvergence";
        case SvdFailure::InvalidInput: return "InvalidInput";
    }
    return "Unknown";
}

std::variant<ThinSvd, SvdFailure> thin_svd(DenseMatrix a, unsigned parts) {
    const std::size_t rows = a.rows, cols = a.cols;
    LODVEN_ENSURE(a.data.size() == rows * cols, "thin_svd: buffer length mismatch");
    const std::size_t r = std::min(rows, cols);
    if (r == 0) {
        ThinSvd out;
        if (parts & kSvdU) out.u = DenseMatrix(rows, 0);
        if (parts & kSvdV) out.v = DenseMatrix(cols, 0);
        return out;
    }
    Eigen::Map<EMat> m(a.data.data(), static_cast<Eigen::Index>(rows),
                       static_cast<Eigen::Index>(cols));
    // Values and right vectors of a tall matrix are those of its R factor:
    // the bidiagonalisation then works on cols x cols instead of rows x cols.
    if (!(parts & kSvdU) && rows >= cols + cols / 4 + 16) {
        if (!m.allFinite()) return SvdFailure::InvalidInput;
        const EMat rf = tall_r(m);
        Eigen::BDCSVD<EMat> svd(rf, eigen_options(parts));
        return collect(svd, rows, cols, r, parts);
    }
    Eigen::BDCSVD<EMat> svd(m, eigen_options(parts));
    return collect(svd, rows, cols, r, parts);
}

void orthonormalize_columns(float* a, std::size_t rows, std::size_t cols) {
    LODVEN_ENSURE(rows >= cols, "orthonormalize_columns: fewer rows than columns");
    if (cols == 0) return;
    const Eigen::Index n = static_cast<Eigen::Index>(cols);
    Eigen::Map<ERowMat> y(a, static_cast<Eigen::Index>(rows), n);
    const std::size_t blocks = tsqr_blocks(rows, cols);
    if (blocks == 1) {
        Eigen::HouseholderQR<EMat> qr(y);
        y = qr.householderQ() * EMat::Identity(static_cast<Eigen::Index>(rows), n);
        return;
    }
    // Q = diag(Q_1 .. Q_b) * Q_s, where Q_t comes from the QR of row block t
    // and Q_s from the QR of the stacked R factors (Demmel et al. 2012).
    EMat stacked(static_cast<Eigen::Index>(blocks) * n, n);
    Vec<EMat> q_blocks(blocks);
    parallel_each(blocks, [&](std::size_t t) {
        const std::size_t r0 = rows * t / blocks, r1 = rows * (t + 1) / blocks;
        const Eigen::Index len = static_cast<Eigen::Index>(r1 - r0);
        Eigen::HouseholderQR<EMat> qr(y.middleRows(static_cast<Eigen::Index>(r0), len));
        stacked.middleRows(static_cast<Eigen::Index>(t) * n, n) =
            qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
        q_blocks[t] = qr.householderQ() * EMat::Identity(len, n);
    });
    Eigen::HouseholderQR<EMat> qs(stacked);
    const EMat q_small = qs.householderQ() * EMat::Identity(stacked.rows(), n);
    parallel_each(blocks, [&](std::size_t t) {
        const std::size_t r0 = rows * t / blocks, r1 = rows * (t + 1) / blocks;
        y.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(r1 - r0)).noalias() =
            q_blocks[t] * q_small.middleRows(static_cast<Eigen::Index>(t) * n, n);
    });
}


// ---------------------------------------------------------------------------
// Eigenvalues of a symmetric tridiagonal matrix
// ---------------------------------------------------------------------------

namespace {

// Eigenvalues of [[a, b], [b, c]]: rt1 the larger in magnitude (LAPACK's
// dlae2, which avoids overflow and cancellation in the discriminant).
void values_2x2(double a, double b, double c, double& rt1, double& rt2) {
    const double sm = a + c, adf = std::fabs(a - c), ab = std::fabs(b + b);
    const double acmx = std::fabs(a) > std::fabs(c) ? a : c;
    const double acmn = std::fabs(a) > std::fabs(c) ? c : a;
    double rt;
    if (adf > ab) {
        const double q = ab / adf;
        rt = adf * std::sqrt(1.0 + q * q);
    } else if (adf < ab) {
        const double q = adf / ab;
        rt = ab * std::sqrt(1.0 + q * q);
    } else {
        rt = ab * std::sqrt(2.0);
    }
    if (sm != 0.0) {
        rt1 = 0.5 * (sm < 0.0 ? sm - rt : sm + rt);
        rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
    } else {
        rt1 = 0.5 * rt;
        rt2 = -0.5 * rt;
    }
}

}  // namespace

// The root-free QL / QR iteration of Pal, Walker and Kahan (Parlett, The
// Symmetric Eigenvalue Problem, section 8.15; the method of LAPACK's
// dsterf): it works on the squares of the off-diagonal entries, so a
// rotation takes two divisions and no square root, about half the time of an
// implicit QL step with Givens rotations. Each unreduced block is scaled
// into a safe range first, and iterated from its end with the smaller
// diagonal entry (QL when that is the top, QR otherwise).
bool detail::tridiagonal_values(double* d, double* e, std::size_t n) {
    using I = std::ptrdiff_t;
    const I N = static_cast<I>(n);
    if (N <= 1) return true;
    const double eps = std::numeric_limits<double>::epsilon() / 2, eps2 = eps * eps;
    const double safmin = std::numeric_limits<double>::min();
    const double ssfmax = std::sqrt(1.0 / safmin) / 3.0, ssfmin = std::sqrt(safmin) / eps2;
    const I max_steps = 30 * N;
    I steps = 0;
    for (I l1 = 0; l1 < N;) {
        if (l1 > 0) e[l1 - 1] = 0.0;
        I m = l1;
        while (m < N - 1 &&
               !(std::fabs(e[m]) <= std::sqrt(std::fabs(d[m])) * std::sqrt(std::fabs(d[m + 1])) * eps))
            ++m;
        if (m < N - 1) e[m] = 0.0;
        I l = l1, lend = m;
        const I lsv = l, lendsv = lend;
        l1 = m + 1;
        if (lend == l) continue;
        double anorm = 0.0;
        for (I i = l; i <= lend; ++i) anorm = std::max(anorm, std::fabs(d[i]));
        for (I i = l; i < lend; ++i) anorm = std::max(anorm, std::fabs(e[i]));
        if (anorm == 0.0) continue;
        double scaled = 0.0;  // the block's scale target, 0 when unscaled
        if (anorm > ssfmax) scaled = ssfmax;
        if (anorm < ssfmin) scaled = ssfmin;
        if (scaled != 0.0) {
            const double f = scaled / anorm;
            for (I i = l; i <= lend; ++i) d[i] *= f;
            for (I i = l; i < lend; ++i) e[i] *= f;
        }
        for (I i = l; i < lend; ++i) e[i] = e[i] * e[i];
        if (std::fabs(d[lend]) < std::fabs(d[l])) std::swap(l, lend);
        if (lend >= l) {
            // QL: deflate at the top.
            for (;;) {
                I mm = l;
                while (mm < lend && !(std::fabs(e[mm]) <= eps2 * std::fabs(d[mm] * d[mm + 1]))) ++mm;
                if (mm < lend) e[mm] = 0.0;
                double p = d[l];
                if (mm == l) {
                    ++l;
                    if (l <= lend) continue;
                    break;
                }
                if (mm == l + 1) {
                    double rt1, rt2;
                    values_2x2(d[l], std::sqrt(e[l]), d[l + 1], rt1, rt2);
                    d[l] = rt1;
                    d[l + 1] = rt2;
                    e[l] = 0.0;
                    l += 2;
                    if (l <= lend) continue;
                    break;
                }
                if (steps == max_steps) break;
                ++steps;
                const double rte = std::sqrt(e[l]);
                double sigma = (d[l + 1] - p) / (2.0 * rte);
                const double r0 = std::hypot(sigma, 1.0);
                sigma = p - rte / (sigma + std::copysign(r0, sigma));
                double c = 1.0, s = 0.0, gamma = d[mm] - sigma;
                p = gamma * gamma;
                for (I i = mm - 1; i >= l; --i) {
                    const double bb = e[i], r = p + bb;
                    if (i != mm - 1) e[i + 1] = s * r;
                    const double oldc = c, oldgam = gamma, alpha = d[i];
                    c = p / r;
                    s = bb / r;
                    gamma = c * (alpha - sigma) - s * oldgam;
                    d[i + 1] = oldgam + (alpha - gamma);
                    p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
                }
                e[l] = s * p;
                d[l] = sigma + gamma;
            }
        } else {
            // QR: deflate at the bottom.
            for (;;) {
                I mm = l;
                while (mm > lend && !(std::fabs(e[mm - 1]) <= eps2 * std::fabs(d[mm] * d[mm - 1]))) --mm;
                if (mm > lend) e[mm - 1] = 0.0;
                double p = d[l];
                if (mm == l) {
                    --l;
                    if (l >= lend) continue;
                    break;
                }
                if (mm == l - 1) {
                    double rt1, rt2;
                    values_2x2(d[l], std::sqrt(e[l - 1]), d[l - 1], rt1, rt2);
                    d[l] = rt1;
                    d[l - 1] = rt2;
                    e[l - 1] = 0.0;
                    l -= 2;
                    if (l >= lend) continue;
                    break;
                }
                if (steps == max_steps) break;
                ++steps;
                const double rte = std::sqrt(e[l - 1]);
                double sigma = (d[l - 1] - p) / (2.0 * rte);
                const double r0 = std::hypot(sigma, 1.0);
                sigma = p - rte / (sigma + std::copysign(r0, sigma));
                double c = 1.0, s = 0.0, gamma = d[mm] - sigma;
                p = gamma * gamma;
                for (I i = mm; i <= l - 1; ++i) {
                    const double bb = e[i], r = p + bb;
                    if (i != mm) e[i - 1] = s * r;
                    const double oldc = c, oldgam = gamma, alpha = d[i + 1];
                    c = p / r;
                    s = bb / r;
                    gamma = c * (alpha - sigma) - s * oldgam;
                    d[i] = oldgam + (alpha - gamma);
                    p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
                }
                e[l - 1] = s * p;
                d[l] = sigma + gamma;
            }
        }
        if (scaled != 0.0) {
            const double f = anorm / scaled;
            for (I i = lsv; i <= lendsv; ++i) d[i] *= f;
        }
        if (steps == max_steps) {
            for (I i = 0; i < N - 1; ++i)
                if (e[i] != 0.0) return false;
            break;
        }
    }
    std::sort(d, d + n);
    return true;
}

// ---------------------------------------------------------------------------
// Leading eigenpairs of a symmetric matrix
// ---------------------------------------------------------------------------

namespace {

// LU with partial pivoting of the tridiagonal T - lambda I (LAPACK's
// dgttrf/dgttrs layout: multipliers dl, diagonal d, first and second
// superdiagonals du and du2, swap flags). Exact zero pivots are replaced by
// `tiny`, so the solve always runs (inverse iteration wants the huge growth
// a near-singular factor gives).
struct TridiagonalLu {
    Vec<double> dl, d, du, du2;
    Vec<unsigned char> swapped;

    void factor(std::span<const double> diag, std::span<const double> off, double lambda,
                double tiny) {
        const std::size_t n = diag.size();
        d.resize(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = diag[i] - lambda;
        dl.assign(off.begin(), off.end());
        du.assign(off.begin(), off.end());
        du2.assign(n > 2 ? n - 2 : 0, 0.0);
        swapped.assign(n, 0);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (std::fabs(d[i]) >= std::fabs(dl[i])) {
                if (d[i] == 0.0) d[i] = tiny;
                const double fact = dl[i] / d[i];
                dl[i] = fact;
                d[i + 1] -= fact * du[i];
            } else {
                const double fact = d[i] / dl[i];
                d[i] = dl[i];
                dl[i] = fact;
                const double temp = du[i];
                du[i] = d[i + 1];
                d[i + 1] = temp - fact * d[i + 1];
                if (i + 2 < n) {
                    du2[i] = du[i + 1];
                    du[i + 1] = -fact * du[i + 1];
                }
                swapped[i] = 1;
            }
        }
        if (n > 0 && d[n - 1] == 0.0) d[n - 1] = tiny;
    }

    void solve(Vec<double>& x) const {
        const std::size_t n = d.size();
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (!swapped[i]) {
                x[i + 1] -= dl[i] * x[i];
            } else {
                const double t = x[i];
                x[i] = x[i + 1];
                x[i + 1] = t - dl[i] * x[i];
            }
        }
        x[n - 1] /= d[n - 1];
        if (n > 1) x[n - 2] = (x[n - 2] - du[n - 2] * x[n - 1]) / d[n - 2];
        for (std::size_t i = n >= 3 ? n - 2 : 0; i-- > 0;)
            x[i] = (x[i] - du[i] * x[i + 1] - du2[i] * x[i + 2]) / d[i];
    }
};

// x . y over n values in four interleaved sums, added pairwise: a fixed
// order that the compiler may still vectorise (one running sum waits on the
// adder's latency at every entry).
double dot4(const double* x, const double* y, std::size_t n) {
    double l[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t r = 0; r < 4; ++r) l[r] = l[r] + x[i + r] * y[i + r];
    for (std::size_t r = 0; i < n; ++i, ++r) l[r] = l[r] + x[i] * y[i];
    return (l[0] + l[1]) + (l[2] + l[3]);
}

double dot(const Vec<double>& a, const Vec<double>& b) {
    return dot4(a.data(), b.data(), a.size());
}

// Householder reduction of a symmetric matrix to tridiagonal form, unblocked
// (Golub & Van Loan, Matrix Computations, 4th ed., Algorithm 8.3.1; LAPACK's
// dsytd2), on the lower triangle. Step c reflects column c below its
// subdiagonal onto e1 with H_c = I - tau_c u_c u_c^T, then updates the
// trailing matrix A by A - u w^T - w u^T, where p = tau A u and
// w = p - (tau / 2) (p . u) u.
//
// The update of step c and the product A u of step c + 1 read the same
// trailing triangle, so they share one sweep over it: column c + 1 is
// updated alone first and gives the next reflector, then every later column
// is updated and, while it sits in L1, multiplied into the product (its dot
// with u for its own entry, its scaled copy for the entries below). The
// sweep is cut into column blocks of equal area chosen from the trailing
// size alone; a block adds its scaled copies into a partial of its own, and
// the partials are added in block order, so every value is the same whatever
// the pool's size. At d = 784 this reads the trailing triangle once a step
// where a product and a separate rank-2 update read it twice.

// One column of the sweep. `a` is the column from its diagonal down (len
// entries); v, w (the pending update), u (the next reflector) and q (the
// block's partial) start at the same row, and vj, wj, uj are their entries
// on the diagonal's row. Applies a -= v wj + w vj, adds a[1:] uj into q[1:]
// and returns a[0] uj + a[1:] . u[1:], the dot product summed in eight
// interleaved lanes (lane r takes entries 1 + r, 9 + r, ...) added pairwise.
// Both paths do the same multiplications and additions in the same order,
// so they agree bit for bit.
inline double sum_lanes(const double* l) {
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Entries [i, len) of a column after its groups of eight (lane r takes the
// r-th of them), then the column's total: its first entry's product and
// the lanes. Shared by both sweep kernels.
inline double sweep_tail(double* a, std::size_t i, std::size_t len, const double* v,
                         const double* w, const double* u, double* q, double vj, double wj,
                         double uj, double a0, double* lane) {
    for (std::size_t r = 0; i < len; ++i, ++r) {
        const double x = a[i] - (v[i] * wj + w[i] * vj);
        a[i] = x;
        lane[r] = lane[r] + x * u[i];
        q[i] = q[i] + x * uj;
    }
    return a0 * uj + sum_lanes(lane);
}

double sweep_column_portable(double* a, std::size_t len, const double* v, const double* w,
                             const double* u, double* q, double vj, double wj, double uj) {
    const double a0 = a[0] - (v[0] * wj + w[0] * vj);
    a[0] = a0;
    double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 1;
    for (; i + 8 <= len; i += 8)
        for (std::size_t r = 0; r < 8; ++r) {
            const double x = a[i + r] - (v[i + r] * wj + w[i + r] * vj);
            a[i + r] = x;
            lane[r] = lane[r] + x * u[i + r];
            q[i + r] = q[i + r] + x * uj;
        }
    return sweep_tail(a, i, len, v, w, u, q, vj, wj, uj, a0, lane);
}

#ifdef LODVEN_AVX2
LODVEN_AVX2 double sweep_column_avx2(double* a, std::size_t len, const double* v, const double* w,
                                     const double* u, double* q, double vj, double wj, double uj) {
    const double a0 = a[0] - (v[0] * wj + w[0] * vj);
    a[0] = a0;
    const __m256d WJ = _mm256_set1_pd(wj), VJ = _mm256_set1_pd(vj), UJ = _mm256_set1_pd(uj);
    __m256d l0 = _mm256_setzero_pd(), l1 = _mm256_setzero_pd();
    std::size_t i = 1;
    for (; i + 8 <= len; i += 8) {
        const __m256d x0 = _mm256_sub_pd(
            _mm256_loadu_pd(a + i), _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(v + i), WJ),
                                                  _mm256_mul_pd(_mm256_loadu_pd(w + i), VJ)));
        const __m256d x1 = _mm256_sub_pd(
            _mm256_loadu_pd(a + i + 4),
            _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(v + i + 4), WJ),
                          _mm256_mul_pd(_mm256_loadu_pd(w + i + 4), VJ)));
        _mm256_storeu_pd(a + i, x0);
        _mm256_storeu_pd(a + i + 4, x1);
        l0 = _mm256_add_pd(l0, _mm256_mul_pd(x0, _mm256_loadu_pd(u + i)));
        l1 = _mm256_add_pd(l1, _mm256_mul_pd(x1, _mm256_loadu_pd(u + i + 4)));
        _mm256_storeu_pd(q + i, _mm256_add_pd(_mm256_loadu_pd(q + i), _mm256_mul_pd(x0, UJ)));
        _mm256_storeu_pd(q + i + 4, _mm256_add_pd(_mm256_loadu_pd(q + i + 4), _mm256_mul_pd(x1, UJ)));
    }
    alignas(32) double lane[8];
    _mm256_store_pd(lane, l0);
    _mm256_store_pd(lane + 4, l1);
    return sweep_tail(a, i, len, v, w, u, q, vj, wj, uj, a0, lane);
}
#endif

using SweepColumn = double (*)(double*, std::size_t, const double*, const double*, const double*,
                               double*, double, double, double);

// Blocks of a sweep over m trailing columns: one below 200 columns (the
// whole sweep then costs little more than handing it to the pool's
// threads), else one per ~8,000 entries of the triangle (~64 KiB), at most
// 8. At d = 784 a step then takes ~25-60 us on one thread; at 8 threads 12,
// 16 or 24 blocks made the steps' barriers dearer than the balance they won.
constexpr std::size_t kSweepMaxBlocks = 8;
std::size_t sweep_blocks(std::size_t m) {
    if (m < 200) return 1;
    return std::clamp<std::size_t>(m * (m + 1) / 2 / 8192, 1, kSweepMaxBlocks);
}
// First column of block b: column i has m - i entries, so the columns from
// s on hold about (m - s)^2 / 2, and equal areas put s at m (1 - sqrt(1 - b / blocks)).
std::size_t sweep_block_start(std::size_t m, std::size_t blocks, std::size_t b) {
    if (b >= blocks) return m;
    const double rest = std::sqrt(1.0 - static_cast<double>(b) / static_cast<double>(blocks));
    return m - std::min(m, static_cast<std::size_t>(std::ceil(static_cast<double>(m) * rest)));
}

// The reduction's results: diagonal, subdiagonal and the reflectors' scales;
// reflector c is stored below the subdiagonal of column c of `a` (its
// leading 1 implied), as LAPACK stores it.
struct Tridiagonal {
    Vec<double> diag, off, tau;
};

Tridiagonal tridiagonalize(double* a, std::size_t n, std::size_t lda, bool wide) {
    Tridiagonal t{make_vec<double>(n), make_vec<double>(n > 0 ? n - 1 : 0),
                  make_vec<double>(n > 0 ? n - 1 : 0)};
    if (n == 0) return t;
    SweepColumn sweep = &sweep_column_portable;
#ifdef LODVEN_AVX2
    if (wide) sweep = &sweep_column_avx2;
#else
    (void)wide;
#endif
    // v, w: the pending update (zero before the first step); u: the new
    // reflector; p: the product. All indexed by row.
    Vec<double> v = make_vec<double>(n), w = make_vec<double>(n), u = make_vec<double>(n),
                p = make_vec<double>(n);
    Vec<double> partial = make_vec<double>(checked_mul(std::min(n, kSweepMaxBlocks), n));
    PoolAffinity affinity;  // a block's columns stay on one core from step to step
    for (std::size_t c = 0; c + 1 < n; ++c) {
        double* col = a + c * lda;
        const double vc = v[c], wc = w[c];
        for (std::size_t i = c; i < n; ++i) col[i] = col[i] - (v[i] * wc + w[i] * vc);
        t.diag[c] = col[c];
        // (I - tau u u^T) col[c+1:] = beta e1, u = (1, col[c+2:] / (alpha - beta)).
        const double alpha = col[c + 1];
        const double tail = dot4(col + c + 2, col + c + 2, n - c - 2);
        double beta = alpha, tau = 0.0;
        u[c + 1] = 1.0;
        if (tail <= std::numeric_limits<double>::min()) {
            for (std::size_t i = c + 2; i < n; ++i) col[i] = u[i] = 0.0;
        } else {
            beta = std::sqrt(alpha * alpha + tail);
            if (alpha >= 0.0) beta = -beta;
            const double den = alpha - beta;
            const double scale = 1.0 / den;
            for (std::size_t i = c + 2; i < n; ++i) col[i] = u[i] = col[i] * scale;
            tau = (beta - alpha) / beta;
        }
        col[c + 1] = beta;
        t.off[c] = beta;
        t.tau[c] = tau;

        const std::size_t m = n - c - 1, blocks = sweep_blocks(m);
        parallel_tasks_affine(blocks, affinity, [&](std::size_t b) {
            const std::size_t j0 = c + 1 + sweep_block_start(m, blocks, b);
            const std::size_t j1 = c + 1 + sweep_block_start(m, blocks, b + 1);
            double* q = partial.data() + b * n;
            std::fill(q + j0, q + n, 0.0);
            for (std::size_t j = j0; j < j1; ++j)
                p[j] = sweep(a + j * lda + j, n - j, v.data() + j, w.data() + j, u.data() + j,
                             q + j, v[j], w[j], u[j]);
        });
        for (std::size_t b = 0; b < blocks; ++b) {
            const double* q = partial.data() + b * n;
            for (std::size_t i = c + 2 + sweep_block_start(m, blocks, b); i < n; ++i)
                p[i] = p[i] + q[i];
        }
        for (std::size_t i = c + 1; i < n; ++i) p[i] = tau * p[i];
        const double pu = dot4(p.data() + c + 1, u.data() + c + 1, n - c - 1);
        const double half = -0.5 * tau * pu;
        for (std::size_t i = c + 1; i < n; ++i) w[i] = p[i] + half * u[i];
        std::swap(v, u);  // the pending update is now (u, w) over rows c + 1 on
    }
    double* last = a + (n - 1) * lda + (n - 1);
    *last = *last - (v[n - 1] * w[n - 1] + w[n - 1] * v[n - 1]);
    t.diag[n - 1] = *last;
    return t;
}

// z (n x k, column-major) becomes Q z, Q = H_0 H_1 ... H_{n-2}: the
// reflectors applied last to first. Columns go in fixed groups of eight,
// one task each, copied row-major so that a reflector meets all of a group's
// columns along a row. A column's product with a reflector is summed in two
// chains, even and odd rows from the reflector's first, added at the end;
// each column's sums run on their own, so its value depends neither on its
// group nor on the pool, and both paths agree bit for bit.
constexpr std::size_t kBackGroup = 8;

void apply_reflectors_portable(const double* a, std::size_t n, std::size_t lda, const double* taus,
                               double* y) {
    constexpr std::size_t g = kBackGroup;
    for (std::size_t c = n - 1; c-- > 0;) {
        const double tau = taus[c];
        if (tau == 0.0) continue;
        const double* col = a + c * lda;
        double* y1 = y + (c + 1) * g;
        double se[g], so[g];
        for (std::size_t j = 0; j < g; ++j) {
            se[j] = y1[j];
            so[j] = 0.0;
        }
        std::size_t i = c + 2;
        for (; i + 1 < n; i += 2) {
            const double ue = col[i], uo = col[i + 1];
            for (std::size_t j = 0; j < g; ++j) {
                so[j] = so[j] + ue * y[i * g + j];
                se[j] = se[j] + uo * y[(i + 1) * g + j];
            }
        }
        if (i < n)
            for (std::size_t j = 0; j < g; ++j) so[j] = so[j] + col[i] * y[i * g + j];
        for (std::size_t j = 0; j < g; ++j) {
            se[j] = tau * (se[j] + so[j]);
            y1[j] = y1[j] - se[j];
        }
        for (i = c + 2; i < n; ++i) {
            const double ui = col[i];
            for (std::size_t j = 0; j < g; ++j) y[i * g + j] = y[i * g + j] - ui * se[j];
        }
    }
}

#ifdef LODVEN_AVX2
LODVEN_AVX2 void apply_reflectors_avx2(const double* a, std::size_t n, std::size_t lda,
                                       const double* taus, double* y) {
    static_assert(kBackGroup == 8);
    for (std::size_t c = n - 1; c-- > 0;) {
        const double tau = taus[c];
        if (tau == 0.0) continue;
        const double* col = a + c * lda;
        double* y1 = y + (c + 1) * 8;
        __m256d e0 = _mm256_loadu_pd(y1), e1 = _mm256_loadu_pd(y1 + 4);
        __m256d o0 = _mm256_setzero_pd(), o1 = _mm256_setzero_pd();
        std::size_t i = c + 2;
        for (; i + 1 < n; i += 2) {
            const __m256d ue = _mm256_broadcast_sd(col + i), uo = _mm256_broadcast_sd(col + i + 1);
            const double* r = y + i * 8;
            o0 = _mm256_add_pd(o0, _mm256_mul_pd(ue, _mm256_loadu_pd(r)));
            o1 = _mm256_add_pd(o1, _mm256_mul_pd(ue, _mm256_loadu_pd(r + 4)));
            e0 = _mm256_add_pd(e0, _mm256_mul_pd(uo, _mm256_loadu_pd(r + 8)));
            e1 = _mm256_add_pd(e1, _mm256_mul_pd(uo, _mm256_loadu_pd(r + 12)));
        }
        if (i < n) {
            const __m256d ue = _mm256_broadcast_sd(col + i);
            o0 = _mm256_add_pd(o0, _mm256_mul_pd(ue, _mm256_loadu_pd(y + i * 8)));
            o1 = _mm256_add_pd(o1, _mm256_mul_pd(ue, _mm256_loadu_pd(y + i * 8 + 4)));
        }
        const __m256d T = _mm256_set1_pd(tau);
        const __m256d s0 = _mm256_mul_pd(T, _mm256_add_pd(e0, o0));
        const __m256d s1 = _mm256_mul_pd(T, _mm256_add_pd(e1, o1));
        _mm256_storeu_pd(y1, _mm256_sub_pd(_mm256_loadu_pd(y1), s0));
        _mm256_storeu_pd(y1 + 4, _mm256_sub_pd(_mm256_loadu_pd(y1 + 4), s1));
        for (i = c + 2; i < n; ++i) {
            const __m256d ui = _mm256_broadcast_sd(col + i);
            double* r = y + i * 8;
            _mm256_storeu_pd(r, _mm256_sub_pd(_mm256_loadu_pd(r), _mm256_mul_pd(ui, s0)));
            _mm256_storeu_pd(r + 4, _mm256_sub_pd(_mm256_loadu_pd(r + 4), _mm256_mul_pd(ui, s1)));
        }
    }
}
#endif

void apply_reflectors(const double* a, std::size_t n, std::size_t lda, const Tridiagonal& t,
                      double* z, std::size_t k, bool wide) {
    constexpr std::size_t g = kBackGroup;
    auto group = &apply_reflectors_portable;
#ifdef LODVEN_AVX2
    if (wide) group = &apply_reflectors_avx2;
#else
    (void)wide;
#endif
    if (n < 2) return;
    parallel_tasks((k + g - 1) / g, [&](std::size_t b) {
        const std::size_t c0 = b * g, width = std::min(g, k - c0);
        Vec<double> y = make_vec<double>(checked_mul(n, g));
        for (std::size_t j = 0; j < width; ++j)
            for (std::size_t i = 0; i < n; ++i) y[i * g + j] = z[(c0 + j) * n + i];
        group(a, n, lda, t.tau.data(), y.data());
        for (std::size_t j = 0; j < width; ++j)
            for (std::size_t i = 0; i < n; ++i) z[(c0 + j) * n + i] = y[i * g + j];
    });
}

}  // namespace

bool symmetric_top(double* a, std::size_t n, std::size_t lda, std::size_t k, SymmetricTop& out) {
    return detail::symmetric_top(a, n, lda, k, out, has_avx2_fma());
}

bool detail::symmetric_top(double* a, std::size_t n, std::size_t lda, std::size_t k,
                           SymmetricTop& out, bool wide) {
    LODVEN_ENSURE(k <= n && lda >= n, "symmetric_top: bad shape");
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = c; r < n; ++r)
            if (!std::isfinite(a[c * lda + r])) return false;
    const Tridiagonal tri = tridiagonalize(a, n, lda, wide);
    Vec<double> ev(tri.diag), scratch(tri.off);
    if (!tridiagonal_values(ev.data(), scratch.data(), n)) return false;  // ascending

    // Order by magnitude, largest first (ties: the larger value first).
    Vec<std::size_t> order = make_vec<std::size_t>(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
    merge_sort(std::span<std::size_t>(order), [&](std::size_t x, std::size_t y) {
        return std::fabs(ev[x]) > std::fabs(ev[y]);
    });
    out.values = make_vec<double>(n);
    for (std::size_t i = 0; i < n; ++i) out.values[i] = ev[order[i]];

    const Vec<double>& diag = tri.diag;
    const Vec<double>& off = tri.off;
    double tnorm = 0.0;  // the one-norm of T
    for (std::size_t i = 0; i < n; ++i)
        tnorm = std::max(tnorm, std::fabs(diag[i]) + (i > 0 ? std::fabs(off[i - 1]) : 0.0) +
                                    (i + 1 < n ? std::fabs(off[i]) : 0.0));
    if (tnorm == 0.0) tnorm = 1.0;
    const double eps = std::numeric_limits<double>::epsilon();
    const double tiny = eps * tnorm;
    const double cluster_gap = 1e-3 * tnorm;  // dstein's ortol
    const double separation = 10.0 * eps * tnorm;

    // Wanted eigenvalues in ascending order of value (clusters are runs of
    // neighbours), each remembering its place in the magnitude order.
    Vec<std::size_t> wanted(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
    std::sort(wanted.begin(), wanted.end());
    Vec<double> z = make_vec<double>(checked_mul(n, k));  // column-major, n x k
    Vec<Vec<double>> cluster;  // vectors of the current cluster
    Vec<double> x = make_vec<double>(n), tx = make_vec<double>(n);
    TridiagonalLu lu;
    double prev_value = 0.0, prev_shift = 0.0;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;  // fixed start vectors: reproducible
    for (std::size_t w = 0; w < k; ++w) {
        const double lambda = ev[wanted[w]];
        double shift = lambda;
        if (w > 0 && lambda - prev_value <= cluster_gap) {
            if (shift <= prev_shift + separation) shift = prev_shift + separation;
        } else {
            cluster.clear();
        }
        prev_value = lambda;
        prev_shift = shift;
        lu.factor(diag, off, shift, tiny);
        for (std::size_t i = 0; i < n; ++i) {
            state = xorshift64_step(state);
            x[i] = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
        }
        for (int it = 0; it < 4; ++it) {
            double nrm = std::sqrt(dot(x, x));
            if (!(nrm > 0.0)) return false;
            for (double& v : x) v /= nrm;
            lu.solve(x);
            for (const auto& c : cluster) {
                const double p = dot(x, c);
                for (std::size_t i = 0; i < n; ++i) x[i] -= p * c[i];
            }
        }
        const double nrm = std::sqrt(dot(x, x));
        if (!(nrm > 0.0) || !std::isfinite(nrm)) return false;
        for (double& v : x) v /= nrm;
        // Residual |T x - lambda x| against the accuracy of the eigenvalue.
        for (std::size_t i = 0; i < n; ++i) {
            double t = (diag[i] - lambda) * x[i];
            if (i > 0) t += off[i - 1] * x[i - 1];
            if (i + 1 < n) t += off[i] * x[i + 1];
            tx[i] = t;
        }
        if (std::sqrt(dot(tx, tx)) > 1e3 * static_cast<double>(n) * eps * tnorm) return false;
        cluster.push_back(x);
        const std::size_t slot = static_cast<std::size_t>(
            std::find(order.begin(), order.begin() + k, wanted[w]) - order.begin());
        std::copy(x.begin(), x.end(), z.begin() + static_cast<std::ptrdiff_t>(slot * n));
    }
    apply_reflectors(a, n, lda, tri, z.data(), k, wide);
    out.vectors = DenseMatrix(n, k);
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < n; ++i) out.vectors(i, j) = static_cast<float>(z[j * n + i]);
    return true;
}

}  // namespace lodven::linalg
