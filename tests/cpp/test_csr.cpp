// The checked CSR view (its row accessor, policies and failure texts), the
// ragged-list reader, the CSR transpose (worked cases, a brute-force twin, and malformed inputs) and
// the transaction reader every itemset miner starts with (counts, ranked rows
// of dense and CSR input, against brute force).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "csr.hpp"
#include "pool.hpp"
#include "ragged.hpp"
#include "transactions.hpp"

namespace {

using namespace lodven;
using I32s = std::vector<std::int32_t>;
using I64s = std::vector<std::int64_t>;
using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;

template <class F>
std::string failure_text(F&& f) {
    try {
        f();
    } catch (const InternalFailure& e) {
        return e.text();
    }
    return "no failure";
}

// ---------------------------------------------------------------------------
// The view.
// ---------------------------------------------------------------------------

TEST(CsrView, RowsArePositionsOfTheEntryArrays) {
    const I64s ip{0, 2, 2, 5};
    const I32s ix{3, 1, 0, 4, -2};
    const std::vector<float> dt{1, 2, 3, 4, 5};
    const InteractionView v{ip, ix, dt};
    EXPECT_EQ(v.n_rows(), 3u);
    const CsrRow r = v.row(2);
    EXPECT_EQ(r.begin, 2u);
    EXPECT_EQ(r.end, 5u);
    EXPECT_TRUE(v.row(1).empty());
    EXPECT_EQ(std::vector<std::int32_t>(v.ids(r).begin(), v.ids(r).end()), (I32s{0, 4, -2}));
    EXPECT_EQ(v.id(4), ~std::uint64_t{1});  // -2 sign-extended: fails any test against a count
    EXPECT_EQ(csr_id(-1), ~std::uint64_t{0});
    EXPECT_EQ(InteractionView{}.n_rows(), 0u);
}

TEST(CsrView, InteractionRowsFailInSliceOrder) {
    const I32s ix{0, 1, 2, 3};
    const std::vector<float> dt{1, 2, 3};  // one value short of the ids
    struct Case {
        I64s indptr;
        std::size_t row;
        const char* text;
    };
    const Case cases[] = {
        {{0, 4}, 1, "index out of bounds: the len is 2 but the index is 2"},
        {{3, 2}, 0, "slice index starts at 3 but ends at 2"},
        {{-1, 2}, 0, "slice index starts at 18446744073709551615 but ends at 2"},
        {{0, 9}, 0, "range end index 9 out of range for slice of length 4"},
        {{0, 4}, 0, "range end index 4 out of range for slice of length 3"},
        {{9, 2}, 0, "slice index starts at 9 but ends at 2"},
    };
    for (const Case& c : cases) {
        const InteractionView v{c.indptr, ix, dt};
        EXPECT_EQ(failure_text([&] { v.row(c.row); }), c.text) << c.text;
    }
    // The empty policy takes a reversed range as a row without entries, and
    // still fails a range past the arrays.
    const I64s rev{3, 2, 9};
    const InteractionView v{rev, ix, dt};
    EXPECT_TRUE(v.row<ReversedRow::empty>(0).empty());
    EXPECT_EQ(failure_text([&] { v.row<ReversedRow::empty>(1); }),
              "range end index 9 out of range for slice of length 4");
}

// Ragged lists: a row is its slice of the values; an index past the lists
// fails with the index text, offsets that decrease or pass the values with
// the caller's text (or the default one).
TEST(RaggedView, RowsAndTheirFailures) {
    const std::vector<std::size_t> off{0, 2, 2, 5};
    const U32s vals{7, 8, 9, 10, 11};
    const RaggedView<std::uint32_t> v{off, vals};
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(U32s(v.row(0).begin(), v.row(0).end()), (U32s{7, 8}));
    EXPECT_TRUE(v.row(1).empty());
    EXPECT_EQ(U32s(v.row(2).begin(), v.row(2).end()), (U32s{9, 10, 11}));
    EXPECT_EQ(RaggedView<std::uint32_t>{}.size(), 0u);

    struct Case {
        std::vector<std::size_t> offsets;
        std::size_t row;
        const char* text;
    };
    const Case cases[] = {
        {{0, 2, 5}, 2, "index out of bounds: the len is 2 but the index is 2"},
        {{}, 0, "index out of bounds: the len is 0 but the index is 0"},
        {{3, 2}, 0, "my lists: offsets out of range"},  // decreasing
        {{0, 6}, 0, "my lists: offsets out of range"},  // past the values
        {{6, 6}, 0, "my lists: offsets out of range"},
    };
    for (const Case& c : cases) {
        const RaggedView<std::uint32_t> bad{c.offsets, vals};
        EXPECT_EQ(failure_text([&] { bad.row(c.row, "my lists: offsets out of range"); }), c.text) << c.text;
    }
    const std::vector<std::size_t> rev{3, 2};
    EXPECT_EQ(failure_text([&] { RaggedView<std::uint32_t>{rev, vals}.row(0); }), "ragged list offsets out of order");
}

// A row named by the caller (an argument, a draw) may lie anywhere: the id
// itself, then the position after it, are tested against indptr before any
// offset is read; a view without values tests the ids' array alone.
TEST(CsrView, RowsOfCallerIdsCheckBothPositions) {
    const I64s ip{0, 1, 3};
    const I32s ix{7, 8, 9};
    const InteractionIds v{ip, ix};
    const CsrRow r = v.row_of_id(1);
    EXPECT_EQ(r.begin, 1u);
    EXPECT_EQ(r.end, 3u);
    const auto o = v.offsets_of_id(0);
    EXPECT_EQ(o.start, 0);
    EXPECT_EQ(o.end, 1);
    struct Case {
        std::uint64_t id;
        const char* text;
    };
    const Case cases[] = {
        {std::numeric_limits<std::uint64_t>::max(), "attempt to add with overflow"},
        {std::numeric_limits<std::uint64_t>::max() - 1,
         "index out of bounds: the len is 3 but the index is 18446744073709551614"},
        {3, "index out of bounds: the len is 3 but the index is 3"},
        {2, "index out of bounds: the len is 3 but the index is 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_text([&] { v.row_of_id(c.id); }), c.text) << c.id;
        EXPECT_EQ(failure_text([&] { v.offsets_of_id(c.id); }), c.text) << c.id;
    }
    // Offsets read by the caller keep the slice order of the checks.
    EXPECT_EQ(failure_text([&] { v.check_row(0, 2, 1); }), "slice index starts at 2 but ends at 1");
    EXPECT_EQ(failure_text([&] { v.check_row(0, 1, 4); }),
              "range end index 4 out of range for slice of length 3");
    EXPECT_EQ(failure_text([&] { v.offsets(2); }),
              "index out of bounds: the len is 3 but the index is 3");
}

TEST(CsrView, ExclusionRowsTestTheStartFirst) {
    const I32s ix{5, 6, 7};
    ExclusionCsr v;
    v.indices = ix;
    EXPECT_EQ(v.check_row(0, 1, 3).size(), 2u);
    EXPECT_EQ(failure_text([&] { v.check_row(0, 5, 2); }),
              "range start index 5 out of range for slice of length 3");
    EXPECT_EQ(failure_text([&] { v.check_row(0, 1, 4); }),
              "range end index 4 out of range for slice of length 3");
    EXPECT_EQ(failure_text([&] { v.check_row(0, 2, 1); }), "slice index starts at 2 but ends at 1");
}

TEST(CsrView, TransactionRowsNameTheRowAndItsSignedRange) {
    const I32s ix{0, 1, 0, 1};
    struct Case {
        I32s indptr;
        const char* text;
    };
    const Case cases[] = {
        {{0, 3, 2, 4}, "indptr: row 1 has the decreasing or negative range 3..2"},
        {{-1, 2}, "indptr: row 0 has the decreasing or negative range -1..2"},
        {{0, -1}, "indptr: row 0 has the decreasing or negative range 0..-1"},
        {{-2, -1}, "indptr: row 0 has the decreasing or negative range -2..-1"},
        {{0, 2, 5}, "indptr: row 1 ends at 5, past the 4 entries of indices"},
    };
    for (const Case& c : cases) {
        const TransactionRows v{c.indptr, ix};
        EXPECT_EQ(failure_text([&] {
                      for (std::size_t r = 0; r < v.n_rows(); ++r) v.row(r);
                  }),
                  c.text);
    }
}

// ---------------------------------------------------------------------------
// The reader.
// ---------------------------------------------------------------------------

using Rows = std::vector<std::vector<std::int32_t>>;

struct Csr {
    I32s indptr{0};
    I32s indices;
};

Csr csr_of(const Rows& rows) {
    Csr c;
    for (const auto& r : rows) {
        c.indices.insert(c.indices.end(), r.begin(), r.end());
        c.indptr.push_back(static_cast<std::int32_t>(c.indices.size()));
    }
    return c;
}

std::vector<std::uint8_t> dense_of(const Rows& rows, std::size_t n_cols) {
    std::vector<std::uint8_t> d(rows.size() * n_cols, 0);
    for (std::size_t t = 0; t < rows.size(); ++t)
        for (std::int32_t j : rows[t]) d[t * n_cols + static_cast<std::size_t>(j)] = 2;
    return d;
}

std::vector<U32s> all_rows(const RankedRows& rr) {
    std::vector<U32s> out;
    rr.for_each_row([&](std::size_t t, std::span<const std::uint32_t> ranks) {
        EXPECT_EQ(t, out.size());
        out.emplace_back(ranks.begin(), ranks.end());
    });
    return out;
}

TEST(TransactionReader, CsrCountsOverRowsOrTheWholeArray) {
    // Row 1 repeats id 1; ids -1 and 3 are outside 0..2; the last two entries
    // lie past the last row.
    Csr c = csr_of({{0, 1, -1}, {1, 1, 3}, {2}});
    c.indices.push_back(2);
    c.indices.push_back(2);
    TransactionReader in(CsrTransactions{TransactionRows{c.indptr, c.indices}, 3});
    EXPECT_FALSE(in.empty());
    EXPECT_EQ(in.n_rows(), 3u);
    const Vec<std::uint64_t> rows = in.count_items(CsrCount::Rows);
    EXPECT_EQ(U64s(rows.begin(), rows.end()), (U64s{1, 3, 1}));
    const Vec<std::uint64_t> all = in.count_items(CsrCount::WholeArray);
    EXPECT_EQ(U64s(all.begin(), all.end()), (U64s{1, 3, 3}));

    auto ranking = in.rank_items(1);  // item 1 (3), then 0 and 2 (1 each, by id)
    ASSERT_TRUE(ranking.has_value());
    EXPECT_EQ(all_rows(in.ranked_rows(*ranking)), (std::vector<U32s>{{0, 1}, {0, 0}, {2}}));
    try {
        in.ranked_rows(*ranking, RepeatedItems::value_error);
        ADD_FAILURE() << "no error";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "indices: row 1 lists item 1 more than once");
    }
    // Read as stored: entry order, repeats kept.
    const RankedChunk as_read = in.read_chunk(0, *ranking, RowOrder::as_read);
    EXPECT_EQ(U32s(as_read.ranks.begin(), as_read.ranks.end()), (U32s{1, 0, 0, 0, 2}));
    EXPECT_EQ(U64s(as_read.ends.begin(), as_read.ends.end()), (U64s{2, 4, 5}));
}

// With n_cols beyond the number of entries, counts and rankings stop after
// the largest id the entries hold (ids at or past n_cols, and negative ones,
// still skipped); min_count 0 makes every id frequent and spans all n_cols.
TEST(TransactionReader, CsrTablesFollowTheLargestIdPresent) {
    const Csr c = csr_of({{0, 4, -1}, {4, 9}, {2, 4}});
    for (const std::uint64_t n_cols : {std::uint64_t{8}, std::uint64_t{1} << 40}) {
        TransactionReader in(CsrTransactions{TransactionRows{c.indptr, c.indices}, n_cols});
        const std::size_t want_span = n_cols == 8 ? 5 : 10;  // 9 is skipped when n_cols is 8
        EXPECT_EQ(in.item_span(), want_span);
        const Vec<std::uint64_t> counts = in.count_items();
        ASSERT_EQ(counts.size(), want_span);
        EXPECT_EQ(counts[4], 3u);
        EXPECT_EQ(counts[0], 1u);
        auto ranking = in.rank_items(1);
        ASSERT_TRUE(ranking.has_value());
        EXPECT_EQ(ranking->rank_of_item.size(), want_span);
        EXPECT_EQ(all_rows(in.ranked_rows(*ranking)),
                  (std::vector<U32s>{{0, 1}, n_cols == 8 ? U32s{0} : U32s{0, 3}, {0, 2}}));
    }
    // No id below n_cols at all: nothing is frequent.
    const Csr far = csr_of({{7}, {-3}});
    TransactionReader none(CsrTransactions{TransactionRows{far.indptr, far.indices}, 5});
    EXPECT_EQ(none.item_span(), 0u);
    EXPECT_FALSE(none.rank_items(1).has_value());
    // min_count 0: every id of the 8 is ranked, those absent from the data too.
    TransactionReader zero(CsrTransactions{TransactionRows{c.indptr, c.indices}, 8});
    auto all = zero.rank_items(0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->n_frequent, 8u);
    EXPECT_EQ(all->rank_of_item.size(), 8u);
    // ... and a span that cannot be held is a MemoryError before any table.
    TransactionReader huge(CsrTransactions{TransactionRows{c.indptr, c.indices}, std::uint64_t{1} << 40});
    EXPECT_THROW(huge.rank_items(0), OutOfMemory);
}

TEST(TransactionReader, EmptyInputs) {
    const I32s one{0}, two{0, 0}, none;
    for (const TransactionReader& in :
         {TransactionReader(CsrTransactions{TransactionRows{one, none}, 4}),
          TransactionReader(CsrTransactions{TransactionRows{two, none}, 0}),
          TransactionReader(DenseTransactions{nullptr, 0, 3}),
          TransactionReader(DenseTransactions{nullptr, 3, 0})}) {
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(in.n_chunks(), 0u);
    }
    EXPECT_THROW(TransactionReader(DenseTransactions{nullptr, 2, 2}), InternalFailure);
}

TEST(TransactionReader, MalformedCsrRowsFailWhenCountedAndWhenRead) {
    const Csr c{{0, 3, 2, 4}, {0, 1, 0, 1}};
    TransactionReader in(CsrTransactions{TransactionRows{c.indptr, c.indices}, 2});
    EXPECT_EQ(failure_text([&] { in.count_items(); }),
              "indptr: row 1 has the decreasing or negative range 3..2");
    EXPECT_NO_THROW(in.count_items(CsrCount::WholeArray));  // the rows are not read
    const Vec<std::uint64_t> counts{1, 1};
    auto ranking = rank_frequent_items(counts, 1, 2);
    EXPECT_EQ(failure_text([&] { in.ranked_rows(*ranking); }),
              "indptr: row 1 has the decreasing or negative range 3..2");
}

// Random baskets over several chunks, with sparse and dense stretches (so
// some chunks are listed while counted and others are read from their
// bytes): dense and CSR input give the brute-force counts and rows, ranks
// ascending, rows without a frequent item empty.
TEST(TransactionReader, DenseAndCsrMatchBruteForce) {
    std::mt19937 gen(7);
    const std::size_t n_cols = 70, n_rows = 3 * kChunkRows + 123;
    Rows rows(n_rows);
    for (std::size_t t = 0; t < n_rows; ++t) {
        // The second chunk is dense enough not to be listed; a few rows are
        // long (more than 24 frequent ranks, sorted through the bitmap).
        const double p = (t / kChunkRows == 1) ? 0.4 : (t % 997 == 0 ? 0.9 : 0.03);
        std::bernoulli_distribution keep(p);
        for (std::size_t j = 0; j < n_cols; ++j) {
            if (j >= 60 && gen() % 50 != 0) continue;  // rare items, never frequent
            if (keep(gen)) rows[t].push_back(static_cast<std::int32_t>(j));
        }
        std::shuffle(rows[t].begin(), rows[t].end(), gen);  // CSR order is free
    }
    U64s want_counts(n_cols, 0);
    for (const auto& r : rows)
        for (std::int32_t j : r) ++want_counts[static_cast<std::size_t>(j)];
    const std::uint64_t min_count = 400;

    const auto dense = dense_of(rows, n_cols);
    const Csr c = csr_of(rows);
    TransactionReader from_dense(DenseTransactions{dense.data(), n_rows, n_cols});
    TransactionReader from_csr(CsrTransactions{TransactionRows{c.indptr, c.indices}, n_cols});
    for (TransactionReader* in : {&from_dense, &from_csr}) {
        EXPECT_EQ(in->n_chunks(), 4u);
        const Vec<std::uint64_t> counts = in->count_items();
        ASSERT_EQ(U64s(counts.begin(), counts.end()), want_counts);
        auto ranking = rank_frequent_items(counts, min_count, n_cols);
        ASSERT_TRUE(ranking.has_value());
        std::vector<U32s> want(n_rows);
        for (std::size_t t = 0; t < n_rows; ++t) {
            for (std::int32_t j : rows[t]) {
                const std::int32_t rk = ranking->rank_of_item[static_cast<std::size_t>(j)];
                if (rk >= 0) want[t].push_back(static_cast<std::uint32_t>(rk));
            }
            std::sort(want[t].begin(), want[t].end());
        }
        const RankedRows got = in->ranked_rows(*ranking, RepeatedItems::value_error);
        EXPECT_EQ(got.n_rows, n_rows);
        ASSERT_EQ(all_rows(got), want);

        // The rows that hold a frequent item, joined.
        std::vector<U32s> want_paths;
        for (const auto& w : want)
            if (!w.empty()) want_paths.push_back(w);
        const RowPaths joined = join_nonempty_rows(in->ranked_rows(*ranking));
        ASSERT_EQ(joined.ends.size(), want_paths.size());
        std::uint64_t b = 0;
        for (std::size_t i = 0; i < want_paths.size(); ++i) {
            EXPECT_EQ(U32s(joined.ranks.begin() + static_cast<std::ptrdiff_t>(b),
                           joined.ranks.begin() + static_cast<std::ptrdiff_t>(joined.ends[i])),
                      want_paths[i]);
            b = joined.ends[i];
        }
    }
}

// ---------------------------------------------------------------------------
// CSR transpose
// ---------------------------------------------------------------------------

InteractionCsr transpose(const std::vector<std::int64_t>& indptr,
                         const std::vector<std::int32_t>& indices, const std::vector<float>& data,
                         std::size_t n_rows, std::size_t n_cols) {
    return lodven::csr_transpose(indptr, indices, data, n_rows, n_cols);
}

template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

TEST(CsrTranspose, WorkedExample) {
    // [[1, 0, 2], [0, 0, 3]]
    const auto t = transpose({0, 2, 3}, {0, 2, 2}, {1.f, 2.f, 3.f}, 2, 3);
    EXPECT_EQ(vec(t.indptr), (std::vector<std::int64_t>{0, 1, 1, 3}));
    EXPECT_EQ(vec(t.indices), (std::vector<std::int32_t>{0, 0, 1}));
    EXPECT_EQ(vec(t.data), (std::vector<float>{1.f, 2.f, 3.f}));
}

TEST(CsrTranspose, EmptyShapes) {
    struct Case {
        std::vector<std::int64_t> indptr;
        std::size_t n_rows, n_cols;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 3, 4},  // no entries: n_cols + 1 zeros
        {{0, 0}, 1, 0},        // n_cols = 0
        {{0}, 0, 0},           // nothing at all
        {{0}, 0, 5},           // no rows
        {{0, 0, 0, 0, 9}, 3, 2},  // extra indptr entries past n_rows + 1 are ignored
    };
    for (const auto& c : cases) {
        const auto t = transpose(c.indptr, {}, {}, c.n_rows, c.n_cols);
        EXPECT_EQ(vec(t.indptr), std::vector<std::int64_t>(c.n_cols + 1, 0));
        EXPECT_TRUE(t.indices.empty());
        EXPECT_TRUE(t.data.empty());
    }
}

