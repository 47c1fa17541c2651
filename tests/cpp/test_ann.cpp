// AnnIndex: the forest against a recursive twin of the documented build, the
// search against brute force (recall with its threshold), budgets, fill
// values, ties, and non-finite points.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "ann.hpp"
#include "ann_detail.hpp"
#include "distance.hpp"
#include "rng.hpp"

namespace {

using lodven::AnnIndex;
using lodven::RpTreeNode;

std::vector<float> points(std::size_t n, std::size_t d, std::mt19937& gen) {
    std::normal_distribution<float> nd;
    std::vector<float> v(n * d);
    for (auto& x : v) x = nd(gen);
    return v;
}

// The build as documented, recursively, with the literal partition loop.
struct TwinTree {
    const float* pts;
    std::size_t d, leaf_size;
    lodven::XorShift64 rng;
    std::vector<RpTreeNode> nodes;
    std::vector<std::uint32_t> items;

    float dist(std::uint32_t p, std::uint32_t q) {
        return lodven::squared_distance_portable(pts + p * d, pts + q * d, d);
    }
    std::uint32_t leaf(std::uint32_t* s, std::size_t len) {
        RpTreeNode n;
        n.leaf = true;
        n.left = items.size();
        items.insert(items.end(), s, s + len);
        n.right = items.size();
        nodes.push_back(n);
        return nodes.size() - 1;
    }
    std::uint32_t build(std::uint32_t* s, std::size_t len) {
        if (len <= leaf_size) return leaf(s, len);
        std::size_t i = rng.next_below(len), j = rng.next_below(len);
        for (int r = 0; r < 5 && j == i; ++r) j = rng.next_below(len);
        const std::uint32_t a = s[i], b = s[j];
        const float dd = dist(a, b);
        if (dd == 0.0f || len == 1) return leaf(s, len);
        std::size_t lo = 0, hi = len;
        bool tie = false;
        while (lo < hi) {
            const float da = dist(s[lo], a), db = dist(s[lo], b);
            bool left;
            if (da < db)
                left = true;
            else if (db < da)
                left = false;
            else {
                left = !tie;
                tie = !tie;
            }
            if (left)
                ++lo;
            else
                std::swap(s[lo], s[--hi]);
        }
        std::size_t split = (lo == 0 || lo == len) ? len / 2 : lo;
        const std::uint32_t x = nodes.size();
        nodes.emplace_back();
        const std::uint32_t l = build(s, split);
        const std::uint32_t r = build(s + split, len - split);
        RpTreeNode n;
        n.pivot_a = a;
        n.pivot_b = b;
        n.norm = std::sqrt(dd);
        n.left = l;
        n.right = r;
        nodes[x] = n;
        return x;
    }
};

void expect_same_node(const RpTreeNode& a, const RpTreeNode& b) {
    ASSERT_EQ(a.leaf, b.leaf);
    ASSERT_EQ(a.left, b.left);
    ASSERT_EQ(a.right, b.right);
    if (!a.leaf) {
        ASSERT_EQ(a.pivot_a, b.pivot_a);
        ASSERT_EQ(a.pivot_b, b.pivot_b);
        if (!(std::isnan(a.norm) && std::isnan(b.norm))) ASSERT_EQ(a.norm, b.norm);
    }
}

void expect_forest_matches_twin(const std::vector<float>& x, int n, int d, int leaf) {
    const std::uint64_t seed = 7;
    AnnIndex index(x.data(), n, d, 3, leaf, seed);
    ASSERT_EQ(index.roots().size(), 3u);
    const auto nodes = index.forest_nodes();
    std::size_t node_base = 0, item_base = 0;
    for (std::size_t t = 0; t < 3; ++t) {
        TwinTree tw{x.data(), std::size_t(d), std::size_t(leaf), lodven::XorShift64(seed + t), {}, {}};
        std::vector<std::uint32_t> ids(n);
        for (int i = 0; i < n; ++i) ids[i] = i;
        const std::uint32_t root = tw.build(ids.data(), n);
        ASSERT_EQ(index.roots()[t], root + node_base);
        for (std::size_t k = 0; k < tw.nodes.size(); ++k) {
            RpTreeNode want = tw.nodes[k];
            const std::size_t off = want.leaf ? item_base : node_base;
            want.left += off;
            want.right += off;
            expect_same_node(nodes[node_base + k], want);
        }
        for (std::size_t k = 0; k < tw.items.size(); ++k)
            ASSERT_EQ(index.leaf_items()[item_base + k], tw.items[k]);
        node_base += tw.nodes.size();
        item_base += tw.items.size();
    }
    ASSERT_EQ(nodes.size(), node_base);
    ASSERT_EQ(index.leaf_items().size(), item_base);
}

TEST(AnnIndex, ForestMatchesTheRecursiveTwin) {
    std::mt19937 gen(1);
    // Duplicated points make ties and zero-distance pivots; a large set
    // takes the parallel pivot distances.
    for (auto [n, d, leaf] : {std::tuple{300, 5, 10}, {200, 3, 0}, {70000, 4, 50}}) {
        auto x = points(n, d, gen);
        for (std::size_t i = 0; i < std::size_t(n); i += 9) std::copy_n(x.begin(), d, x.begin() + i * d);
        expect_forest_matches_twin(x, n, d, leaf);
    }
}

// The partition's side test settles most points from a bound and leaves
// near ties to the two distances: data full of exact and near ties (small
// integer coordinates, coordinates far from the origin, huge and tiny
// magnitudes, non-finite values) must still give the twin's forest.
TEST(AnnIndex, ForestMatchesTheTwinOnTiesAndExtremeMagnitudes) {
    std::mt19937 gen(2);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int n, d, leaf;
        std::function<float(float)> f;
    };
    const Case cases[] = {
        {600, 9, 5, [](float v) { return std::round(2 * v); }},      // exact ties everywhere
        {500, 100, 8, [](float v) { return std::round(3 * v) / 4; }},
        {400, 784, 10, [](float v) { return v > 0.5f ? std::round(v * 255) / 255 : 0.0f; }},
        {400, 33, 4, [](float v) { return 1000.0f + v * 1e-3f; }},    // far from the origin
        {300, 16, 3, [](float v) { return v * 1e18f; }},              // squares overflow float32
        {300, 16, 3, [](float v) { return v * 1e-21f; }},             // squares underflow
        {300, 70, 3, [](float v) { return v * 1e-40f; }},             // subnormal values
    };
    for (const Case& c : cases) {
        auto x = points(c.n, c.d, gen);
        for (auto& v : x) v = c.f(v);
        expect_forest_matches_twin(x, c.n, c.d, c.leaf);
    }
    // Non-finite coordinates in a few points.
    auto x = points(300, 12, gen);
    x[5 * 12 + 3] = inf;
    x[17 * 12] = -inf;
    x[40 * 12 + 11] = std::numeric_limits<float>::quiet_NaN();
    expect_forest_matches_twin(x, 300, 12, 4);
}

