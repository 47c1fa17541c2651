#include "prefixspan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "itemsets.hpp"

namespace lodven {
namespace {

constexpr std::uint64_t kNoStamp = ~std::uint64_t{0};
constexpr std::uint32_t kNoCandidate = ~std::uint32_t{0};

// kSpread[b] holds 1 in byte i when bit i of b is set.
constexpr auto kSpread = [] {
    std::array<std::uint64_t, 256> t{};
    for (std::size_t b = 0; b < 256; ++b)
        for (std::size_t i = 0; i < 8; ++i)
            if ((b >> i) & 1) t[b] |= std::uint64_t{1} << (8 * i);
    return t;
}();

// One suffix of a projected database: sequence `seq` from position `pos`
// (on the mask path of Miner, absolute positions: see expand_masks).
struct Entry {
    std::uint64_t seq;
    std::uint64_t pos;
};

struct Candidate {
    std::uint32_t item;  // compact id
    std::uint64_t count;
};

// One level of the walk: the frequent extensions of its prefix and, for
// each, its projected database (entries[begin[c] .. end[c])). The projections
// of all extensions come out of one scan, instead of one scan per extension.
struct Level {
    Vec<Candidate> cands;
    Vec<Entry> entries;
    Vec<std::uint64_t> begin, end;
    std::size_t next = 0;
};
static_assert(std::is_nothrow_move_constructible_v<Level>);

// The sequences, copied and with compact item ids, and the scratch of the
// counting scans (one entry per compact id, shared by every level).
class Miner {
public:
    Miner(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices, std::uint64_t min_count) {
        const std::size_t n_seq = indptr.size() < 2 ? 0 : indptr.size() - 1;
        seq_off_ = make_vec<std::uint64_t>(checked_add(n_seq, 1));
        // The offsets are read once each: another thread may change the
        // caller's arrays while the interpreter lock is released.
        std::uint64_t total = 0;
        Vec<std::uint64_t> bounds = make_vec<std::uint64_t>(n_seq ? n_seq + 1 : 0);
        for (std::size_t s = 0; s < bounds.size(); ++s) bounds[s] = load_once(indptr.data() + s);
        for (std::size_t s = 0; s < n_seq; ++s) {
            const std::uint64_t b = bounds[s], e = bounds[s + 1];
            if (e < b) fail(fmt::format("indptr: sequence {} ends at {} before its start {}", s, e, b));
            if (e > indices.size()) fail_index(e - 1, indices.size());
            total += e - b;
            seq_off_[s + 1] = total;
        }
        items_ = make_vec<std::uint32_t>(total);
        std::uint32_t max_id = 0;
        for (std::size_t s = 0; s < n_seq; ++s) {
            std::uint32_t* out = items_.data() + seq_off_[s];
            for (std::uint64_t k = bounds[s]; k < bounds[s + 1]; ++k) {
                const std::uint32_t x = load_once(indices.data() + k);
                *out++ = x;
                max_id = std::max(max_id, x);
            }
        }
        n_seq_ = n_seq;

        // Scratch is sized by the ids in use: directly by id when the ids
        // are dense enough, otherwise by rank among the distinct ids (which
        // keeps every count and every order, so the output is the same).
        std::size_t n_ids = static_cast<std::size_t>(max_id) + 1;
        if (total != 0 && n_ids > 4 * total + 1024) {
            ids_ = items_;
            std::sort(ids_.begin(), ids_.end());
            ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
            for (std::uint32_t& x : items_)
                x = static_cast<std::uint32_t>(std::lower_bound(ids_.begin(), ids_.end(), x) - ids_.begin());
            n_ids = ids_.size();
        }
        counts_ = make_vec<std::uint64_t>(n_ids);
        stamps_ = make_vec<std::uint64_t>(n_ids, kNoStamp);
        cand_of_ = make_vec<std::uint32_t>(n_ids, kNoCandidate);
        keep_frequent(min_count);
    }

