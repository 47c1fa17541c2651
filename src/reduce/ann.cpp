#include "ann.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ann_detail.hpp"
#include "distance.hpp"
#include "pool.hpp"
#include "rng.hpp"

namespace lodven {

namespace {

constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();
constexpr float kFill = 3.4028235e38f;  // distance of a position without a candidate
// Slices at least this long compute their pivot distances in parallel.
constexpr std::size_t kParallelSlice = 1 << 15;

}  // namespace

namespace ann_detail {

// ---------------------------------------------------------------------------
// The side test with an error bound.
//
// Notation: u = 2^-24 (float32 unit roundoff), gamma_k = k u / (1 - k u),
// n = the compact rows' length (d rounded up to a multiple of 8; the padding
// values are zeros, which add exactly), g = gamma_{n+2}; x a point, a and b
// the pivots, Da = |x - a|^2 and Db = |x - b|^2 exactly, da and db the
// computed squared_distance values, X = |x|^2, A = |a|^2, B = |b|^2,
// w = fl(a - b) per value, x~ = scale * q the point's int8 copy and
// e >= |x - x~|.
//
// 1. da: each term fl(fl(x_i - a_i)^2) carries two roundings and passes
//    through at most n additions (a sum of non-negative terms, in whatever
//    order: Higham, Accuracy and Stability of Numerical Algorithms, 2002,
//    ch. 4), so |da - Da| <= g Da + n 2^-150 (1 + g): an underflowing
//    product is off by at most half the smallest subnormal, 2^-150, and
//    subnormal sums and differences are exact. With Da <= (|x| + |a|)^2:
//      |da - Da| + |db - Db| <= g (2X + 2|x|(|a| + |b|) + A + B) + n 2^-148.
//    The pivots' own distance gives |a - b|^2 <= (dist + n 2^-149) / (1 - g).
// 2. The estimate M = (A - B) - 2 s with s = scale * s_q, s_q the float32
//    dot product q.w in any order (one or two roundings per product and sum:
//    within gamma_{n+1} sum |q_i w_i| + n 2^-150 of q.w). Then
//      |s - x~.w| <= g |x~| |w| + scale n 2^-150, |x~| <= |x| + e,
//      |x~.w - x.w| <= e |w|, |x.w - x.(a - b)| <= u/(1-u) |x| |w|,
//    and scale <= |x|. A, B, M are float64 (float32 products are exact
//    there, and so is scale * s_q); their roundings stay below
//    gamma64_{n+3} (A + B + 2|s|), u64 = 2^-53. So
//      |M - (Da - Db)| <= 2 (g + u/(1-u)) |x||w| + 2 (g + 1) e |w|
//                         + n 2^-149 |x| + gamma64_{n+3} (A + B + 2|s|).
//    The same holds with s the float32 dot product x.w of the float32 row
//    itself (scale 1, e = 0, and an absolute n 2^-149 in place of the
//    scale term): the second, exact-row stage for points the copy leaves
//    open.
// 3. With E the sum of both bounds, M > E gives Da - Db > |da - Da| +
//    |db - Db|, so da > db, and M < -E gives da < db: the same decision as
//    the comparison of the computed values. |M| <= E decides nothing.
// 4. E is evaluated in float64 from norms that are themselves rounded
//    (float64 sums and square roots, float32 values rounded up): relative
//    errors below 1e-9 while n u < 0.01 (the bound is off beyond), covered
//    by a factor 1 + 2^-20. No float32 operation above overflows when |x|,
//    |a|, |b| <= 2^60 (every intermediate stays below 2^124): larger or
//    non-finite points get infinite bounds (nothing decided), larger or
//    non-finite pivots turn the test off for the split.
// ---------------------------------------------------------------------------

namespace {
constexpr double kUnit = 0x1p-24;
constexpr double kUnit64 = 0x1p-53;
constexpr double kMaxSq = 0x1p120;  // |x|^2 limit: |x| <= 2^60
constexpr double kSlack = 1.0 + 0x1p-20;

// Rounds a non-negative double up to a float32 value not below it.
float round_up(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// Four partial sums: an order-free bound needs no fixed order, and one
// chain of float64 additions would be the slowest part of a split.
double sum_squares(const float* v, std::size_t len) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4)
        for (std::size_t j = 0; j < 4; ++j) s[j] += static_cast<double>(v[k + j]) * v[k + j];
    for (; k < len; ++k) s[0] += static_cast<double>(v[k]) * v[k];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

std::size_t compact_len(std::size_t d) { return checked_add(d, 7) & ~std::size_t{7}; }
}  // namespace

CompactRows compact_rows(const float* data, std::size_t n, std::size_t d) {
    CompactRows c;
    c.len = compact_len(d);
    c.q = make_table<std::int8_t>(checked_mul(n, c.len));  // read at random rows by the splits
    c.bounds = make_vec<PointBounds>(n);
    c.sq = make_vec<double>(n);
    const float inf = std::numeric_limits<float>::infinity();
    parallel_blocks(n, 1024, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            const float* x = data + r * d;
            std::int8_t* q = c.q.data() + r * c.len;
            std::fill(q, q + c.len, std::int8_t{0});
            const double sq = sum_squares(x, d);
            c.sq[r] = sq;
            if (!(sq <= kMaxSq)) {  // NaN included
                c.bounds[r] = {inf, inf, 0.0f, inf};
                continue;
            }
            float top = 0.0f;
            for (std::size_t k = 0; k < d; ++k) top = std::fabs(x[k]) > top ? std::fabs(x[k]) : top;
            // 0 for a zero point, or when top / 127 underflows: then q = 0
            // and the error is |x| itself.
            const float scale = static_cast<float>(static_cast<double>(top) / 127.0);
            // Any rounding of x / scale will do: the error is measured.
            const double inv = scale > 0.0f ? 1.0 / static_cast<double>(scale) : 0.0;
            // Four partial sums of the squared errors (no fixed order needed).
            double err4[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t k = 0; k < d; ++k) {
                double v = 0.0;
                if (scale > 0.0f) {
                    const double t = std::clamp(static_cast<double>(x[k]) * inv, -127.0, 127.0);
                    const int iv = static_cast<int>(t + (t < 0.0 ? -0.5 : 0.5));
                    q[k] = static_cast<std::int8_t>(iv);
                    v = iv;
                }
                const double diff = static_cast<double>(x[k]) - static_cast<double>(scale) * v;
                err4[k & 3] += diff * diff;
            }
            const double err = (err4[0] + err4[1]) + (err4[2] + err4[3]);
            c.bounds[r] = {round_up(sq), round_up(std::sqrt(sq)), scale, round_up(std::sqrt(err))};
        }
    });
    return c;
}

