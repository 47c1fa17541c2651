// NN-Descent: the engine against a literal, sequential twin of the documented
// build (per-point heaps of entries, candidate lists as lists of lists, every
// join's updates collected and then applied in point order), bit for bit, on
// data that exercises ties, duplicates, empty rows, several update blocks and
// the stopping rules; the stop threshold's conversion; NaN rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "distance.hpp"
#include "nn_descent.hpp"
#include "rng.hpp"

namespace {

using lodven::KnnGraph;

// One neighbour slot in the twin's per-point heap. is_new is set on every push and cleared the
// first time the entry is sampled into the new candidate lists, so each entry counts as new in
// exactly one iteration.
struct Entry {
    float dist;
    std::uint32_t index;
    std::uint8_t is_new;
};

// A max-heap on dist holding at most k entries. e[0] is the farthest neighbour kept, so a
// candidate must be strictly nearer than e[0] to enter a full heap.
struct TwinHeap {
    std::vector<Entry> e;
    std::size_t k;

    // Returns true only when the heap changed. A candidate is refused when the heap is full and
    // dist >= e[0].dist, so ties keep the old entry. It is also refused when its index is already
    // held. The distance test runs before the linear duplicate scan.
    bool push(std::uint32_t index, float dist) {
        if (!e.empty()) {
            if (e.size() == k && dist >= e[0].dist) return false;
            for (const Entry& x : e)
                if (x.index == index) return false;
        }
        // Full heap: overwrite the root and sift down. The right child is taken only if it is
        // strictly larger than the chosen one, so the left child wins ties. Descent stops when no
        // child is strictly larger than the parent.
        if (e.size() == k) {
            e[0] = {dist, index, 1};
            std::size_t p = 0;
            for (;;) {
                const std::size_t l = 2 * p + 1, r = 2 * p + 2;
                std::size_t m = (l < e.size() && e[l].dist > e[p].dist) ? l : p;
                if (r < e.size() && e[r].dist > e[m].dist) m = r;
                if (m == p) break;
                std::swap(e[p], e[m]);
                p = m;
            }
        } else {
            // Room left: append and sift up while strictly larger than the parent, so equal
            // distances stay where they were inserted.
            e.push_back({dist, index, 1});
            std::size_t c = e.size() - 1;
            while (c != 0 && e[c].dist > e[(c - 1) / 2].dist) {
                std::swap(e[c], e[(c - 1) / 2]);
                c = (c - 1) / 2;
            }
        }
        return true;
    }
};

// A proposal to push neighbour at dist into target's heap. Proposals are collected during the
// joins and applied only after every join of the iteration.
struct Update {
    std::uint32_t target;
    float dist;
    std::uint32_t neighbour;
};

// The documented build, step by step, on one thread.
KnnGraph twin(const std::vector<float>& data, std::size_t n, std::size_t d, std::size_t k,
              float delta, std::uint64_t max_iters, std::uint64_t seed) {
    // Distances are squared. For example, points (0,1) and (3,5) give 9 + 16 = 25.
    auto dist = [&](std::size_t p, std::size_t q) {
        return lodven::squared_distance_portable(data.data() + p * d, data.data() + q * d, d);
    };
    // Point a has its own generator, seeded from seed and a. It makes at most 10k draws, skips
    // itself and stops once k entries are held. Repeated draws are refused by push, so a row may
    // start with fewer than k entries.
    std::vector<TwinHeap> heaps(n);
    for (std::size_t a = 0; a < n; ++a) {
        heaps[a].k = k;
        lodven::XorShift64 rng(seed + a * 0x5851F42D4C957F2DULL);
        for (std::size_t draw = 0; draw < 10 * k; ++draw) {
            const std::size_t t = rng.next_below(n);
            if (t != a) heaps[a].push(static_cast<std::uint32_t>(t), dist(a, t));
            if (heaps[a].e.size() == k) break;
        }
    }
    // The threshold is computed in float, rounding after each product (delta·n, then ·k), and then
    // truncated. A negative or NaN product gives 0. A huge one saturates, so the first iteration
    // always stops the loop.
    const float tf = (delta * static_cast<float>(n)) * static_cast<float>(k);
    const std::uint64_t T = lodven::saturating_count(tf);
    // it is advanced inside the body before the stop test, so max_iters bounds the number of join
    // passes. With 0 the initial random graph is returned.
    for (std::uint64_t it = 0; it < max_iters;) {
        // nf/nr hold new entries forward and reversed, and of/orv hold old ones the same way.
        // Clearing is_new while sampling is what makes later iterations treat these entries as
        // old.
        std::vector<std::vector<std::uint32_t>> nf(n), nr(n), of(n), orv(n);
        for (std::size_t i = 0; i < n; ++i)
            for (Entry& x : heaps[i].e) {
                if (x.is_new) {
                    nf[i].push_back(x.index);
                    nr[x.index].push_back(static_cast<std::uint32_t>(i));
                    x.is_new = 0;
                } else {
                    of[i].push_back(x.index);
                    orv[x.index].push_back(static_cast<std::uint32_t>(i));
                }
            }
        std::vector<std::vector<Update>> updates(n);
        // N is the sorted unique set of a's new candidates. A is N plus the old ones, again sorted
        // and unique. Each pair joins o from N with t from A where o < t and neither is a. A pair
        // can still be proposed again under a different a.
        for (std::size_t a = 0; a < n; ++a) {
            std::vector<std::uint32_t> N = nf[a];
            N.insert(N.end(), nr[a].begin(), nr[a].end());
            std::sort(N.begin(), N.end());
            N.erase(std::unique(N.begin(), N.end()), N.end());
            std::vector<std::uint32_t> A = N;
            A.insert(A.end(), of[a].begin(), of[a].end());
            A.insert(A.end(), orv[a].begin(), orv[a].end());
            std::sort(A.begin(), A.end());
            A.erase(std::unique(A.begin(), A.end()), A.end());
            for (std::uint32_t o : N) {
                if (o == a) continue;
                for (std::uint32_t t : A) {
                    if (!(o < t && t != a)) continue;
                    const float s = dist(o, t);
                    // Heaps are not changed during the joins, so this filter sees each heap as it
                    // was at the start of the iteration. push checks again when the updates are
                    // applied.
                    if (heaps[o].e.size() < k || s < heaps[o].e[0].dist) updates[a].push_back({o, s, t});
                    if (heaps[t].e.size() < k || s < heaps[t].e[0].dist) updates[a].push_back({t, s, o});
                }
            }
        }
        ++it;
        // Updates are applied by proposing point a, then in proposal order. That order decides
        // which tie wins and which entry is evicted. c counts only the pushes that succeeded.
        std::uint64_t c = 0;
        for (std::size_t a = 0; a < n; ++a)
            for (const Update& u : updates[a]) c += heaps[u.target].push(u.neighbour, u.dist);
        // With T = 0 (delta zero or negative), the loop runs until an iteration changes nothing or
        // max_iters is reached.
        if (c <= T) break;
    }
    KnnGraph g;
    g.n = n;
    g.k = k;
    g.indices.assign(n * k, lodven::kNoNeighbour);
    g.distances.assign(n * k, std::numeric_limits<float>::infinity());
    // A stable sort by distance keeps heap-array order among ties. Unfilled slots stay
    // kNoNeighbour with +inf.
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<Entry> row = heaps[i].e;
        std::stable_sort(row.begin(), row.end(), [](const Entry& x, const Entry& y) { return x.dist < y.dist; });
        for (std::size_t e = 0; e < row.size(); ++e) {
            g.indices[i * k + e] = row[e].index;
            g.distances[i * k + e] = row[e].dist;
        }
    }
    return g;
}