// Entries past the last row belong to no row: they create no output entry and
// their ids are not looked at.
TEST(CsrTranspose, EntriesAfterLastRowAreIgnored) {
    const auto t = transpose({0, 1, 2}, {2, 0, 1, 1, -4, 99}, {1.f, 2.f, 3.f, 4.f, 5.f, 6.f}, 2, 3);
    EXPECT_EQ(vec(t.indptr), (std::vector<std::int64_t>{0, 1, 1, 2}));
    EXPECT_EQ(vec(t.indices), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(vec(t.data), (std::vector<float>{2.f, 1.f}));
}

// Entries of one source row in the same column keep their input order; rows
// come out ascending even when columns inside rows are unsorted.
TEST(CsrTranspose, StableWithinRowAndRowsAscending) {
    const auto t = transpose({0, 3, 3, 5}, {1, 0, 1, 1, 0}, {10.f, 11.f, 12.f, 13.f, 14.f}, 3, 2);
    EXPECT_EQ(vec(t.indptr), (std::vector<std::int64_t>{0, 2, 5}));
    EXPECT_EQ(vec(t.indices), (std::vector<std::int32_t>{0, 2, 0, 0, 2}));
    EXPECT_EQ(vec(t.data), (std::vector<float>{11.f, 14.f, 10.f, 12.f, 13.f}));
}

struct Dense {
    std::size_t rows, cols;
    std::vector<float> v;  // 0 = absent
};

struct RandomCsr {
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> indices;
    std::vector<float> data;
    std::size_t n_rows, n_cols;
};

RandomCsr random_csr(std::mt19937& gen, std::size_t n_rows, std::size_t n_cols, double density) {
    RandomCsr m{{0}, {}, {}, n_rows, n_cols};
    std::bernoulli_distribution keep(density);
    std::uniform_int_distribution<int> val(1, 1000);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t c = 0; c < n_cols; ++c)
            if (keep(gen)) {
                m.indices.push_back(static_cast<std::int32_t>(c));
                m.data.push_back(static_cast<float>(val(gen)) * 0.25f);
            }
        m.indptr.push_back(static_cast<std::int64_t>(m.indices.size()));
    }
    return m;
}