// ---------------------------------------------------------------------------
// A lower bound of a candidate's distance from the int8 copy.
//
// Notation as above, y a point with copy y~ = scale * q, e >= |y - y~|,
// x the query (both rows zero padded to n values), y^_i = fl(scale * q_i)
// the float32 values the search reads back, c the computed float32 sum of
// fl(x_i - y^_i)^2 (any order, fused multiply-adds or not), C = |x - y^|^2
// and D = |x - y|^2 exactly, d the computed squared_distance(x, y).
//
// 1. |y~_i - y^_i| <= u |y~_i| + 2^-150 (an underflowing product is off by
//    at most half the smallest subnormal), so with |y~| <= |y| + e
//      |y - y^| <= E := e + u (|y| + e) + n 2^-150.
// 2. c sums non-negative terms with at most two roundings each, through
//    at most n additions: c <= (1 + g) C + n 2^-150 (1 + g), so
//      C >= c / (1 + g) - n 2^-149.
// 3. The triangle inequality: sqrt(D) = |x - y| >= |x - y^| - E, so
//    D >= R^2 for R = sqrt(C) - E when R > 0.
// 4. Step 1 of the side test for d itself: d >= (1 - g) D - n 2^-148.
// So LB = (1 - g) R^2 - n 2^-148 <= d. In the search a candidate is
// skipped when k exact distances are kept and LB is above the largest of
// them: then d is too, and d would not have been taken (an equal distance
// is not taken either). LB is evaluated in float64 with R's square root
// shrunk by 2^-40 and E grown by it, and the result shrunk by 2^-20: far
// more than the few float64 roundings (2^-53 each) on the way. An infinite
// or NaN c (an overflowing sum, a non-finite query) or an infinite E (points
// the copy does not bound: non-finite or above 2^60 in norm) gives no
// bound, nor do rows with (n + 2) u >= 0.01.
// ---------------------------------------------------------------------------

CandidateBound::CandidateBound(std::size_t d) : len_(compact_len(d)) {
    const double n = static_cast<double>(len_);
    usable_ = len_ != 0 && (n + 2) * kUnit < 0.01;
    g_ = (n + 2) * kUnit / (1.0 - (n + 2) * kUnit);
    tiny_ = n * 0x1p-149;
    grow_ = std::sqrt(1.0 + g_) * (1.0 + 0x1p-40);
}

// The search's form of the test, without a square root per candidate. With
// T = (top + 2 n 2^-149) / ((1 - g)(1 - 2^-20)) and t >= sqrt((1 + g)(T +
// n 2^-149)), the test c > ((sqrt(1 + g) E + t)(1 + 2^-30))^2 gives
//   c / (1 + g) - n 2^-149 > (E + sqrt(T))^2
// (the factor 1 + 2^-30, squared, covers the float64 roundings of the right
// side several hundred times over), so sqrt(C) - E > sqrt(T) by step 2,
// R^2 > T and (1 - g) R^2 - n 2^-148 > top: d > top by steps 3 and 4.
double CandidateBound::threshold(float top) const {
    if (!usable_ || !(top >= 0.0f && top <= std::numeric_limits<float>::max())) return -1.0;
    const double t = (static_cast<double>(top) + 2.0 * tiny_) / ((1.0 - g_) * (1.0 - 0x1p-20));
    return std::sqrt((1.0 + g_) * (t + tiny_)) * (1.0 + 0x1p-40);
}

float CandidateBound::slack(const PointBounds& p) const {
    const double e = p.err, norm = p.norm;
    if (!(e <= kMaxSq && norm <= kMaxSq)) return std::numeric_limits<float>::infinity();
    return round_up(kSlack * (e + kUnit * (norm + e)) + tiny_);
}

double CandidateBound::lower(float c, float e) const {
    constexpr double kShrink = 1.0 - 0x1p-40, kGrow = 1.0 + 0x1p-40;
    if (!usable_ || !(c <= std::numeric_limits<float>::max()) ||
        !(e <= std::numeric_limits<float>::max()))
        return -1.0;
    const double cx = static_cast<double>(c) / (1.0 + g_) - tiny_;
    if (!(cx > 0.0)) return -1.0;
    const double r = std::sqrt(cx) * kShrink - static_cast<double>(e) * kGrow;
    if (!(r > 0.0)) return -1.0;
    return (1.0 - g_) * (r * r) * (1.0 - 0x1p-20) - 2.0 * tiny_;
}

