#include "nn_descent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "distance.hpp"
#include "pool.hpp"
#include "rng.hpp"

namespace lodven {

namespace {

// Every point's neighbour list: a binary max-heap on the distance in array
// form (children of slot i at 2i + 1 and 2i + 2, the worst neighbour at the
// root), at most k entries, no repeated id, never the point itself. The
// storage order decides the order of equal distances in the output, so
// every move below follows the documented sift rules exactly. Kept as
// parallel arrays of n x k slots: the duplicate scan reads k ids in a row.
class NeighbourHeaps {
public:
    NeighbourHeaps(std::size_t n, std::size_t k)
        : k_(k),
          dist_(make_vec<float>(checked_mul(n, k))),
          idx_(make_vec<std::uint32_t>(checked_mul(n, k))),
          fresh_(make_vec<std::uint8_t>(checked_mul(n, k))),
          size_(make_vec<std::uint32_t>(n)) {}

    std::size_t k() const { return k_; }
    std::size_t size(std::size_t p) const { return size_[p]; }
    bool full(std::size_t p) const { return size_[p] == k_; }
    float root(std::size_t p) const { return dist_[p * k_]; }
    const float* dist(std::size_t p) const { return dist_.data() + p * k_; }
    const std::uint32_t* ids(std::size_t p) const { return idx_.data() + p * k_; }
    std::uint8_t* fresh(std::size_t p) { return fresh_.data() + p * k_; }

    // Asks for the lines a push to heap p reads first.
    void prefetch(std::size_t p) const {
        __builtin_prefetch(dist_.data() + p * k_);
        __builtin_prefetch(idx_.data() + p * k_);
    }