// The bound's decisions against the comparison of the two computed
// distances, on every path: a decided side must be the comparison's, and a
// tie or NaN must stay undecided.
TEST(PivotSides, DecisionsAgreeWithTheComputedDistances) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    std::size_t decided = 0, random_points = 0, random_decided = 0, random_rows_decided = 0;
    for (std::size_t d : {1, 2, 7, 8, 9, 63, 64, 65, 100, 511, 784, 1000}) {
        for (float scale : {1.0f, 1e-3f, 1e3f, 1e-19f, 1e-41f, 1e17f, 3e18f}) {
            for (float offset : {0.0f, 100.0f}) {
                // Rows 0 and 1 are the pivots; then random points, points
                // on the bisector nudged by a few units in the last place,
                // the pivots themselves, and non-finite points.
                std::vector<float> rows;
                auto push = [&](const std::vector<float>& v) { rows.insert(rows.end(), v.begin(), v.end()); };
                std::vector<float> a(d), b(d);
                for (std::size_t k = 0; k < d; ++k) {
                    a[k] = offset + scale * unit(gen);
                    b[k] = offset + scale * unit(gen);
                }
                push(a);
                push(b);
                const std::size_t first_random = rows.size() / d;
                for (int r = 0; r < 60; ++r) {
                    std::vector<float> v(d);
                    for (auto& e : v) e = offset + scale * 2.0f * unit(gen);
                    push(v);
                }
                const std::size_t end_random = rows.size() / d;
                for (int r = 0; r < 60; ++r) {
                    // The midpoint plus a random step, made orthogonal to
                    // a - b in float64, then rounded: a near tie.
                    std::vector<double> w(d), v(d);
                    double ww = 0, vw = 0;
                    for (std::size_t k = 0; k < d; ++k) {
                        w[k] = double(a[k]) - b[k];
                        v[k] = double(scale) * unit(gen);
                        ww += w[k] * w[k];
                        vw += v[k] * w[k];
                    }
                    std::vector<float> p(d);
                    for (std::size_t k = 0; k < d; ++k) {
                        double e = 0.5 * (double(a[k]) + b[k]) + v[k] - (ww > 0 ? vw / ww : 0) * w[k];
                        float f = float(e);
                        for (int s = r % 5; s > 2; --s) f = std::nextafter(f, r % 2 ? inf : -inf);
                        p[k] = f;
                    }
                    push(p);
                }
                push(a);
                push(b);
                std::vector<float> bad = a;
                bad[d / 2] = inf;
                push(bad);
                bad[d / 2] = std::numeric_limits<float>::quiet_NaN();
                push(bad);
                bad = b;
                bad[0] = -inf;
                push(bad);
                const std::size_t n = rows.size() / d;
                const auto compact = lodven::ann_detail::compact_rows(rows.data(), n, d);
                std::vector<std::uint32_t> ids(n);
                for (std::size_t i = 0; i < n; ++i) ids[i] = std::uint32_t(i);
                lodven::ann_detail::PivotSides sides(d);
                if (!sides.set(a.data(), b.data(), compact.sq[0], compact.sq[1],
                               lodven::squared_distance(a.data(), b.data(), d))) {
                    // Only pivots too large for the bound turn it off.
                    EXPECT_GE(scale, 1e17f) << d;
                    continue;
                }
                // From the int8 copy, then from the float32 rows, each on
                // the wide and the portable dot products.
                std::vector<std::int8_t> wide(n), portable(n), rows_wide(n), rows_portable(n);
                sides.decide(compact, ids.data(), compact.bounds.data(), n, wide.data());
                sides.decide(compact, ids.data(), compact.bounds.data(), n, portable.data(), true);
                sides.decide_exact_rows(rows.data(), ids.data(), compact.bounds.data(), n,
                                        rows_wide.data());
                sides.decide_exact_rows(rows.data(), ids.data(), compact.bounds.data(), n,
                                        rows_portable.data(), true);
                for (std::size_t i = 0; i < n; ++i) {
                    const float da = lodven::squared_distance(rows.data() + i * d, a.data(), d);
                    const float db = lodven::squared_distance(rows.data() + i * d, b.data(), d);
                    const int want = da < db ? -1 : (db < da ? 1 : 0);
                    for (int got : {int(wide[i]), int(portable[i]), int(rows_wide[i]),
                                    int(rows_portable[i])}) {
                        if (got != 0) {
                            ++decided;
                            ASSERT_EQ(got, want) << "d " << d << " scale " << scale << " offset "
                                                 << offset << " point " << i << " da " << da
                                                 << " db " << db;
                        }
                    }
                    if (i >= first_random && i < end_random && offset == 0.0f && scale == 1.0f) {
                        ++random_points;
                        random_decided += wide[i] != 0;
                        random_rows_decided += rows_wide[i] != 0;
                    }
                }
            }
        }
    }
    EXPECT_GT(decided, 0u);
    // On ordinary data the bound settles nearly every point.
    EXPECT_GE(random_decided, random_points * 9 / 10);
    EXPECT_GE(random_rows_decided, random_points * 99 / 100);
}