PivotSides::PivotSides(std::size_t d) : d_(d), len_(compact_len(d)), w_(make_vec<float>(len_)) {}

bool PivotSides::set(const float* a, const float* b, double sa, double sb, float dist) {
    const double n = static_cast<double>(len_);
    if (len_ == 0 || (n + 3) * kUnit >= 0.01) return false;
    if (!(sa <= kMaxSq && sb <= kMaxSq && dist <= kMaxSq)) return false;
    for (std::size_t k = 0; k < d_; ++k) w_[k] = a[k] - b[k];
    const double g = (n + 2) * kUnit / (1.0 - (n + 2) * kUnit);
    // |w| <= (1 + u) |a - b|, and |a - b|^2 <= (dist + n 2^-149) / (1 - g)
    // by step 1 applied to the pivots' own distance.
    const double nw = (1.0 + kUnit) * std::sqrt((dist + n * 0x1p-149) / (1.0 - g));
    const double u1 = kUnit / (1.0 - kUnit);
    const double g64 = (n + 3) * kUnit64 / (1.0 - (n + 3) * kUnit64);
    const double na = std::sqrt(sa), nb = std::sqrt(sb);
    c_ = sa - sb;
    // E = k_sq X + k_norm |x| + k_err e + k_abs + k_dot |s| (step 1 + step 2).
    k_sq_ = kSlack * 2.0 * g;
    k_norm_ = kSlack * (2.0 * g * (na + nb) + 2.0 * (g + u1) * nw + n * 0x1p-149);
    k_err_ = kSlack * 2.0 * (g + 1.0) * nw;
    k_abs_ = kSlack * ((g + g64) * (sa + sb) + n * 0x1p-147);
    k_dot_ = kSlack * 2.0 * g64;
    return true;
}

void PivotSides::decide_from(const float* dots, const PointBounds* bounds, std::size_t n,
                             std::int8_t* side, bool from_copy) const {
    for (std::size_t r = 0; r < n; ++r) {
        const PointBounds& p = bounds[r];
        const double s = from_copy ? static_cast<double>(p.scale) * dots[r] : dots[r];  // exact
        const double m = c_ - 2.0 * s;
        const double e = k_sq_ * p.sq + k_norm_ * p.norm + (from_copy ? k_err_ * p.err : 0.0) +
                         k_abs_ + k_dot_ * std::fabs(s);
        // NaN in m or e decides nothing.
        // Without branches: the sides of neighbouring points are random.
        side[r] = static_cast<std::int8_t>(static_cast<int>(m > e) - static_cast<int>(m < -e));
    }
}

// Sides in chunks of 256 points: dots(first id, count, out) fills a chunk's
// dot products with w, then decide_from reads them.
template <class Dots>
void PivotSides::decide_chunks(const std::uint32_t* ids, const PointBounds* bounds, std::size_t n,
                               std::int8_t* side, bool from_copy, Dots&& dots) const {
    constexpr std::size_t kChunk = 256;
    float out[kChunk];
    for (std::size_t r0 = 0; r0 < n; r0 += kChunk) {
        const std::size_t m = std::min(kChunk, n - r0);
        dots(ids + r0, m, out);
        decide_from(out, bounds + r0, m, side + r0, from_copy);
    }
}

void PivotSides::decide(const CompactRows& rows, const std::uint32_t* ids,
                        const PointBounds* bounds, std::size_t n, std::int8_t* side,
                        bool portable) const {
    decide_chunks(ids, bounds, n, side, true, [&](const std::uint32_t* i, std::size_t m, float* out) {
        (portable ? dots_i8_portable : dots_i8)(w_.data(), rows.q.data(), len_, i, m, out);
    });
}

void PivotSides::decide_exact_rows(const float* data, const std::uint32_t* ids,
                                   const PointBounds* bounds, std::size_t n, std::int8_t* side,
                                   bool portable) const {
    decide_chunks(ids, bounds, n, side, false, [&](const std::uint32_t* i, std::size_t m, float* out) {
        (portable ? dots_f32_portable : dots_f32)(w_.data(), data, d_, i, m, out);
    });
}

}  // namespace ann_detail

using ann_detail::CandidateBound;
using ann_detail::CompactRows;
using ann_detail::PivotSides;
using ann_detail::PointBounds;
using ann_detail::compact_rows;

namespace {

// One tree before merging: node indices and leaf offsets local to the tree.
struct RpTree {
    Vec<RpTreeNode> nodes;
    Vec<std::uint32_t> leaf_items;
    std::uint32_t root = 0;
};

// The work lists of one tree build. Kept between the trees of a forest in a
// LeasePool and handed to one tree at a time (fresh memory is slow to fault
// in, and a thread that waits inside a tree's parallel loop may start
// another tree, so these cannot be per thread).
struct BuildScratch {
    Vec<std::uint32_t> ids;
    Vec<PointBounds> bounds;
    Vec<std::int8_t> side;
};

class TreeBuilder {
public:
    // `data`: the row-major n x d points; `compact`: their small copy;
    // `scratch`: work lists for this tree alone, of any size.
    TreeBuilder(const float* data, std::size_t d, const CompactRows& compact, std::size_t n,
                std::uint64_t leaf_size, std::uint64_t seed, BuildScratch& scratch)
        : data_(data), d_(d), compact_(compact), leaf_size_(leaf_size), rng_(seed),
          ids_(scratch.ids), bounds_(scratch.bounds), side_(scratch.side), sides_(d) {
        ids_.resize(n);
        bounds_.resize(n);
        side_.resize(n);
        for (std::size_t i = 0; i < n; ++i) ids_[i] = static_cast<std::uint32_t>(i);
        if (compact.bounds.size() == n) std::copy_n(compact.bounds.data(), n, bounds_.data());
        tree_.leaf_items.reserve(n);
    }