// Brute force: walk the columns, and for each the rows in order.
InteractionCsr brute_transpose(const RandomCsr& m) {
    InteractionCsr t;
    t.indptr.push_back(0);
    for (std::size_t c = 0; c < m.n_cols; ++c) {
        for (std::size_t r = 0; r < m.n_rows; ++r)
            for (std::int64_t j = m.indptr[r]; j < m.indptr[r + 1]; ++j)
                if (static_cast<std::size_t>(m.indices[j]) == c) {
                    t.indices.push_back(static_cast<std::int32_t>(r));
                    t.data.push_back(m.data[j]);
                }
        t.indptr.push_back(static_cast<std::int64_t>(t.indices.size()));
    }
    return t;
}

TEST(CsrTranspose, RandomAgainstBruteForceAndTwiceIsIdentity) {
    std::mt19937 gen(2024);
    const std::tuple<std::size_t, std::size_t, double> shapes[] = {
        {1, 1, 1.0}, {5, 7, 0.3}, {40, 3, 0.5}, {3, 60, 0.2}, {100, 100, 0.05}, {64, 1, 0.9},
        {1, 200, 0.5}, {30, 30, 0.0},
    };
    for (const auto& [rows, cols, dens] : shapes) {
        const RandomCsr m = random_csr(gen, rows, cols, dens);
        const InteractionCsr t = transpose(m.indptr, m.indices, m.data, rows, cols);
        const InteractionCsr want = brute_transpose(m);
        EXPECT_EQ(vec(t.indptr), vec(want.indptr)) << rows << "x" << cols;
        EXPECT_EQ(vec(t.indices), vec(want.indices));
        EXPECT_EQ(vec(t.data), vec(want.data));

        const InteractionCsr tt =
            lodven::csr_transpose(t.indptr, t.indices, t.data, cols, rows);
        EXPECT_EQ(vec(tt.indptr), m.indptr);
        EXPECT_EQ(vec(tt.indices), m.indices);
        EXPECT_EQ(vec(tt.data), m.data);
    }
}