std::vector<std::uint32_t> brute_force(const std::vector<float>& x, std::size_t n, std::size_t d,
                                       const float* q, std::size_t k) {
    std::vector<std::pair<float, std::uint32_t>> all(n);
    for (std::size_t i = 0; i < n; ++i)
        all[i] = {lodven::squared_distance_portable(q, x.data() + i * d, d), std::uint32_t(i)};
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    std::vector<std::uint32_t> ids(k);
    for (std::size_t i = 0; i < k; ++i) ids[i] = all[i].second;
    return ids;
}

TEST(AnnIndex, RecallAgainstBruteForce) {
    std::mt19937 gen(2);
    const std::size_t n = 5000, d = 16, q = 200, k = 10;
    const auto x = points(n, d, gen), queries = points(q, d, gen);
    AnnIndex index(x.data(), n, d, 10, 30, 42);
    std::vector<std::uint32_t> ids(q * k);
    std::vector<float> dist(q * k);
    for (auto [budget, threshold] : {std::pair{std::uint64_t(2 * k * 10), 0.30}, {20000, 0.99}}) {
        index.kneighbors(queries.data(), q, k, budget, ids.data(), dist.data());
        std::size_t hits = 0;
        for (std::size_t r = 0; r < q; ++r) {
            const auto truth = brute_force(x, n, d, queries.data() + r * d, k);
            for (std::size_t c = 0; c < k; ++c) {
                hits += std::count(truth.begin(), truth.end(), ids[r * k + c]);
                if (c) ASSERT_LE(dist[r * k + c - 1], dist[r * k + c]);
                const float want = std::sqrt(lodven::squared_distance_portable(
                    queries.data() + r * d, x.data() + ids[r * k + c] * d, d));
                ASSERT_EQ(dist[r * k + c], want);
            }
        }
        const double recall = double(hits) / double(q * k);
        EXPECT_GE(recall, threshold) << "recall@10 with budget " << budget << " is " << recall
                                     << ", expected at least " << threshold;
    }
}