    // Pre-order, depth first, left subtree before right (so the left one
    // takes its random numbers first), with an explicit stack: degenerate
    // data cannot exhaust the thread's stack.
    RpTree build() {
        struct Frame {
            std::size_t lo, hi;
            std::uint32_t parent;
            bool right;
        };
        Vec<Frame> stack;
        stack.push_back({0, ids_.size(), kNoParent, false});
        while (!stack.empty()) {
            const Frame f = stack.back();
            stack.pop_back();
            std::size_t split = 0;
            const std::uint32_t x = make_node(f.lo, f.hi, split);
            if (f.parent == kNoParent)
                tree_.root = x;
            else if (f.right)
                tree_.nodes[f.parent].right = x;
            else
                tree_.nodes[f.parent].left = x;
            if (!tree_.nodes[x].leaf) {
                stack.push_back({f.lo + split, f.hi, x, true});
                stack.push_back({f.lo, f.lo + split, x, false});
            }
        }
        return std::move(tree_);
    }

private:
    const float* row(std::uint32_t id) const { return data_ + static_cast<std::size_t>(id) * d_; }

    std::uint32_t push_node(const RpTreeNode& node) {
        if (tree_.nodes.size() >= kNoParent) value_error("AnnIndex: too many tree nodes");
        tree_.nodes.push_back(node);
        return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
    }

    std::uint32_t make_leaf(std::size_t lo, std::size_t hi) {
        RpTreeNode leaf;
        leaf.leaf = true;
        leaf.left = static_cast<std::uint32_t>(tree_.leaf_items.size());
        tree_.leaf_items.insert(tree_.leaf_items.end(), ids_.begin() + lo, ids_.begin() + hi);
        leaf.right = static_cast<std::uint32_t>(tree_.leaf_items.size());
        return push_node(leaf);
    }

    // The node of slice [lo, hi): a leaf, or a split whose left part is
    // [lo, lo + split) after the slice is partitioned in place.
    std::uint32_t make_node(std::size_t lo, std::size_t hi, std::size_t& split) {
        const std::size_t len = hi - lo;
        if (len <= leaf_size_) return make_leaf(lo, hi);
        const std::size_t i = rng_.next_below(len);
        std::size_t j = rng_.next_below(len);
        for (int redraw = 0; redraw < 5 && j == i; ++redraw) j = rng_.next_below(len);
        const std::uint32_t a = ids_[lo + i], b = ids_[lo + j];
        const float dist = squared_distance(row(a), row(b), d_);
        // Coinciding pivots or identical points make a leaf. A single point
        // whose distance to itself is NaN (a non-finite coordinate) would
        // otherwise split into itself for ever: it is a leaf too.
        if (dist == 0.0f || len == 1) return make_leaf(lo, hi);

        // Which side each point goes to: da < db left, db < da right, 0 for
        // a tie or NaN. The bound settles most points; the rest (and every
        // point when the bound cannot serve) get their two distances.
        std::uint32_t* s = ids_.data() + lo;
        PointBounds* nm = bounds_.data() + lo;
        const bool bounded = !compact_.bounds.empty() &&
                             sides_.set(row(a), row(b), compact_.sq[a], compact_.sq[b], dist);
        auto sides = [&](std::size_t p0, std::size_t p1) {
            constexpr std::size_t kChunk = 256;
            std::uint32_t open_ids[kChunk], open_pos[kChunk];
            float da[kChunk], db[kChunk];
            for (std::size_t q0 = p0; q0 < p1; q0 += kChunk) {
                const std::size_t m = std::min(kChunk, p1 - q0);
                std::size_t open = 0;
                if (bounded) {
                    sides_.decide(compact_, s + q0, nm + q0, m, side_.data() + q0);
                    for (std::size_t p = q0; p < q0 + m; ++p)
                        if (side_[p] == 0) {
                            open_ids[open] = s[p];
                            open_pos[open++] = static_cast<std::uint32_t>(p);
                        }
                } else {
                    for (std::size_t p = q0; p < q0 + m; ++p) {
                        open_ids[open] = s[p];
                        open_pos[open++] = static_cast<std::uint32_t>(p);
                    }
                }
                if (open == 0) continue;
                if (bounded) {
                    // The float32 rows of the open points, then the two
                    // distances of those still open.
                    PointBounds open_bounds[kChunk];
                    std::int8_t open_side[kChunk];
                    for (std::size_t k = 0; k < open; ++k) open_bounds[k] = nm[open_pos[k]];
                    sides_.decide_exact_rows(data_, open_ids, open_bounds, open, open_side);
                    std::size_t still = 0;
                    for (std::size_t k = 0; k < open; ++k) {
                        side_[open_pos[k]] = open_side[k];
                        if (open_side[k] == 0) {
                            open_ids[still] = open_ids[k];
                            open_pos[still++] = open_pos[k];
                        }
                    }
                    open = still;
                    if (open == 0) continue;
                }
                squared_distances(row(a), data_, open_ids, open, d_, da);
                squared_distances(row(b), data_, open_ids, open, d_, db);
                for (std::size_t k = 0; k < open; ++k)
                    side_[open_pos[k]] = da[k] < db[k] ? -1 : (db[k] < da[k] ? 1 : 0);
            }
        };
        if (len >= kParallelSlice)
            parallel_blocks(len, 4096, sides);
        else
            sides(0, len);

        // Partition in place; ties (equal or NaN) alternate left, right, ...
        std::size_t l = 0, h = len;
        bool tie = false;
        while (l < h) {
            int go = side_[l];
            if (go == 0) {
                go = tie ? 1 : -1;
                tie = !tie;
            }
            if (go < 0) {
                ++l;
            } else {
                std::swap(s[l], s[h - 1]);
                std::swap(nm[l], nm[h - 1]);
                std::swap(side_[l], side_[h - 1]);
                --h;
            }
        }
        split = (l == 0 || l == len) ? len / 2 : l;

        RpTreeNode node;
        node.pivot_a = a;
        node.pivot_b = b;
        node.norm = std::sqrt(dist);
        return push_node(node);
    }

