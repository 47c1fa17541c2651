#include "prefixspan.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "itemsets.hpp"

namespace lodven {
namespace {

constexpr std::uint64_t kNoStamp = ~std::uint64_t{0};
constexpr std::uint32_t kNoCandidate = ~std::uint32_t{0};

// One suffix of a projected database: sequence `seq` from position `pos`.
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
    Miner(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices) {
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
    }

    std::size_t n_sequences() const { return n_seq_; }
    std::uint64_t length(std::uint64_t s) const { return seq_off_[s + 1] - seq_off_[s]; }
    std::uint32_t original_id(std::uint32_t x) const { return ids_.empty() ? x : ids_[x]; }

    // The frequent extensions of a prefix whose projection is `db`, with
    // their own projections, into `lv`.
    void expand(std::span<const Entry> db, std::uint64_t min_count, Level& lv) {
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
        // Highest count first; equal counts keep their first-occurrence order.
        if (lv.cands.size() <= 20)
            insertion_sort(lv.cands.data(), lv.cands.size(),
                           [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
        else
            merge_sort(std::span<Candidate>(lv.cands),
                       [](const Candidate& a, const Candidate& b) { return a.count > b.count; });

        // Project: a candidate's suffixes start after its first occurrence
        // in each suffix; a count bounds its projection's size.
        const std::size_t nc = lv.cands.size();
        lv.begin.resize(nc);
        lv.end.resize(nc);
        std::uint64_t room = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            cand_of_[lv.cands[c].item] = static_cast<std::uint32_t>(c);
            lv.begin[c] = lv.end[c] = room;
            room += lv.cands[c].count;
        }
        lv.entries.resize(room);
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

private:
    std::size_t n_seq_ = 0;
    Vec<std::uint64_t> seq_off_;
    Vec<std::uint32_t> items_;
    Vec<std::uint32_t> ids_;  // compact id -> item id, empty when ids are used directly
    Vec<std::uint64_t> counts_, stamps_;
    Vec<std::uint32_t> cand_of_;
    Vec<std::uint32_t> seen_;
};

}  // namespace

SequentialPatterns prefixspan_mine(std::span<const std::uint64_t> indptr,
                                   std::span<const std::uint32_t> indices, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len) {
    SequentialPatterns out;
    out.offsets.push_back(0);
    if (max_len && *max_len == 0) return out;
    Miner m(indptr, indices);

    Vec<Entry> initial;
    for (std::uint64_t s = 0; s < m.n_sequences(); ++s)
        if (m.length(s) != 0) initial.push_back(Entry{s, 0});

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