// The search as documented, one query at a time: the two array heaps with
// their literal push and pop rules, the portable distance, candidates sorted
// and deduplicated with std::sort.
template <class Worse>
struct TwinHeap {
    std::vector<std::pair<float, std::uint32_t>> v;
    Worse worse;
    void up(std::size_t i) {
        while (i > 0 && worse(v[(i - 1) / 2].first, v[i].first)) {
            std::swap(v[i], v[(i - 1) / 2]);
            i = (i - 1) / 2;
        }
    }
    void push(float k, std::uint32_t x) {
        v.push_back({k, x});
        up(v.size() - 1);
    }
    std::pair<float, std::uint32_t> pop() {
        const auto top = v[0];
        const auto last = v.back();
        v.pop_back();
        if (v.empty()) return top;
        std::size_t hole = 0;
        for (;;) {
            const std::size_t l = 2 * hole + 1, r = l + 1;
            if (r < v.size()) {
                const std::size_t c = worse(v[r].first, v[l].first) ? l : r;
                v[hole] = v[c];
                hole = c;
            } else if (l < v.size()) {
                v[hole] = v[l];
                hole = l;
                break;
            } else {
                break;
            }
        }
        v[hole] = last;
        up(hole);
        return top;
    }
};

// `nodes`: index.forest_nodes().
void twin_search(const AnnIndex& index, const lodven::Vec<RpTreeNode>& nodes, const float* pts,
                 std::size_t d, const float* x, std::size_t k, std::uint64_t budget,
                 std::uint32_t* ids, float* dist) {
    auto sq = [&](std::uint32_t p) { return lodven::squared_distance_portable(x, pts + p * d, d); };
    TwinHeap<std::greater<float>> frontier;
    for (std::uint32_t r : index.roots()) frontier.push(0.0f, r);
    std::uint64_t visited = 0;
    std::vector<std::uint32_t> cand;
    while (!frontier.v.empty()) {
        auto [p, node] = frontier.pop();
        if (visited >= budget) break;
        ++visited;
        while (!nodes[node].leaf) {
            const RpTreeNode& s = nodes[node];
            const float da = sq(s.pivot_a), db = sq(s.pivot_b);
            const float margin = std::fabs(db - da) / (s.norm + s.norm);
            const float pr = std::isnan(margin) ? p : std::max(p, margin);
            if (da < db) {
                frontier.push(pr, s.right);
                node = s.left;
            } else {
                frontier.push(pr, s.left);
                node = s.right;
            }
            ++visited;
        }
        const RpTreeNode& leaf = nodes[node];
        cand.insert(cand.end(), index.leaf_items().begin() + leaf.left,
                    index.leaf_items().begin() + leaf.right);
    }
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    TwinHeap<std::less<float>> sel;
    for (std::uint32_t c : cand) {
        const float s = sq(c);
        if (sel.v.size() < k) {
            sel.push(s, c);
        } else if (s < sel.v[0].first) {
            sel.push(s, c);
            sel.pop();
        }
    }
    const std::size_t h = sel.v.size();
    for (std::size_t p = h; p-- > 0;) {
        const auto e = sel.pop();
        ids[p] = e.second;
        dist[p] = std::sqrt(e.first);
    }
    for (std::size_t p = h; p < k; ++p) {
        ids[p] = 0;
        dist[p] = 3.4028235e38f;
    }
}