    const float* data_;  // row-major rows
    std::size_t d_;
    const CompactRows& compact_;
    std::uint64_t leaf_size_;
    XorShift64 rng_;
    Vec<std::uint32_t>& ids_;
    Vec<PointBounds>& bounds_;  // by position, moved with ids_
    Vec<std::int8_t>& side_;
    PivotSides sides_;
    RpTree tree_;
};

// ---------------------------------------------------------------------------
// The two heaps of the search: array binary heaps whose push moves an entry
// up while its parent is strictly worse, and whose pop moves the last entry
// into the root's hole, sinks the hole to the bottom through the better
// child (the right one among equals) and then moves the entry up. The order
// among equal keys, and so the answer, follows from these rules alone.
// ---------------------------------------------------------------------------

template <class Entry, class Worse>
struct Heap {
    Vec<Entry> v;
    Worse worse;  // worse(a, b): a belongs strictly below b

    void sift_up(std::size_t pos) {
        const Entry e = v[pos];
        while (pos > 0) {
            const std::size_t parent = (pos - 1) / 2;
            if (!worse(v[parent], e)) break;
            v[pos] = v[parent];
            pos = parent;
        }
        v[pos] = e;
    }
    void push(const Entry& e) {
        v.push_back(e);
        sift_up(v.size() - 1);
    }
    Entry pop() {
        Entry top = v[0];
        const Entry last = v.back();
        v.pop_back();
        const std::size_t end = v.size();
        if (end == 0) return top;
        std::size_t hole = 0, child = 1;
        while (child + 2 <= end) {
            // The right child unless the left one is strictly better.
            if (!worse(v[child + 1], v[child])) ++child;
            v[hole] = v[child];
            hole = child;
            child = 2 * hole + 1;
        }
        if (child == end - 1) {
            v[hole] = v[child];
            hole = child;
        }
        v[hole] = last;
        sift_up(hole);
        return top;
    }
};

struct Frontier {
    float priority;
    std::uint32_t node;
};
struct FrontierWorse {  // min-heap: a larger priority is worse
    bool operator()(const Frontier& a, const Frontier& b) const { return a.priority > b.priority; }
};
struct Selected {
    float dist;
    std::uint32_t id;
};
struct SelectedWorse {  // max-heap: a smaller distance is worse
    bool operator()(const Selected& a, const Selected& b) const { return a.dist < b.dist; }
};

// The search state of one query. A query's walk is a chain of dependent
// loads (node, pivot rows, child node, ...) scattered over the index, each a
// cache miss on a large set, so a thread walks several queries at once: each
// step of one query prefetches what its next step reads, and the other
// queries' steps run while those lines arrive. Each query's own steps keep
// their order, so its answer is the same as walking it alone.
struct QueryWalk {
    enum class Next : std::uint8_t { pop, node, split, leaf, done };
    Vec<float> query;  // the query row in the blocked layout
    Vec<float> plain;  // the query row zero padded to the int8 copy's length
    Heap<Frontier, FrontierWorse> frontier;
    Vec<std::uint32_t> candidates;
    std::size_t row = 0;
    std::uint64_t visited = 0;
    float priority = 0.0f;  // of the entry whose descent is under way
    std::uint32_t node = 0;
    Next next = Next::done;
};

// Queries walked side by side per thread: enough steps (a few tens of
// nanoseconds each) to cover a miss to memory.
constexpr std::size_t kWalks = 12;

// Sorts a list of point ids below n ascending and drops repeats, through a
// bitmap of one bit per point and a summary bit per non-zero word: linear in
// the list plus n / 4096 summary words to scan, where a comparison sort of
// the thousand-odd candidates of a query took a fifth of its time. Both
// bitmaps are all zero between calls.
struct IdBitmap {
    // Above this many points the bitmaps (n / 8 bytes per thread) and the
    // summary scan grow too large, and a sort serves.
    static constexpr std::size_t kMaxPoints = std::size_t{1} << 25;
    Vec<std::uint64_t> bits, summary;

    void sort_unique(Vec<std::uint32_t>& ids, std::size_t n) {
        if (n > kMaxPoints) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            return;
        }
        const std::size_t words = (n + 63) / 64, groups = (words + 63) / 64;
        if (bits.size() < words) bits.resize(words, 0);
        if (summary.size() < groups) summary.resize(groups, 0);
        for (const std::uint32_t id : ids) {
            const std::size_t w = id >> 6;
            bits[w] |= std::uint64_t{1} << (id & 63);
            summary[w >> 6] |= std::uint64_t{1} << (w & 63);
        }
        ids.clear();  // refilled in place: never longer than before
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::uint64_t sw = summary[g]; sw != 0; sw &= sw - 1) {
                const std::size_t w = g * 64 + static_cast<std::size_t>(__builtin_ctzll(sw));
                for (std::uint64_t b = bits[w]; b != 0; b &= b - 1)
                    ids.push_back(static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(b)));
                bits[w] = 0;
            }
            summary[g] = 0;
        }
    }
};