    std::size_t n_sequences() const { return n_seq_; }
    std::uint64_t length(std::uint64_t s) const { return seq_off_[s + 1] - seq_off_[s]; }
    std::uint32_t original_id(std::uint32_t x) const {
        if (!bit_id_.empty()) x = bit_id_[x];
        return ids_.empty() ? x : ids_[x];
    }

    // Every non-empty sequence from its start, in order.
    Vec<Entry> initial_database() const {
        Vec<Entry> db;
        for (std::uint64_t s = 0; s < n_seq_; ++s)
            if (length(s) != 0) db.push_back(masks_.empty() ? Entry{s, 0} : Entry{seq_off_[s + 1], seq_off_[s]});
        return db;
    }

    // The frequent extensions of a prefix whose projection is `db`, with
    // their own projections, into `lv`.
    void expand(std::span<const Entry> db, std::uint64_t min_count, Level& lv) {
        if (bit_id_.empty()) expand_scan(db, min_count, lv);
        else expand_masks(db, min_count, lv);
    }

    // expand() over the items themselves: a stamp per item marks the
    // sequence that counted it last.
    void expand_scan(std::span<const Entry> db, std::uint64_t min_count, Level& lv) {
        lv.cands.clear();
        lv.next = 0;
        // Count: each item once per sequence, in order of first occurrence.
        seen_.clear();
        for (const Entry& e : db) {
            const std::uint32_t* seq = items_.data() + seq_off_[e.seq];
            for (std::uint64_t j = e.pos, n = length(e.seq); j < n; ++j) {
                const std::uint32_t x = seq[j];
                if (stamps_[x] == e.seq) continue;
                stamps_[x] = e.seq;
                if (counts_[x] == 0) seen_.push_back(x);
                ++counts_[x];
            }
        }
        for (const std::uint32_t x : seen_) {
            if (counts_[x] >= min_count) lv.cands.push_back(Candidate{x, counts_[x]});
            counts_[x] = 0;
            stamps_[x] = kNoStamp;
        }
        if (lv.cands.empty()) return;
        const std::size_t nc = order_and_place(lv);
        for (std::size_t c = 0; c < nc; ++c) cand_of_[lv.cands[c].item] = static_cast<std::uint32_t>(c);
        for (const Entry& e : db) {
            const std::uint32_t* seq = items_.data() + seq_off_[e.seq];
            for (std::uint64_t j = e.pos, n = length(e.seq); j < n; ++j) {
                const std::uint32_t x = seq[j];
                const std::uint32_t c = cand_of_[x];
                if (c == kNoCandidate || stamps_[x] == e.seq) continue;
                stamps_[x] = e.seq;
                if (j + 1 < n) lv.entries[lv.end[c]++] = Entry{e.seq, j + 1};
            }
        }
        for (const Candidate& c : lv.cands) {
            cand_of_[c.item] = kNoCandidate;
            stamps_[c.item] = kNoStamp;
        }
    }