// The index's batched answers for nq queries against twin_search, one query
// at a time, bit for bit, for k = 1 and 10 and each budget.
void expect_twin_answers(const AnnIndex& index, const float* x, std::size_t n, std::size_t d,
                         const float* q, std::size_t nq,
                         std::initializer_list<std::uint64_t> budgets) {
    const auto nodes = index.forest_nodes();
    for (std::size_t k : {1, 10}) {
        for (std::uint64_t budget : budgets) {
            std::vector<std::uint32_t> ids(nq * k), want_ids(k);
            std::vector<float> dist(nq * k), want_dist(k);
            index.kneighbors(q, nq, k, budget, ids.data(), dist.data());
            for (std::size_t r = 0; r < nq; ++r) {
                twin_search(index, nodes, x, d, q + r * d, k, budget, want_ids.data(),
                            want_dist.data());
                for (std::size_t p = 0; p < k; ++p) {
                    ASSERT_EQ(ids[r * k + p], want_ids[p])
                        << "n " << n << " d " << d << " k " << k << " budget " << budget
                        << " query " << r << " position " << p;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(dist[r * k + p]),
                              std::bit_cast<std::uint32_t>(want_dist[p]));
                }
            }
        }
    }
}

TEST(AnnIndex, SearchMatchesTheDocumentedWalkBitForBit) {
    // Many queries per call, so the search's interleaved walks start, finish
    // and restart in every order; coarse coordinates make equal distances
    // (ties in both heaps); widths with and without a tail after the blocks
    // of 8; budgets from none to exhaustive.
    std::mt19937 gen(5);
    for (auto [n, d, trees, leaf] : {std::tuple{3000, 16, 6, 12}, {1500, 70, 4, 30},
                                     {800, 5, 9, 3}, {40, 3, 3, 5}}) {
        std::uniform_int_distribution<int> coarse(-3, 3);
        std::vector<float> x(std::size_t(n) * d), q(std::size_t(137) * d);
        for (auto& v : x) v = float(coarse(gen));
        for (auto& v : q) v = float(coarse(gen)) + 0.5f * float(coarse(gen) & 1);
        // Half the queries are indexed points.
        for (std::size_t r = 0; r < 137; r += 2)
            std::copy_n(x.begin() + (r * 7 % n) * d, d, q.begin() + r * d);
        AnnIndex index(x.data(), n, d, trees, leaf, 11);
        ASSERT_NO_FATAL_FAILURE(expect_twin_answers(index, x.data(), std::size_t(n), std::size_t(d),
                                                    q.data(), 137, {0, 1, 7, 60, 400, 100000}));
    }
}