// Called from inside pool tasks (as cross-validation does): no lock, same
// result on every worker.
TEST(CsrTranspose, ConcurrentCallsFromPoolTasks) {
    std::mt19937 gen(99);
    const RandomCsr m = random_csr(gen, 200, 150, 0.1);
    const InteractionCsr want = brute_transpose(m);
    std::vector<char> ok(64, 0);
    lodven::parallel_each(ok.size(), [&](std::size_t i) {
        const auto t = lodven::csr_transpose(m.indptr, m.indices, m.data, m.n_rows, m.n_cols);
        ok[i] = vec(t.indptr) == vec(want.indptr) && vec(t.indices) == vec(want.indices) &&
                vec(t.data) == vec(want.data);
    });
    for (char c : ok) EXPECT_TRUE(c);
}

TEST(CsrTranspose, MalformedInputIsInternalFailure) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> indptr;
        std::vector<std::int32_t> indices;
        std::vector<float> data;
        std::size_t n_rows, n_cols;
    };
    const std::vector<std::int32_t> ids = {0, 1, 2, 0};
    const std::vector<float> vals = {1.f, 2.f, 3.f, 4.f};
    const Case cases[] = {
        {"decreasing offsets", {0, 3, 2, 4}, ids, vals, 3, 3},
        {"overlapping rows (end before start)", {0, 2, 1}, ids, vals, 2, 3},
        {"first offset not 0", {1, 2, 4}, ids, vals, 2, 3},
        {"negative first offset", {-1, 2, 4}, ids, vals, 2, 3},
        {"negative offset inside", {0, -2, 4}, ids, vals, 2, 3},
        {"last offset past indices", {0, 2, 5}, ids, {1.f, 2.f, 3.f, 4.f, 5.f}, 2, 3},
        {"last offset past data", {0, 2, 4}, ids, {1.f, 2.f, 3.f}, 2, 3},
        {"huge last offset", {0, 2, std::numeric_limits<std::int64_t>::max()}, ids, vals, 2, 3},
        {"indptr too short", {0, 2}, ids, vals, 2, 3},
        {"indptr empty", {}, {}, {}, 0, 3},
        {"id == n_cols", {0, 2, 4}, {0, 1, 3, 0}, vals, 2, 3},
        {"negative id", {0, 2, 4}, {0, -1, 2, 0}, vals, 2, 3},
        {"most negative id", {0, 2, 4}, {0, std::numeric_limits<std::int32_t>::min(), 2, 0},
         vals, 2, 3},
        {"any id with n_cols = 0", {0, 1}, {0}, {1.f}, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_THROW(transpose(c.indptr, c.indices, c.data, c.n_rows, c.n_cols),
                     lodven::InternalFailure)
            << c.what;
}

TEST(CsrTranspose, HugeColumnCountIsOutOfMemory) {
    const std::vector<std::int64_t> indptr = {0};
    EXPECT_THROW(lodven::csr_transpose(indptr, {}, {}, 0, std::size_t{1} << 50),
                 lodven::OutOfMemory);
    EXPECT_THROW(lodven::csr_transpose(indptr, {}, {}, 0, std::numeric_limits<std::size_t>::max()),
                 lodven::OutOfMemory);
}

}  // namespace