// Per-thread scratch of the search, grown on demand and kept between calls.
struct SearchScratch {
    QueryWalk walks[kWalks];
    Heap<Selected, SelectedWorse> selection;
    IdBitmap seen;
    // The candidates' rows, their copies' scales and slacks, and the sums
    // of the lower bound.
    Vec<std::uint32_t> rows;
    Vec<float> scales, slacks, low;
};

SearchScratch& search_scratch() {
    thread_local SearchScratch s;
    return s;
}

inline void prefetch_lines(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0, 3);
    if (bytes != 0) __builtin_prefetch(c + bytes - 1, 0, 3);
}

// What rank_candidates reads of the index.
struct SearchTables {
    const BlockedLayout& layout;
    const float* points;               // blocked rows
    const SearchPoint* search_points;  // by point id
    const std::int8_t* compact;        // int8 rows in the order of `points`, or null
    const CandidateBound& bound;
    std::size_t n_points;
};

// Distinct candidates in ascending id order, their exact distances, and the
// n_neighbors nearest kept in a max-heap (a tie with the largest kept
// distance does not enter, so the smaller id keeps its place). Once the heap
// is full, a candidate whose lower bound from the int8 copy is above the
// largest kept distance is skipped without reading its float32 row: its
// distance would not be taken. The largest kept distance never grows while
// the heap holds no NaN (each entry pushed is smaller than the one popped),
// so the bound of a chunk's start serves the whole chunk; a NaN kept turns
// the skipping off for the query.
void rank_candidates(const SearchTables& t, QueryWalk& w, SearchScratch& sc,
                     std::size_t n_neighbors, std::uint32_t* indices, float* distances) {
    auto& cand = w.candidates;
    const float* xq = w.query.data();
    sc.seen.sort_unique(cand, t.n_points);
    const std::size_t nc = cand.size();
    auto& rows = sc.rows;
    auto& scales = sc.scales;
    auto& slacks = sc.slacks;
    auto& low = sc.low;
    rows.resize(nc);
    scales.resize(nc);
    slacks.resize(nc);
    for (std::size_t c = 0; c < nc; ++c) {
        const SearchPoint& p = t.search_points[cand[c]];
        rows[c] = p.row;
        scales[c] = p.scale;
        slacks[c] = p.slack;
    }
    auto& sel = sc.selection;
    // Distances go in chunks against the current largest kept distance: a
    // candidate at or above it is never taken, so its sum may stop early.
    sel.v.clear();
    bool nan_kept = false;
    float last_top = -1.0f;
    double limit = -1.0;
    const bool can_skip = t.compact != nullptr && t.bound.usable() &&
                          nc > n_neighbors;
    // The copy's sums do not depend on the kept distances: all in one pass,
    // whose rows stream in side by side.
    if (can_skip) {
        low.resize(nc);
        squared_distances_i8(w.plain.data(), t.compact, t.bound.len(), rows.data(),
                             scales.data(), nc, low.data());
    }
    constexpr std::size_t kChunk = 16;
    float dist[kChunk];
    std::uint32_t keep_rows[kChunk], keep[kChunk];
    for (std::size_t c0 = 0; c0 < nc; c0 += kChunk) {
        const std::size_t m = std::min(kChunk, nc - c0);
        const bool full = sel.v.size() >= n_neighbors;
        std::size_t kept = m;
        if (full && can_skip && !nan_kept) {
            const float top = sel.v[0].dist;
            if (top != last_top) {
                last_top = top;
                limit = t.bound.threshold(top);
            }
            kept = 0;
            for (std::size_t c = 0; c < m; ++c) {
                if (t.bound.beats(low[c0 + c], slacks[c0 + c], limit)) continue;
                keep[kept] = static_cast<std::uint32_t>(c);
                keep_rows[kept++] = rows[c0 + c];
            }
            squared_distances_blocked_bounded(t.layout, xq, t.points, keep_rows, kept, top, dist);
        } else {
            for (std::size_t c = 0; c < m; ++c) keep[c] = static_cast<std::uint32_t>(c);
            if (!full)
                squared_distances_blocked(t.layout, xq, t.points, rows.data() + c0, m, dist);
            else
                squared_distances_blocked_bounded(t.layout, xq, t.points, rows.data() + c0, m,
                                                  sel.v[0].dist, dist);
        }
        for (std::size_t j = 0; j < kept; ++j) {
            const float s = dist[j];
            const std::uint32_t id = cand[c0 + keep[j]];
            if (sel.v.size() < n_neighbors) {
                nan_kept = nan_kept || std::isnan(s);
                sel.push({s, id});
            } else if (s < sel.v[0].dist) {
                sel.push({s, id});
                sel.pop();
            }
        }
    }
    const std::size_t h = sel.v.size();
    for (std::size_t p = h; p-- > 0;) {
        const Selected e = sel.pop();
        indices[p] = e.id;
        distances[p] = std::sqrt(e.dist);
    }
    for (std::size_t p = h; p < n_neighbors; ++p) {
        indices[p] = 0;
        distances[p] = kFill;
    }
}

}  // namespace