// The int8 copy's lower bound never exceeds the computed distance, and the
// search's square-root-free test never skips a candidate whose distance is
// at or below the largest kept one: random pairs, a query on the point or
// its copy (near-equal), d from 1 to 1000, magnitudes from subnormal to
// beyond the copy's limit (no bound there), and a NaN or infinite query.
TEST(CandidateBound, NeverAboveTheComputedDistance) {
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    std::size_t decided = 0, pairs = 0;
    for (std::size_t d : {1, 2, 7, 8, 9, 31, 64, 65, 100, 333, 1000}) {
        const lodven::ann_detail::CandidateBound bound(d);
        const std::size_t len = bound.len();
        for (double mag : {1e-40, 1e-30, 1e-20, 1e-3, 1.0, 1e3, 1e10, 1e15, 1e18, 1e19}) {
            const std::size_t n = 24;
            auto x = points(n, d, gen);
            for (auto& v : x) v = static_cast<float>(v * mag);
            const auto c = lodven::ann_detail::compact_rows(x.data(), n, d);
            ASSERT_EQ(c.len, len);
            for (std::size_t qi = 0; qi < 3 * n; ++qi) {
                std::vector<float> q(len, 0.0f);
                const std::size_t p = qi % n, other = (qi * 7 + 3) % n;
                const float scale = c.bounds[p].scale;
                for (std::size_t k = 0; k < d; ++k) {
                    const float xv = x[p * d + k];
                    switch (qi / n) {
                    case 0:  // another random point
                        q[k] = x[other * d + k];
                        break;
                    case 1:  // near the point: within a few of its copy's steps
                        q[k] = xv + scale * 0.5f * jitter(gen);
                        break;
                    default:  // on the copy as read back
                        q[k] = scale * float(c.q[p * len + k]);
                    }
                }
                if (qi == 2 * n + 1) q[0] = std::numeric_limits<float>::quiet_NaN();
                if (qi == 2 * n + 2) q[d - 1] = -std::numeric_limits<float>::infinity();
                const float dist = lodven::squared_distance(q.data(), x.data() + p * d, d);
                const float e = bound.slack(c.bounds[p]);
                const std::uint32_t row = std::uint32_t(p);
                float sums[2];
                lodven::squared_distances_i8(q.data(), c.q.data(), len, &row, &scale, 1, sums);
                lodven::squared_distances_i8_portable(q.data(), c.q.data(), len, &row, &scale, 1,
                                                      sums + 1);
                for (const float cs : sums) {
                    const double lb = bound.lower(cs, e);
                    if (!(dist >= 0.0f)) {  // NaN distance: no bound at all
                        EXPECT_LT(lb, 0.0) << "d " << d << " mag " << mag;
                    } else {
                        EXPECT_LE(lb, double(dist)) << "d " << d << " mag " << mag << " q " << qi;
                    }
                    ++pairs;
                    const float below = std::nextafter(dist, 0.0f);
                    for (const float top : {dist, below, dist * 0.999f, dist * 0.5f, 0.0f}) {
                        if (!bound.beats(cs, e, bound.threshold(top))) continue;
                        ++decided;
                        EXPECT_GT(dist, top) << "d " << d << " mag " << mag << " q " << qi;
                    }
                }
            }
        }
    }
    // The test must bite: far points are skipped at moderate magnitudes.
    EXPECT_GT(decided, pairs / 2);
}

