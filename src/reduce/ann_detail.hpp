// The error bounds behind the forest's build and search: the int8 copy of
// the points with their per-point bounds, the lower bound of a candidate's
// distance read from that copy, and the side test of a split. ann.cpp uses
// them; they are declared here, apart from the index, for their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace lodven::ann_detail {

// A small copy of the points for the partition's side test and the
// search's lower bounds: each point x as int8 values q (x ~ scale * q),
// `len` values a row (d rounded up to a multiple of 8, zero padded), with
// bounds per point. A split, or a candidate's ranking, then reads a quarter
// of the bytes of the float32 rows for most points.
struct PointBounds {
    float sq = 0.0f;     // >= |x|^2
    float norm = 0.0f;   // >= |x|
    float scale = 0.0f;  // x ~ scale * q
    float err = 0.0f;    // >= |x - scale * q|
};
struct CompactRows {
    std::size_t len = 0;
    Vec<std::int8_t> q;         // n x len
    Vec<PointBounds> bounds;    // by point id
    Vec<double> sq;             // |x|^2 in float64, by point id
};
// The compact copy of the row-major n x d `data`, in parallel on the pool.
// Points too large (|x| > 2^60) or not finite get infinite bounds: the side
// test says nothing about them.
CompactRows compact_rows(const float* data, std::size_t n, std::size_t d);

// A lower bound of the computed squared_distance between a query and a
// point, from the point's int8 copy (proof in ann.cpp). It lets the search
// skip a candidate whose distance cannot beat the k nearest found so far,
// reading one 64-byte row of the copy instead of the float32 row.
class CandidateBound {
public:
    explicit CandidateBound(std::size_t d);

    // E >= |x - fl(scale * q)|, the distance from the point to its copy as
    // the search reads it back in float32; infinite for points the copy
    // cannot bound.
    float slack(const PointBounds& p) const;
    // A value not above squared_distance(query, x), for c the
    // squared_distances_i8 sum of the query (zero padded to the copy's
    // length) and x's copy, and E = slack(x's bounds); negative when nothing
    // can be said (NaN or infinite c or E, or a bound below 0).
    double lower(float c, float e) const;
    // The same test without a square root per candidate: t = threshold(top)
    // once per largest kept distance top, then beats(c, E, t) only when
    // lower(c, E) > top holds too (never for a negative t: top NaN or
    // infinite, or rows too long for the bound).
    double threshold(float top) const;
    bool beats(float c, float e, double t) const {
        // A NaN or infinite c or E fails a comparison (inf > inf is false).
        const double r = (static_cast<double>(e) * grow_ + t) * kGrowSq;
        return t >= 0.0 && static_cast<double>(c) <= kFloatMax && static_cast<double>(c) > r * r;
    }
    // False when the rows are too long for the bound (it then says nothing).
    bool usable() const { return usable_; }
    std::size_t len() const { return len_; }

private:
    static constexpr double kGrowSq = 1.0 + 0x1p-30;
    static constexpr double kFloatMax = 3.4028234663852886e38;
    double grow_ = 0.0;  // sqrt(1 + g), rounded up
    std::size_t len_;
    bool usable_;
    double g_ = 0.0, tiny_ = 0.0;
};

// Which of two pivots a, b each point is nearer, as the comparison of the
// two computed squared_distance values da < db / db < da would say, without
// computing them where an error bound settles it. In exact arithmetic
//   |x - a|^2 - |x - b|^2 = (|a|^2 - |b|^2) - 2 x.(a - b),
// which costs one multiply-add per value on the int8 copy (the pivots'
// norms once per split, each point's bounds once per build) against three
// operations per value for each of the two distances on four times the
// bytes. The estimate's error and the rounding of da and db themselves are
// bounded (see ann.cpp); where the estimate is farther from 0 than the
// bound, the side it gives is the one da, db give, bit for bit, and
// elsewhere (near ties, non-finite or huge values) the caller computes da
// and db.
class PivotSides {
public:
    explicit PivotSides(std::size_t d);

    // Takes pivots a and b (rows of d values), their squared norms in
    // float64 (CompactRows::sq) and their squared_distance. False when the
    // bound cannot serve for this pair (every side then needs da and db).
    bool set(const float* a, const float* b, double sq_a, double sq_b, float dist);

    // side[r] = -1 where da < db is certain, +1 where db < da is certain, 0
    // where it is not (ties, NaN, too close to call), for the points ids[r]
    // of `rows`, whose bounds are bounds[r]. Only after a true set().
    // `portable` takes the portable dot products (for tests).
    void decide(const CompactRows& rows, const std::uint32_t* ids, const PointBounds* bounds,
                std::size_t n, std::int8_t* side, bool portable = false) const;
    // The same from the float32 rows themselves (`data`, row-major, d
    // values a row): one multiply-add per value, for the few points the
    // int8 copy leaves open.
    void decide_exact_rows(const float* data, const std::uint32_t* ids, const PointBounds* bounds,
                           std::size_t n, std::int8_t* side, bool portable = false) const;

private:
    // `from_copy`: dots on the int8 copy (scaled, with its error) or on the
    // float32 rows.
    void decide_from(const float* dots, const PointBounds* bounds, std::size_t n,
                     std::int8_t* side, bool from_copy) const;
    // decide_from over chunks of dot products that `dots` fills.
    template <class Dots>
    void decide_chunks(const std::uint32_t* ids, const PointBounds* bounds, std::size_t n,
                       std::int8_t* side, bool from_copy, Dots&& dots) const;

    std::size_t d_, len_;
    Vec<float> w_;    // a - b, zero padded to len_
    double c_ = 0.0;  // |a|^2 - |b|^2
    // The bound's coefficients: of |x|^2, |x|, the copy's error, 1 and |s|.
    double k_sq_ = 0.0, k_norm_ = 0.0, k_err_ = 0.0, k_abs_ = 0.0, k_dot_ = 0.0;
};

}  // namespace lodven::ann_detail