// Compares distance bit patterns, so a difference in the sign of zero or in NaN bits fails the
// test. ASSERT stops at the first differing slot.
void expect_same(const KnnGraph& got, const KnnGraph& want, const char* what) {
    ASSERT_EQ(got.indices.size(), want.indices.size()) << what;
    for (std::size_t i = 0; i < want.indices.size(); ++i) {
        ASSERT_EQ(got.indices[i], want.indices[i]) << what << " slot " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.distances[i]),
                  std::bit_cast<std::uint32_t>(want.distances[i]))
            << what << " slot " << i;
    }
}

std::vector<float> gaussian(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> nd;
    std::vector<float> v(n * d);
    for (auto& x : v) x = nd(gen);
    return v;
}

// Few distinct values: many exact ties and duplicate points.
std::vector<float> lattice(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> u(0, 2);
    std::vector<float> v(n * d);
    for (auto& x : v) x = static_cast<float>(u(gen));
    return v;
}

struct Case {
    const char* what;
    std::vector<float> data;
    std::size_t n, d, k;
    float delta;
    std::uint64_t max_iters, seed;
};

// Each case runs the twin and the engine on the same inputs and requires the same indices and
// distance bits. Together the cases cover zero iterations, zero columns, seed zero, k = n − 1 and
// delta at zero, negative and saturating.
TEST(NnDescent, MatchesTheDocumentedBuild) {
    std::vector<Case> cases = {
        {"gaussian", gaussian(400, 6, 1), 400, 6, 10, 0.001f, 12, 42},
        {"wide rows", gaussian(150, 37, 2), 150, 37, 7, 0.001f, 12, 7},
        {"ties and duplicates", lattice(300, 3, 3), 300, 3, 12, 0.001f, 12, 5},
        {"no iterations", gaussian(120, 4, 4), 120, 4, 9, 0.001f, 0, 42},
        {"delta zero", gaussian(200, 5, 5), 200, 5, 6, 0.0f, 40, 1},
        {"delta saturates", gaussian(200, 5, 6), 200, 5, 6, 1e30f, 12, 1},
        {"delta negative", gaussian(150, 5, 7), 150, 5, 6, -1.0f, 3, 3},
        {"k = n - 1", gaussian(30, 3, 8), 30, 3, 29, 0.001f, 12, 42},
        {"two points", gaussian(2, 3, 9), 2, 3, 1, 0.001f, 12, 42},
        {"zero columns", {}, 50, 0, 5, 0.001f, 12, 42},
        {"seed zero", gaussian(100, 4, 10), 100, 4, 5, 0.001f, 12, 0},
        {"several blocks", gaussian(9000, 3, 11), 9000, 3, 8, 0.001f, 12, 42},
    };
    for (const Case& c : cases) {
        const KnnGraph want = twin(c.data, c.n, c.d, c.k, c.delta, c.max_iters, c.seed);
        const KnnGraph got = lodven::build_knn_graph(c.data.data(), c.n, c.d, c.k, c.delta,
                                                     c.max_iters, c.seed);
        expect_same(got, want, c.what);
    }
}