// The same on data where the ranking skips most candidates by their int8
// copy (clusters, a large budget), and where it must not change a thing:
// duplicates and ties at the k-th distance, points far from the origin,
// huge, tiny and subnormal magnitudes, points beyond the copy's range, and
// non-finite points and queries.
TEST(AnnIndex, SkippedCandidatesLeaveTheAnswersBitForBit) {
    std::mt19937 gen(8);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int n, d, trees, leaf;
        std::function<float(float)> f;
        bool duplicates = false, non_finite = false;
    };
    const Case cases[] = {
        {4000, 64, 6, 30, [](float v) { return v; }},
        {3000, 16, 5, 20, [](float v) { return std::round(2 * v) / 2; }, true},
        {2000, 9, 5, 10, [](float v) { return std::round(v); }},
        {1500, 33, 4, 25, [](float v) { return 1000.0f + v * 1e-3f; }},
        {1500, 20, 4, 25, [](float v) { return v * 1e15f; }},
        {1500, 20, 4, 25, [](float v) { return v * 1e18f; }},  // squares overflow float32
        {1500, 20, 4, 25, [](float v) { return v * 1e19f; }},  // beyond the copy's range
        {1500, 20, 4, 25, [](float v) { return v * 1e-21f; }},
        {1500, 70, 4, 25, [](float v) { return v * 1e-40f; }},  // subnormal values
        {2000, 12, 5, 15, [](float v) { return v; }, false, true},
    };
    const std::size_t nq = 101;
    for (const Case& c : cases) {
        const std::size_t n = c.n, d = c.d;
        // Clustered points: 40 centres, unit spread around each.
        auto centres = points(40, d, gen);
        auto x = points(n, d, gen);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < d; ++k) x[i * d + k] += 4.0f * centres[(i % 40) * d + k];
        if (c.duplicates)  // every point repeated about ten times
            for (std::size_t i = 0; i < n; ++i)
                std::copy_n(x.begin() + (i % (n / 10)) * d, d, x.begin() + i * d);
        auto q = points(nq, d, gen);
        for (std::size_t r = 0; r < nq; ++r)
            for (std::size_t k = 0; k < d; ++k)
                q[r * d + k] = r % 2 == 0 ? x[((r * 37) % n) * d + k]
                                          : x[((r * 53) % n) * d + k] + 0.3f * q[r * d + k];
        for (auto& v : x) v = c.f(v);
        for (auto& v : q) v = c.f(v);
        if (c.non_finite) {
            x[5 * d + 3] = inf;
            x[17 * d] = -inf;
            x[40 * d + 11] = nan;
            x[41 * d] = nan;
            q[3 * d] = nan;
            q[5 * d + 2] = inf;
            std::copy_n(x.begin() + 40 * d, d, q.begin() + 7 * d);
        }
        AnnIndex index(x.data(), n, d, c.trees, c.leaf, 3);
        ASSERT_NO_FATAL_FAILURE(
            expect_twin_answers(index, x.data(), n, d, q.data(), nq, {60, 100000}));
    }
}