AnnIndex::AnnIndex(const float* data, std::size_t n, std::size_t d, std::uint64_t n_trees,
                   std::uint64_t leaf_size, std::uint64_t seed)
    : n_(n), d_(d), layout_(d) {
    if (n > std::numeric_limits<std::uint32_t>::max() - 1)
        value_error(fmt::format("AnnIndex holds at most 4294967295 points, got {}", n));
    // The small copy serves the splits and the ranking of candidates.
    CompactRows compact = n_trees != 0 && n != 0 ? compact_rows(data, n, d) : CompactRows{};
    Vec<RpTree> trees(make_vec<RpTree>(n_trees));
    LeasePool<BuildScratch> shelf;
    parallel_each(n_trees, [&](std::size_t t) {
        LeasePool<BuildScratch>::Lease scratch(shelf);
        TreeBuilder builder(data, d, compact, n, leaf_size, kTreeStream.seed_of(seed, t), *scratch);
        trees[t] = builder.build();
    });

    std::size_t total_nodes = 0, total_items = 0;
    for (const RpTree& t : trees) {
        total_nodes = checked_add(total_nodes, t.nodes.size());
        total_items = checked_add(total_items, t.leaf_items.size());
    }
    if (total_nodes > kNoParent || total_items > kNoParent)
        value_error(fmt::format("AnnIndex: the forest would hold {} nodes and {} leaf entries, "
                                "more than 4294967294",
                                total_nodes, total_items));
    // Merge in tree order: the leaves' ids into one list, each tree's root
    // rebased. A query reads the list at random places: huge pages where
    // granted.
    leaf_items_.reserve(total_items);
    advise_huge_pages(leaf_items_.data(), total_items * sizeof(std::uint32_t));
    roots_.reserve(trees.size());
    Vec<std::uint32_t> leaf_offsets(trees.size());
    std::size_t node_offset = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        leaf_offsets[t] = static_cast<std::uint32_t>(leaf_items_.size());
        leaf_items_.insert(leaf_items_.end(), trees[t].leaf_items.begin(),
                           trees[t].leaf_items.end());
        trees[t].leaf_items = Vec<std::uint32_t>{};
        roots_.push_back(static_cast<std::uint32_t>(trees[t].root + node_offset));
        node_offset += trees[t].nodes.size();
    }
    place_points(data, compact);

    // The nodes, tree by tree, as the search's records: children and leaf
    // ranges rebased, pivots given by their rows. Each tree's own nodes are
    // freed once converted, so the build's records never outlive it.
    walk_nodes_ = make_table<WalkNode>(total_nodes);
    std::uint32_t x = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const std::uint32_t base = x, items = leaf_offsets[t];
        for (const RpTreeNode& nd : trees[t].nodes) {
            if (nd.leaf) {
                walk_nodes_[x] = {kLeaf, nd.left + items, nd.right + items, 0.0f};
            } else {
                LODVEN_ENSURE(nd.left + base == x + 1,
                              "AnnIndex: a split's left child is not the next node");
                walk_nodes_[x] = {nd.right + base, position_[nd.pivot_a], position_[nd.pivot_b],
                                  nd.norm};
            }
            ++x;
        }
        trees[t] = RpTree{};
    }
}

void AnnIndex::place_points(const float* data, CompactRows& compact) {
    const std::size_t stride = layout_.stride;
    position_ = make_table<std::uint32_t>(n_, kLeaf);
    // Tree 0's leaves hold every id once: its first n leaf entries.
    reordered_ = !roots_.empty() && leaf_items_.size() >= n_;
    if (reordered_) {
        for (std::size_t pos = 0; pos < n_; ++pos) {
            const std::uint32_t id = leaf_items_[pos];
            LODVEN_ENSURE(id < n_ && position_[id] == kLeaf, "AnnIndex: tree 0 misses a point");
            position_[id] = static_cast<std::uint32_t>(pos);
        }
        points_ = make_table<float>(checked_mul(n_, stride));
        parallel_blocks(n_, 1024, [&](std::size_t p0, std::size_t p1) {
            for (std::size_t pos = p0; pos < p1; ++pos)
                to_blocked(layout_, data + static_cast<std::size_t>(leaf_items_[pos]) * d_,
                           points_.data() + pos * stride);
        });
    } else {
        for (std::size_t i = 0; i < n_; ++i) position_[i] = static_cast<std::uint32_t>(i);
        points_ = blocked_rows(layout_, data, n_);
    }
    // The int8 copy in the same row order, and per id what the ranking
    // reads first.
    if (compact.bounds.size() == n_ && n_ != 0) {
        const std::size_t len = compact.len;
        const CandidateBound bound(d_);
        compact_q_ = make_table<std::int8_t>(checked_mul(n_, len));
        search_points_ = make_table<SearchPoint>(n_);
        parallel_blocks(n_, 4096, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                const std::uint32_t row = position_[i];
                std::copy_n(compact.q.data() + i * len, len,
                            compact_q_.data() + static_cast<std::size_t>(row) * len);
                search_points_[i] = {row, compact.bounds[i].scale, bound.slack(compact.bounds[i]),
                                     0};
            }
        });
        compact = CompactRows{};
    } else {
        search_points_ = make_table<SearchPoint>(n_);
        for (std::size_t i = 0; i < n_; ++i)
            search_points_[i] = {position_[i], 0.0f, std::numeric_limits<float>::infinity(), 0};
    }
}

Vec<RpTreeNode> AnnIndex::forest_nodes() const {
    Vec<RpTreeNode> out(walk_nodes_.size());
    for (std::size_t x = 0; x < walk_nodes_.size(); ++x) {
        const WalkNode& w = walk_nodes_[x];
        RpTreeNode& nd = out[x];
        if (w.right == kLeaf) {
            nd.leaf = true;
            nd.left = w.a;
            nd.right = w.b;
            continue;
        }
        nd.pivot_a = point_at_row(w.a);
        nd.pivot_b = point_at_row(w.b);
        nd.norm = w.norm;
        nd.left = static_cast<std::uint32_t>(x + 1);
        nd.right = w.right;
    }
    return out;
}