    // Offers (index, d) to heap p; true when inserted (flagged new). Full:
    // refused when d >= the root's distance (never for a NaN on either
    // side), then refused when the id is present; otherwise the root is
    // replaced and sifted down. Not full: appended and sifted up. All
    // comparisons are strict, so equal distances never pass each other.
    bool push(std::size_t p, std::uint32_t index, float d) {
        float* D = dist_.data() + p * k_;
        std::uint32_t* I = idx_.data() + p * k_;
        std::uint8_t* F = fresh_.data() + p * k_;
        const std::size_t sz = size_[p];
        if (sz >= 1) {
            if (sz == k_ && d >= D[0]) return false;
            for (std::size_t i = 0; i < sz; ++i)
                if (I[i] == index) return false;
        }
        if (sz == k_) {
            // The new entry travels down from the root: at slot pos, the
            // larger child (left first, right only when strictly larger than
            // the best so far) moves up while it is strictly larger.
            std::size_t pos = 0;
            for (;;) {
                const std::size_t l = 2 * pos + 1, r = l + 1;
                std::size_t m = pos;
                float best = d;
                if (l < sz && D[l] > best) m = l, best = D[l];
                if (r < sz && D[r] > best) m = r;
                if (m == pos) break;
                D[pos] = D[m], I[pos] = I[m], F[pos] = F[m];
                pos = m;
            }
            D[pos] = d, I[pos] = index, F[pos] = 1;
        } else {
            std::size_t c = sz;
            while (c != 0) {
                const std::size_t parent = (c - 1) / 2;
                if (!(d > D[parent])) break;
                D[c] = D[parent], I[c] = I[parent], F[c] = F[parent];
                c = parent;
            }
            D[c] = d, I[c] = index, F[c] = 1;
            size_[p] = static_cast<std::uint32_t>(sz + 1);
        }
        return true;
    }

private:
    std::size_t k_;
    Vec<float> dist_;
    Vec<std::uint32_t> idx_;
    Vec<std::uint8_t> fresh_;
    Vec<std::uint32_t> size_;
};

// A proposal of a local join: offer (neighbour, dist) to target's heap.
struct NeighbourUpdate {
    std::uint32_t target;
    float dist;
    std::uint32_t neighbour;
};

// Id lists of all points in one block: list p is ids[off[p] .. off[p + 1]).
struct IdLists {
    Vec<std::size_t> off;
    Vec<std::uint32_t> ids;
};

// The reverse candidate lists of one iteration: for every entry of every
// heap i (positions in storage order), i joins the list of the entry's id,
// in the new lists when the entry was new and in the old ones otherwise.
// Each list is later sorted and stripped of repeats, so only its set counts.
void reverse_lists(const NeighbourHeaps& h, const Vec<std::uint8_t>& was_new, std::size_t n,
                   IdLists& fresh, IdLists& old) {
    const std::size_t k = h.k();
    fresh.off.assign(n + 1, 0);
    old.off.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t* ids = h.ids(i);
        const std::uint8_t* nw = was_new.data() + i * k;
        for (std::size_t e = 0, sz = h.size(i); e < sz; ++e) ++(nw[e] ? fresh : old).off[ids[e] + 1];
    }
    for (std::size_t p = 0; p < n; ++p) {
        fresh.off[p + 1] += fresh.off[p];
        old.off[p + 1] += old.off[p];
    }
    fresh.ids.resize(fresh.off[n]);
    old.ids.resize(old.off[n]);
    Vec<std::size_t> fc(fresh.off.begin(), fresh.off.end() - 1);
    Vec<std::size_t> oc(old.off.begin(), old.off.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t* ids = h.ids(i);
        const std::uint8_t* nw = was_new.data() + i * k;
        for (std::size_t e = 0, sz = h.size(i); e < sz; ++e) {
            if (nw[e])
                fresh.ids[fc[ids[e]]++] = static_cast<std::uint32_t>(i);
            else
                old.ids[oc[ids[e]]++] = static_cast<std::uint32_t>(i);
        }
    }
}

void sort_unique(Vec<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Per-thread buffers of the local joins.
struct JoinScratch {
    Vec<std::uint32_t> fresh;  // N: the new candidates, sorted, unique
    Vec<std::uint32_t> all;    // A: every candidate, sorted, unique
    Vec<std::uint32_t> order;  // the packed rows' ids: A's tail, descending
    Vec<float> packed;         // those rows, packed for the distance kernel
    Vec<float> dists;          // per query, its distances to the packed rows
    Vec<std::uint32_t> queries;      // the new candidates with partners
    Vec<std::size_t> counts;         // their partners: packed rows 0 .. count - 1
    Vec<const float*> rows;          // their rows
    Vec<float> root;           // per packed row: its heap's root distance
    Vec<std::uint8_t> open;    // per packed row: its heap was not full
};

// Points per join task, and points per block: the updates of one block are
// applied before the next block joins, so they never all exist at once.
constexpr std::size_t kChunkPoints = 8;
constexpr std::size_t kBlockPoints = 4096;

class Builder {
public:
    Builder(const float* data, std::size_t n, std::size_t d, std::size_t k, std::uint64_t seed)
        : data_(data), n_(n), d_(d), k_(k), seed_(seed), heaps_(n, k),
          buckets_(std::max<std::size_t>(1, std::min(n, 8 * pool_threads()))),
          // floor(buckets * 2^32 / n): target * scale / 2^32 < buckets for
          // every target below n.
          bucket_scale_((static_cast<std::uint64_t>(buckets_) << 32) / n) {}

    // Each point's random start: up to 10 k draws from its own stream
    // (kPointStream), its own id skipped, stopping at k
    // entries; draws of an id already held are spent too. A heap that is not
    // full takes every id it does not hold, so the entries are the first k
    // distinct ids drawn: they are drawn first, their distances measured
    // together (eight rows in flight instead of one miss at a time), then
    // pushed in draw order.
    void init() {
        const FixedModulus below(n_);
        parallel_blocks(n_, 64, [&](std::size_t a0, std::size_t a1) {
            Vec<std::uint32_t> ids;
            Vec<float> dists;
            for (std::size_t a = a0; a < a1; ++a) {
                XorShift64 rng = kPointStream.stream(seed_, a);
                ids.clear();
                for (std::size_t draw = 0; draw < 10 * k_ && ids.size() < k_; ++draw) {
                    const std::size_t t = static_cast<std::size_t>(below(rng.next_u64()));
                    if (t == a || std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(t)) != ids.end())
                        continue;
                    ids.push_back(static_cast<std::uint32_t>(t));
                }
                dists.resize(ids.size());
                squared_distances(data_ + a * d_, data_, ids.data(), ids.size(), d_, dists.data());
                for (std::size_t e = 0; e < ids.size(); ++e) {
                    const bool pushed = heaps_.push(a, ids[e], dists[e]);
                    LODVEN_ENSURE(pushed, "nn_descent: a first draw was refused by a heap that is not full");
                }
            }
        });
    }

    // One iteration; returns the number of entries inserted.
    std::uint64_t iterate() {
        candidate_lists();
        std::uint64_t inserted = 0;
        for (std::size_t b0 = 0; b0 < n_; b0 += kBlockPoints) {
            const std::size_t b1 = std::min(n_, b0 + kBlockPoints);
            const std::size_t chunks = (b1 - b0 + kChunkPoints - 1) / kChunkPoints;
            if (out_.size() < chunks * buckets_) out_.resize(chunks * buckets_);
            parallel_each(chunks, [&](std::size_t c) {
                Vec<NeighbourUpdate>* out = out_.data() + c * buckets_;
                for (std::size_t b = 0; b < buckets_; ++b) out[b].clear();
                JoinScratch& s = scratch_.local();
                const std::size_t p1 = std::min(b1, b0 + (c + 1) * kChunkPoints);
                for (std::size_t a = b0 + c * kChunkPoints; a < p1; ++a) local_join(a, s, out);
            });
            inserted += apply(chunks);
        }
        return inserted;
    }

    KnnGraph output() {
        KnnGraph g;
        g.n = n_;
        g.k = k_;
        g.indices = make_vec<std::uint32_t>(checked_mul(n_, k_), kNoNeighbour);
        g.distances = make_vec<float>(checked_mul(n_, k_), std::numeric_limits<float>::infinity());
        parallel_blocks(n_, 256, [&](std::size_t i0, std::size_t i1) {
            struct Entry {
                float dist;
                std::uint32_t index;
            };
            Vec<Entry> row;
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t sz = heaps_.size(i);
                row.resize(sz);
                bool nan = false;
                for (std::size_t e = 0; e < sz; ++e) {
                    row[e] = {heaps_.dist(i)[e], heaps_.ids(i)[e]};
                    nan = nan || std::isnan(row[e].dist);
                }
                if (sz >= 2) {
                    if (nan)
                        fail(fmt::format("cannot order the neighbours of point {}: a distance is NaN", i));
                    merge_sort(std::span<Entry>(row),
                               [](const Entry& x, const Entry& y) { return x.dist < y.dist; });
                }
                for (std::size_t e = 0; e < sz; ++e) {
                    g.indices[i * k_ + e] = row[e].index;
                    g.distances[i * k_ + e] = row[e].dist;
                }
            }
        });
        return g;
    }

private:
    // The candidates of this iteration: every heap entry is taken (no
    // sampling), its new flag moved to `was_new_` and cleared; forward lists
    // are the heap entries themselves, reverse lists are built here. Also
    // records which heaps were not full, for the join's proposal test.
    void candidate_lists() {
        was_new_.resize(checked_mul(n_, k_));
        fwd_.resize(checked_mul(n_, k_));
        fwd_size_.resize(n_);
        open_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            std::uint8_t* f = heaps_.fresh(i);
            std::copy(f, f + k_, was_new_.data() + i * k_);
            std::fill(f, f + k_, std::uint8_t{0});
            std::copy(heaps_.ids(i), heaps_.ids(i) + k_, fwd_.data() + i * k_);
            fwd_size_[i] = static_cast<std::uint32_t>(heaps_.size(i));
            open_[i] = !heaps_.full(i);
        }
        reverse_lists(heaps_, was_new_, n_, rev_new_, rev_old_);
    }

    // Targets split into buckets_ runs of ids (any split keeps every
    // heap's updates in order; a multiply and shift instead of a division
    // per update).
    std::size_t bucket_of(std::uint32_t target) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(target) * bucket_scale_) >> 32);
    }

    void emit(Vec<NeighbourUpdate>* out, std::uint32_t target, float s, std::uint32_t other) const {
        out[bucket_of(target)].push_back({target, s, other});
    }

    // Compares every new candidate o with every candidate t above it
    // (new-new pairs once, new-old pairs only when o < t, old-old never) and
    // proposes each pair to both heaps where it would improve them.
    void local_join(std::size_t a, JoinScratch& s, Vec<NeighbourUpdate>* out) {
        const std::uint32_t self = static_cast<std::uint32_t>(a);
        const std::size_t k = k_;
        // The forward lists as they stood when the iteration began (the
        // heaps of earlier blocks have changed since).
        const std::uint32_t* fwd = fwd_.data() + a * k;
        const std::uint8_t* nw = was_new_.data() + a * k;
        const std::size_t fsz = fwd_size_[a];

        s.fresh.clear();
        for (std::size_t e = 0; e < fsz; ++e)
            if (nw[e]) s.fresh.push_back(fwd[e]);
        s.fresh.insert(s.fresh.end(), rev_new_.ids.begin() + rev_new_.off[a],
                       rev_new_.ids.begin() + rev_new_.off[a + 1]);
        if (s.fresh.empty()) return;
        sort_unique(s.fresh);

        s.all.assign(s.fresh.begin(), s.fresh.end());
        for (std::size_t e = 0; e < fsz; ++e)
            if (!nw[e]) s.all.push_back(fwd[e]);
        s.all.insert(s.all.end(), rev_old_.ids.begin() + rev_old_.off[a],
                     rev_old_.ids.begin() + rev_old_.off[a + 1]);
        sort_unique(s.all);

        // Only candidates above the smallest new one are ever paired: pack
        // those rows once for all new candidates, largest id first, so the
        // partners of every o (the candidates above it) are a prefix of the
        // packed rows and only the last group of eight has idle lanes.
        const std::uint32_t* A = s.all.data();
        const std::size_t na = s.all.size();
        const std::size_t p0 =
            static_cast<std::size_t>(std::upper_bound(A, A + na, s.fresh.front()) - A);
        if (p0 == na) return;
        const std::size_t m = na - p0;
        s.order.assign(s.all.rbegin(), s.all.rbegin() + static_cast<std::ptrdiff_t>(m));
        s.packed.resize(packed_rows_size(m, d_));
        pack_rows(data_, s.order.data(), m, d_, s.packed.data());
        // Whether the join proposes (s, other) to heap x. The documented
        // test reads the heaps as they stood when the iteration began: x
        // not full then, or s below its root then. Here the root is read
        // after the updates of earlier blocks were applied; it can only have
        // dropped since (a full heap stays full), and an update the newer
        // root turns away would be refused anyway when applied, whose
        // distance test comes first and only grows stricter. A NaN s is
        // proposed exactly when x was not full at the start, as documented.
        // The partners' side of the test is read once per join.
        s.root.resize(m);
        s.open.resize(m);
        for (std::size_t r = 0; r < m; ++r) {
            s.open[r] = open_[s.order[r]];
            s.root[r] = heaps_.root(s.order[r]);
        }

        // Every new candidate o with a partner above it, and how many
        // packed rows it meets (non-increasing as o ascends); their
        // distances are computed together, then the proposals are made in
        // the documented order.
        s.queries.clear();
        s.counts.clear();
        s.rows.clear();
        std::size_t pos = p0;  // first candidate above o
        for (const std::uint32_t o : s.fresh) {
            while (pos < na && A[pos] <= o) ++pos;
            if (pos == na) break;
            if (o == self) continue;
            s.queries.push_back(o);
            s.counts.push_back(na - pos);
            s.rows.push_back(data_ + static_cast<std::size_t>(o) * d_);
        }
        const std::size_t nq = s.queries.size();
        const std::size_t width = 8 * ((m + 7) / 8);
        s.dists.resize(checked_mul(nq, width));
        squared_distances_packed_batch(s.rows.data(), s.counts.data(), nq, s.packed.data(), d_,
                                       s.dists.data(), width);
        for (std::size_t qi = 0; qi < nq; ++qi) {
            const std::uint32_t o = s.queries[qi];
            const float* dist = s.dists.data() + qi * width;
            const bool o_open = open_[o] != 0;
            const float o_root = o_open ? 0.0f : heaps_.root(o);
            for (std::size_t r = s.counts[qi]; r-- > 0;) {  // t ascending
                const std::uint32_t t = s.order[r];
                if (t == self) continue;
                const float sd = dist[r];
                if (o_open || sd < o_root) emit(out, o, sd, t);
                if (s.open[r] || sd < s.root[r]) emit(out, t, sd, o);
            }
        }
    }

    // Applies the block's updates: each bucket of targets on its own task,
    // its updates in chunk order and, within a chunk, in emission order, which
    // is the sequential order restricted to those heaps.
    std::uint64_t apply(std::size_t chunks) {
        Vec<std::uint64_t> counts = make_vec<std::uint64_t>(buckets_);
        parallel_each(buckets_, [&](std::size_t b) {
            std::uint64_t c = 0;
            // The targets' heaps are scattered: the heap of the update
            // kAhead places later is requested before this one is pushed.
            constexpr std::size_t kAhead = 12;
            std::size_t ach = 0, aj = 0;  // the update kAhead ahead
            auto advance = [&] {
                while (ach < chunks && aj >= out_[ach * buckets_ + b].size()) ++ach, aj = 0;
                if (ach < chunks) heaps_.prefetch(out_[ach * buckets_ + b][aj++].target);
            };
            for (std::size_t i = 0; i < kAhead; ++i) advance();
            for (std::size_t ch = 0; ch < chunks; ++ch)
                for (const NeighbourUpdate& u : out_[ch * buckets_ + b]) {
                    advance();
                    c += heaps_.push(u.target, u.neighbour, u.dist) ? 1 : 0;
                }
            counts[b] = c;
        });
        std::uint64_t total = 0;
        for (const std::uint64_t c : counts) total += c;
        return total;
    }

    const float* data_;
    std::size_t n_, d_, k_;
    std::uint64_t seed_;
    NeighbourHeaps heaps_;
    std::size_t buckets_;
    std::uint64_t bucket_scale_;
    // Snapshot of the iteration's start: forward lists, their new flags,
    // which heaps were not full.
    Vec<std::uint32_t> fwd_;
    Vec<std::uint32_t> fwd_size_;
    Vec<std::uint8_t> was_new_;
    Vec<std::uint8_t> open_;
    IdLists rev_new_, rev_old_;
    Vec<Vec<NeighbourUpdate>> out_;
    tbb::enumerable_thread_specific<JoinScratch, MiAllocator<JoinScratch>> scratch_;
};

}  // namespace

void check_point_count(std::size_t n) {
    if (n > kMaxPoints)
        value_error(fmt::format("data has {} points; at most {} are supported (32-bit point ids)", n,
                                kMaxPoints));
}

std::uint64_t saturating_count(float x) {
    if (!(x > 0.0f)) return 0;  // negative, zero or NaN
    if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

KnnGraph build_knn_graph(const float* data, std::size_t n, std::size_t d, std::size_t k,
                         float delta, std::uint64_t max_iters, std::uint64_t seed) {
    LODVEN_ENSURE(n >= 2 && k < n, fmt::format("build_knn_graph needs n >= 2 and k < n (n = {}, k = {})", n, k));
    LODVEN_ENSURE(n <= kMaxPoints, "build_knn_graph: point ids must fit 32 bits");
    ensure_pool();
    Builder b(data, n, d, k, seed);
    b.init();
    const std::uint64_t threshold =
        saturating_count((delta * static_cast<float>(n)) * static_cast<float>(k));
    for (std::uint64_t it = 0; it < max_iters;) {
        const std::uint64_t inserted = b.iterate();
        ++it;
        if (inserted <= threshold) break;
    }
    return b.output();
}

}  // namespace lodven