TEST(AnnIndex, BudgetsLeavesAndFillValues) {
    std::mt19937 gen(3);
    const std::size_t n = 400, d = 6, k = 5;
    const auto x = points(n, d, gen);
    std::vector<std::uint32_t> ids(k);
    std::vector<float> dist(k);

    // leaf_size >= n: one leaf per tree, so the default budget is exact.
    AnnIndex whole(x.data(), n, d, 2, n, 1);
    whole.kneighbors(x.data() + 17 * d, 1, k, 2 * k * 2, ids.data(), dist.data());
    EXPECT_EQ(ids[0], 17u);
    EXPECT_EQ(dist[0], 0.0f);
    EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.end()),
              brute_force(x, n, d, x.data() + 17 * d, k));

    // Budget 0 or no trees: fill values only.
    AnnIndex none(x.data(), n, d, 0, 10, 1);
    for (auto* idx : {&whole, &none}) {
        idx->kneighbors(x.data(), 1, k, idx == &whole ? 0 : 100, ids.data(), dist.data());
        for (std::size_t c = 0; c < k; ++c) {
            EXPECT_EQ(ids[c], 0u);
            EXPECT_EQ(dist[c], 3.4028235e38f);
        }
    }

    // Budget 1: exactly the leaf reached from tree 0's root by the nearer sides.
    AnnIndex forest(x.data(), n, d, 4, 8, 9);
    const auto nodes = forest.forest_nodes();
    std::uint32_t node = forest.roots()[0];
    while (!nodes[node].leaf) {
        const auto& s = nodes[node];
        const float da = lodven::squared_distance(x.data(), x.data() + s.pivot_a * d, d);
        const float db = lodven::squared_distance(x.data(), x.data() + s.pivot_b * d, d);
        node = da < db ? s.left : s.right;
    }
    const auto& leaf = nodes[node];
    std::vector<std::uint32_t> members(forest.leaf_items().begin() + leaf.left,
                                       forest.leaf_items().begin() + leaf.right);
    const std::size_t big = 50;
    std::vector<std::uint32_t> got(big);
    std::vector<float> gd(big);
    forest.kneighbors(x.data(), 1, big, 1, got.data(), gd.data());
    const std::size_t h = std::min(big, members.size());
    std::sort(members.begin(), members.end());
    std::vector<std::uint32_t> found(got.begin(), got.begin() + h);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, std::vector<std::uint32_t>(members.begin(), members.begin() + h));
    for (std::size_t c = h; c < big; ++c) EXPECT_EQ(gd[c], 3.4028235e38f);
}

TEST(AnnIndex, EqualDistancesKeepTheSmallerId) {
    // Points 0..5 on a line; the query at 2.5 is equally far from 2 and 3,
    // and from 1 and 4: with 3 neighbours, 2 and 3 come first, then 1.
    std::vector<float> x = {0, 1, 2, 3, 4, 5};
    AnnIndex index(x.data(), 6, 1, 1, 10, 1);
    const float q = 2.5f;
    std::uint32_t ids[3];
    float dist[3];
    index.kneighbors(&q, 1, 3, 100, ids, dist);
    EXPECT_EQ(dist[0], 0.5f);
    EXPECT_EQ(dist[2], 1.5f);
    EXPECT_EQ(ids[2], 1u);
}

TEST(AnnIndex, DegenerateData) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN points with leaf_size 0 end (one-point leaves), and queries run.
    std::vector<float> x = {0, 0, nan, 1, 2, 2, nan, nan, 5, 5};
    AnnIndex index(x.data(), 5, 2, 3, 0, 4);
    for (std::uint32_t r : index.roots()) EXPECT_LT(r, index.forest_nodes().size());
    std::uint32_t ids[2];
    float dist[2];
    index.kneighbors(x.data(), 1, 2, 1000, ids, dist);
    // NaN distances follow the heap's comparisons and take no defined place;
    // the point itself is found.
    EXPECT_TRUE(ids[0] == 0u || ids[1] == 0u);
    // No points: every tree is one empty leaf.
    AnnIndex empty(nullptr, 0, 3, 2, 0, 1);
    EXPECT_EQ(empty.forest_nodes().size(), 2u);
    const float q[3] = {1, 2, 3};
    empty.kneighbors(q, 1, 2, 10, ids, dist);
    EXPECT_EQ(dist[0], 3.4028235e38f);
    // All points identical: one leaf per tree.
    std::vector<float> same(60, 1.5f);
    AnnIndex flat(same.data(), 20, 3, 2, 0, 1);
    EXPECT_EQ(flat.forest_nodes().size(), 2u);
}

}  // namespace