void AnnIndex::kneighbors(const float* queries, std::size_t q, std::size_t n_neighbors,
                          std::uint64_t budget, std::uint32_t* indices, float* distances) const {
    if (n_neighbors == 0) return;
    const CandidateBound bound(d_);
    parallel_blocks(q, 4 * kWalks, [&](std::size_t r0, std::size_t r1) {
        walk_queries(queries, r0, r1, n_neighbors, budget, bound, indices, distances);
    });
}

// Query rows [r0, r1), up to kWalks at a time, one step of each in turn:
//   pop:   pop the frontier (or finish); prefetch the popped node;
//   node:  read the node; prefetch its pivot rows (split) or its ids (leaf);
//   split: the two pivot distances, push the far child, move to the near
//          one, whose record the previous step prefetched: read it and
//          prefetch its rows as in `node`;
//   leaf:  gather the leaf's ids, then pop.
// When a query's frontier is done, its candidates are ranked at once and the
// slot takes the next row.
void AnnIndex::walk_queries(const float* queries, std::size_t r0, std::size_t r1,
                            std::size_t n_neighbors, std::uint64_t budget,
                            const CandidateBound& bound, std::uint32_t* indices,
                            float* distances) const {
    SearchScratch& sc = search_scratch();
    using Next = QueryWalk::Next;
    const float* pts = points_.data();
    const std::size_t row_bytes = layout_.stride * sizeof(float);
    // Rows longer than this are left to the hardware after their first lines.
    const std::size_t pivot_bytes = std::min<std::size_t>(row_bytes, 1024);

    auto prefetch_node = [&](std::uint32_t x) {
        const WalkNode& nd = walk_nodes_[x];
        if (nd.right == kLeaf) {
            prefetch_lines(leaf_items_.data() + nd.a,
                           static_cast<std::size_t>(nd.b - nd.a) * sizeof(std::uint32_t));
            return Next::leaf;
        }
        prefetch_lines(pts + static_cast<std::size_t>(nd.a) * layout_.stride, pivot_bytes);
        prefetch_lines(pts + static_cast<std::size_t>(nd.b) * layout_.stride, pivot_bytes);
        __builtin_prefetch(&walk_nodes_[x + 1], 0, 3);
        __builtin_prefetch(&walk_nodes_[nd.right], 0, 3);
        return Next::split;
    };

    const SearchTables tables{layout_, pts, search_points_.data(),
                              compact_q_.empty() ? nullptr : compact_q_.data(), bound, n_};
    std::size_t next_row = r0, active = 0;
    auto start = [&](QueryWalk& w) {
        if (next_row == r1) {
            w.next = Next::done;
            return;
        }
        w.row = next_row++;
        w.query.resize(layout_.stride);
        to_blocked(layout_, queries + w.row * d_, w.query.data());
        w.plain.assign(bound.len(), 0.0f);
        std::copy_n(queries + w.row * d_, d_, w.plain.data());
        w.frontier.v.clear();
        w.candidates.clear();
        for (const std::uint32_t root : roots_) w.frontier.push({0.0f, root});
        w.visited = 0;
        w.next = Next::pop;
        ++active;
    };
    const std::size_t slots = std::min<std::size_t>(kWalks, r1 - r0);
    for (std::size_t s = 0; s < slots; ++s) start(sc.walks[s]);

    while (active != 0) {
        for (std::size_t s = 0; s < slots; ++s) {
            QueryWalk& w = sc.walks[s];
            switch (w.next) {
            case Next::done:
                break;
            case Next::leaf: {
                const WalkNode& leaf = walk_nodes_[w.node];
                w.candidates.insert(w.candidates.end(), leaf_items_.begin() + leaf.a,
                                    leaf_items_.begin() + leaf.b);
                [[fallthrough]];
            }
            case Next::pop: {
                // The budget is tested when popping, so a descent once begun
                // reaches its leaf.
                if (w.frontier.v.empty() || w.visited >= budget) {
                    rank_candidates(tables, w, sc, n_neighbors, indices + w.row * n_neighbors,
                                    distances + w.row * n_neighbors);
                    --active;
                    start(w);
                    break;
                }
                const Frontier top = w.frontier.pop();
                ++w.visited;
                w.priority = top.priority;
                w.node = top.node;
                __builtin_prefetch(&walk_nodes_[w.node], 0, 3);
                w.next = Next::node;
                break;
            }
            case Next::node:
                w.next = prefetch_node(w.node);
                break;
            case Next::split: {
                const WalkNode& sn = walk_nodes_[w.node];
                const std::uint32_t pivots[2] = {sn.a, sn.b};
                float dp[2];
                squared_distances_blocked(layout_, w.query.data(), pts, pivots, 2, dp);
                const float da = dp[0], db = dp[1];
                const float margin = std::fabs(db - da) / (sn.norm + sn.norm);
                const float priority =
                    std::isnan(margin) ? w.priority : std::max(w.priority, margin);
                if (da < db) {
                    w.frontier.push({priority, sn.right});
                    w.node = w.node + 1;
                } else {
                    w.frontier.push({priority, w.node + 1});
                    w.node = sn.right;
                }
                ++w.visited;
                w.next = prefetch_node(w.node);
                break;
            }
            }
        }
    }
}

}  // namespace lodven