// n = 2, k = 1: a point whose ten draws all return itself keeps an empty row.
TEST(NnDescent, TwoPointsAndEmptyRows) {
    // Point 0 is (0,1) and point 1 is (3,5), so any neighbour found must be at squared distance
    // 25.
    const std::vector<float> data = {0.0f, 1.0f, 3.0f, 5.0f};
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        const KnnGraph g = lodven::build_knn_graph(data.data(), 2, 2, 1, 0.001f, 12, seed);
        for (std::size_t i = 0; i < 2; ++i) {
            if (g.indices[i] == lodven::kNoNeighbour) {
                EXPECT_EQ(g.distances[i], std::numeric_limits<float>::infinity());
            } else {
                EXPECT_EQ(g.indices[i], 1 - i);
                EXPECT_EQ(g.distances[i], 25.0f);
            }
        }
    }
}

TEST(NnDescent, StopThresholdConversion) {
    // 0.001f·10000 rounds to 10 in float, and ·10 gives exactly 100.
    EXPECT_EQ(lodven::saturating_count((0.001f * 10000.0f) * 10.0f), 100u);
    EXPECT_EQ(lodven::saturating_count(-3.0f), 0u);
    EXPECT_EQ(lodven::saturating_count(std::nanf("")), 0u);
    // Truncation is toward zero: 2.9 becomes 2, not 3.
    EXPECT_EQ(lodven::saturating_count(2.9f), 2u);
    EXPECT_EQ(lodven::saturating_count(1e30f), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(lodven::saturating_count(std::numeric_limits<float>::infinity()),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(NnDescent, NanDistancesCannotBeOrdered) {
    auto data = gaussian(50, 3, 12);
    // Point 7's second coordinate is NaN, so every distance involving point 7 is NaN. With k = 5
    // those distances get compared inside heaps, and the engine throws InternalFailure.
    data[7 * 3 + 1] = std::nanf("");
    EXPECT_THROW(lodven::build_knn_graph(data.data(), 50, 3, 5, 0.001f, 12, 42),
                 lodven::InternalFailure);
    // With one neighbour a row is never compared, so a NaN passes through.
    const KnnGraph g = lodven::build_knn_graph(data.data(), 50, 3, 1, 0.001f, 0, 42);
    // With k = 1, slot 7 is row 7's only neighbour, and every distance from point 7 is NaN.
    EXPECT_TRUE(std::isnan(g.distances[7]));
}

// kMaxPoints itself is accepted, and one more is refused as a UserError.
TEST(NnDescent, RefusesTooManyPoints) {
    EXPECT_NO_THROW(lodven::check_point_count(lodven::kMaxPoints));
    EXPECT_THROW(lodven::check_point_count(lodven::kMaxPoints + 1), lodven::UserError);
}

}  // namespace