    // expand() over suffix masks (at most 64 frequent items): bit x of
    // masks_[p] says that item x occurs at position p or after it in its
    // sequence, so a suffix is counted by its mask instead of a scan, and a
    // projection scan stops once it has met every candidate the suffix
    // holds. Same counts, same first-occurrence order, same projections.
    // Entries hold absolute positions here: seq = the end of the sequence in
    // bits_, pos = the suffix's first position (no offset lookup per entry).
    void expand_masks(std::span<const Entry> db, std::uint64_t min_count, Level& lv) {
        lv.cands.clear();
        lv.next = 0;
        // Counts in bytes, eight to a word (a table spreads a mask byte over
        // a word), folded into cnt before any byte can overflow: no branch
        // per item.
        std::uint64_t cnt[64] = {};
        std::uint64_t acc[8] = {};
        const std::size_t words = (bit_id_.size() + 7) / 8;
        std::size_t pending = 0;
        auto fold = [&] {
            for (std::size_t w = 0; w < words; ++w) {
                for (std::size_t b = 0; b < 8; ++b) cnt[8 * w + b] += (acc[w] >> (8 * b)) & 0xFF;
                acc[w] = 0;
            }
            pending = 0;
        };
        std::uint64_t seen = 0;
        seen_.clear();
        // The suffixes of a projection lie far apart in the sequences: their
        // masks (and below, their items) are fetched a few entries ahead.
        constexpr std::size_t kAhead = 8;
        for (std::size_t k = 0; k < db.size(); ++k) {
            const Entry& e = db[k];
            if (k + kAhead < db.size()) __builtin_prefetch(masks_.data() + db[k + kAhead].pos);
            const std::uint64_t m = masks_[e.pos];
            if (std::uint64_t fresh = m & ~seen) {  // items met for the first time, in position order
                seen |= fresh;
                for (const std::uint8_t* x = bits_.data() + e.pos; fresh != 0; ++x)
                    if ((fresh >> *x) & 1) {
                        seen_.push_back(*x);
                        fresh &= ~(std::uint64_t{1} << *x);
                    }
            }
            for (std::size_t w = 0; w < words; ++w) acc[w] += kSpread[(m >> (8 * w)) & 0xFF];
            if (++pending == 255) fold();
        }
        fold();
        for (const std::uint32_t x : seen_)
            if (cnt[x] >= min_count) lv.cands.push_back(Candidate{x, cnt[x]});
        if (lv.cands.empty()) return;
        const std::size_t nc = order_and_place(lv);
        std::uint8_t cand_of[64];
        std::uint64_t wanted = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            cand_of[lv.cands[c].item] = static_cast<std::uint8_t>(c);
            wanted |= std::uint64_t{1} << lv.cands[c].item;
        }
        const std::uint8_t* bits = bits_.data();
        for (std::size_t k = 0; k < db.size(); ++k) {
            const Entry& e = db[k];
            if (k + kAhead < db.size()) {
                __builtin_prefetch(masks_.data() + db[k + kAhead].pos);
                __builtin_prefetch(bits + db[k + kAhead].pos);
            }
            std::uint64_t todo = masks_[e.pos] & wanted;
            for (std::uint64_t j = e.pos; todo != 0; ++j) {
                const std::uint8_t x = bits[j];
                if (!((todo >> x) & 1)) continue;
                todo &= ~(std::uint64_t{1} << x);
                if (j + 1 < e.seq) lv.entries[lv.end[cand_of[x]]++] = Entry{e.seq, j + 1};
            }
        }
    }

private:
    // Sorts the level's candidates (highest count first, equal counts in
    // first-occurrence order) and gives each its slice of lv.entries (a
    // count bounds its projection's size); returns their number.
    static std::size_t order_and_place(Level& lv) {
        if (lv.cands.size() <= 20)
            insertion_sort(lv.cands.data(), lv.cands.size(),
                           [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
        else
            merge_sort(std::span<Candidate>(lv.cands),
                       [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
        const std::size_t nc = lv.cands.size();
        lv.begin.resize(nc);
        lv.end.resize(nc);
        std::uint64_t room = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            lv.begin[c] = lv.end[c] = room;
            room += lv.cands[c].count;
        }
        lv.entries.resize(room);
        return nc;
    }

    // An item held by fewer than min_count sequences is in no pattern, and
    // no count or first-occurrence order of another item depends on it: the
    // sequences keep only the frequent items (a quarter fewer positions on
    // Zipf-like data). With at most 64 of them, they become bit numbers
    // with suffix masks (expand_masks).
    void keep_frequent(std::uint64_t min_count) {
        seen_.clear();
        for (std::size_t s = 0; s < n_seq_; ++s)
            for (std::uint64_t k = seq_off_[s]; k < seq_off_[s + 1]; ++k) {
                const std::uint32_t x = items_[k];
                if (stamps_[x] == s) continue;
                stamps_[x] = s;
                if (counts_[x]++ == 0) seen_.push_back(x);
            }
        std::size_t n_frequent = 0;
        for (const std::uint32_t x : seen_) {
            stamps_[x] = kNoStamp;
            if (counts_[x] >= min_count) {
                cand_of_[x] = static_cast<std::uint32_t>(n_frequent++);  // its bit, if there are few
                bit_id_.push_back(x);
            } else {
                cand_of_[x] = kNoCandidate;
            }
            counts_[x] = 0;
        }
        std::size_t out = 0;
        for (std::size_t s = 0; s < n_seq_; ++s) {
            const std::uint64_t b = seq_off_[s], e = seq_off_[s + 1];
            seq_off_[s] = out;
            for (std::uint64_t k = b; k < e; ++k)
                if (cand_of_[items_[k]] != kNoCandidate) items_[out++] = items_[k];
        }
        seq_off_[n_seq_] = out;
        if (n_frequent <= 64 && out != 0) {
            bits_ = make_vec<std::uint8_t>(out);
            masks_ = make_vec<std::uint64_t>(out);
            for (std::size_t s = 0; s < n_seq_; ++s) {
                std::uint64_t m = 0;
                for (std::uint64_t k = seq_off_[s + 1]; k-- > seq_off_[s];) {
                    bits_[k] = static_cast<std::uint8_t>(cand_of_[items_[k]]);
                    m |= std::uint64_t{1} << bits_[k];
                    masks_[k] = m;
                }
            }
            items_ = Vec<std::uint32_t>();
        } else {
            bit_id_ = Vec<std::uint32_t>();
        }
        for (const std::uint32_t x : seen_) cand_of_[x] = kNoCandidate;
    }

    std::size_t n_seq_ = 0;
    Vec<std::uint64_t> seq_off_;
    Vec<std::uint32_t> items_;
    Vec<std::uint32_t> ids_;  // compact id -> item id, empty when ids are used directly
    Vec<std::uint64_t> counts_, stamps_;
    Vec<std::uint32_t> cand_of_;
    Vec<std::uint32_t> seen_;
    Vec<std::uint32_t> bit_id_;   // bit -> item (compact id) on the mask path, else empty
    Vec<std::uint8_t> bits_;      // mask path: the items of every sequence as bit numbers
    Vec<std::uint64_t> masks_;    // mask path: suffix masks, one per position
};

}  // namespace

SequentialPatterns prefixspan_mine(std::span<const std::uint64_t> indptr,
                                   std::span<const std::uint32_t> indices, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len) {
    SequentialPatterns out;
    out.offsets.push_back(0);
    if (max_len && *max_len == 0) return out;
    Miner m(indptr, indices, min_count);

    Vec<Entry> initial = m.initial_database();

    // The walk keeps its levels on an explicit stack (a pattern can be as
    // long as the longest sequence); levels[d] serves prefixes of d items
    // and keeps its buffers for the next prefix of that length.
    Vec<Level> levels(1);
    Vec<std::uint32_t> prefix;
    m.expand(initial, min_count, levels[0]);
    initial = Vec<Entry>();
    std::size_t depth = 0;
    for (;;) {
        Level& lv = levels[depth];
        if (lv.next == lv.cands.size()) {
            if (depth == 0) break;
            --depth;
            prefix.pop_back();
            continue;
        }
        const std::size_t c = lv.next++;
        prefix.push_back(lv.cands[c].item);
        out.supports.push_back(lv.cands[c].count);
        for (const std::uint32_t x : prefix) out.items.push_back(m.original_id(x));
        out.offsets.push_back(out.items.size());

        const std::span<const Entry> child(lv.entries.data() + lv.begin[c], lv.end[c] - lv.begin[c]);
        if (!child.empty() && (!max_len || prefix.size() < *max_len)) {
            if (levels.size() == depth + 1) levels.emplace_back();
            Level& next = levels[depth + 1];  // `lv` may have moved; `child` points into its buffer, which did not
            m.expand(child, min_count, next);
            if (!next.cands.empty()) {
                ++depth;
                continue;
            }
        }
        prefix.pop_back();
    }
    return out;
}

}  // namespace lodven
