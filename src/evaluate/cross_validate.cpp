/*
 * Runs k-fold cross-validation of factor models on user-item-value triplets, and also parses model
 * and metric names and checks the inputs. cv_fold_order shuffles the interaction positions.
 * sort_interactions puts them in user-major order and tags each one with its fold. build_fold then
 * derives each fold's training CSR and its test side from that. cv_run trains every configuration
 * on every fold in parallel tasks and scores the factors with evaluate_fold. cv_aggregate reduces
 * the per-fold scores to a mean and standard deviation per configuration and picks the best one
 * for the chosen metric.
 */
#include "cross_validate.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "als.hpp"
#include "bpr.hpp"
#include "lightgcn.hpp"
#include "metrics.hpp"
#include "pool.hpp"
#include "progress.hpp"
#include "rng.hpp"
#include "svd.hpp"
#include "writer.hpp"

namespace lodven {

// Only these exact lowercase spellings are recognised; any other text, including a differently
// cased name, gives nullopt so the caller can report it.
std::optional<ModelKind> parse_model_kind(std::string_view text) {
    if (text == "als") return ModelKind::als;
    if (text == "bpr") return ModelKind::bpr;
    if (text == "svd") return ModelKind::svd;
    if (text == "svdpp") return ModelKind::svdpp;
    if (text == "lightgcn") return ModelKind::lightgcn;
    return std::nullopt;
}

// Matches exact names only, the same way parse_model_kind does; an unknown name gives nullopt.
std::optional<RankingMetric> parse_ranking_metric(std::string_view text) {
    if (text == "precision") return RankingMetric::precision;
    if (text == "recall") return RankingMetric::recall;
    if (text == "ndcg") return RankingMetric::ndcg;
    if (text == "hr") return RankingMetric::hr;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

void cv_check_n_folds(std::size_t n_folds, std::size_t n_interactions) {
    // Fold ids are stored in 32 bits; more folds than that would need more
    // interactions than a process can hold anyway.
    const std::size_t limit = std::min<std::size_t>(n_interactions, UINT32_MAX);
    // With 3 interactions only 2 or 3 folds pass, and with 0 or 1 interaction the limit is below
    // 2, so every fold count is refused.
    if (n_folds < 2 || n_folds > limit)
        value_error(fmt::format(
            "n_folds must be between 2 and the number of interactions ({}), got {}",
            n_interactions, n_folds));
}

// Later code iterates over users.size(), so items and values only need to be at least that long;
// any extra trailing entries are never read.
void cv_check_triplet_lengths(const CvProblem& p) {
    const std::size_t n = p.users.size();
    if (p.items.size() < n)
        value_error(fmt::format("items must have at least as many entries as users ({}), got {}",
                                n, p.items.size()));
    if (p.values.size() < n)
        value_error(fmt::format("values must have at least as many entries as users ({}), got {}",
                                n, p.values.size()));
}

// Each per-configuration list is indexed by configuration number, so a shorter list would be read
// past its end; a longer list is accepted.
void cv_check_list_length(std::string_view name, std::size_t len, std::size_t n_configs) {
    if (len < n_configs)
        value_error(fmt::format(
            "{} has {} entries but factors_list has {}: every configuration list needs one entry "
            "per configuration",
            name, len, n_configs));
}

// The sign test runs before the unsigned cast, so a negative id is reported rather than wrapped
// into a huge value.
void cv_check_ids(const CvProblem& p) {
    const std::size_t n = p.users.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t u = p.users[i];
        if (u < 0 || static_cast<std::uint64_t>(u) >= p.n_users)
            value_error(fmt::format("users[{}] = {} is not a valid user id (n_users = {})", i, u,
                                    p.n_users));
        const std::int32_t it = p.items[i];
        if (it < 0 || static_cast<std::uint64_t>(it) >= p.n_items)
            value_error(fmt::format("items[{}] = {} is not a valid item id (n_items = {})", i, it,
                                    p.n_items));
    }
}

// ---------------------------------------------------------------------------
// Pieces
// ---------------------------------------------------------------------------

Vec<std::uint64_t> cv_fold_order(std::size_t n, std::uint64_t fold_seed) {
    Vec<std::uint64_t> order = make_vec<std::uint64_t>(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // The XorShift64 step on a raw state: a zero seed stays zero on purpose
    // (every j is then 0), unlike the seeded generator's fallback.
    std::uint64_t x = fold_seed;
    // A Fisher-Yates shuffle from the back: i runs from n-1 down to 1, so n of 0 or 1 leaves the
    // order untouched. For n = 3 the steps are i = 2 and then i = 1.
    for (std::size_t i = n; i-- > 1;) {
        x = xorshift64_step(x);
        // The modulus keeps j in [0, i], so each position swaps only with itself or an earlier
        // one.
        const std::size_t j = static_cast<std::size_t>(x % (static_cast<std::uint64_t>(i) + 1));
        std::swap(order[i], order[j]);
    }
    return order;
}

// A counting sort into row-major CSR; the row ids are checked, but column values are copied as
// given.
InteractionCsr build_csr_from_triplets(std::span<const std::int32_t> rows,
                                       std::span<const std::int32_t> cols,
                                       std::span<const float> values, std::size_t n_rows) {
    const std::size_t n = rows.size();
    LODVEN_ENSURE(cols.size() >= n && values.size() >= n,
                  "build_csr_from_triplets: columns or values shorter than rows");
    InteractionCsr out;
    out.indptr = make_vec<std::int64_t>(checked_add(n_rows, 1));
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = static_cast<std::size_t>(static_cast<std::uint32_t>(rows[i]));
        // A negative row is mapped to the largest size_t, so check_index rejects it instead of
        // indexing with a wrapped value.
        check_index(rows[i] < 0 ? std::numeric_limits<std::size_t>::max() : r, n_rows);
        // Counts go into slot r+1 so that the prefix sum below turns indptr into row starts. For
        // rows [1,0,1] and n_rows 2, indptr goes from [0,1,2] to [0,1,3].
        ++out.indptr[r + 1];
    }
    for (std::size_t r = 0; r < n_rows; ++r) out.indptr[r + 1] += out.indptr[r];
    out.indices = make_vec<std::int32_t>(n);
    out.data = make_vec<float>(n);
    // The cursor starts at each row's start and advances as entries are placed, so entries inside
    // a row keep input order before the sort runs.
    Vec<std::int64_t> cursor(out.indptr.begin(), out.indptr.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(cursor[static_cast<std::size_t>(rows[i])]++);
        out.indices[at] = cols[i];
        out.data[at] = values[i];
    }
    // Stable insertion sort of each row by column: rows are short, and equal
    // columns must keep their input order.
    for (std::size_t r = 0; r < n_rows; ++r) {
        const auto b = static_cast<std::size_t>(out.indptr[r]);
        const auto e = static_cast<std::size_t>(out.indptr[r + 1]);
        for (std::size_t i = b + 1; i < e; ++i) {
            const std::int32_t c = out.indices[i];
            const float v = out.data[i];
            std::size_t j = i;
            // The strict > stops at an equal column, which is what keeps equal columns in their
            // input order.
            for (; j > b && out.indices[j - 1] > c; --j) {
                out.indices[j] = out.indices[j - 1];
                out.data[j] = out.data[j - 1];
            }
            out.indices[j] = c;
            out.data[j] = v;
        }
    }
    return out;
}

std::optional<Vec<float>> item_popularity_weights(std::span<const std::int32_t> items,
                                                  std::size_t n_items, std::string_view mode) {
    // Returning nullopt here means no weighting at all. An unrecognised mode also ends in nullopt,
    // but only after the ids have been validated.
    if (mode == "none") return std::nullopt;
    Vec<double> counts = make_vec<double>(n_items);
    for (const std::int32_t it : items) {
        const std::size_t i = it < 0 ? std::numeric_limits<std::size_t>::max()
                                     : static_cast<std::size_t>(it);
        check_index(i, n_items);
        counts[i] += 1.0;
    }
    double total = 0.0;
    for (const double c : counts) total += c;
    // An empty item list has no distribution to normalise, so it is treated like "none".
    if (total == 0.0) return std::nullopt;
    Vec<float> w = make_vec<float>(n_items);
    // Each weight is log(1 + share * n_items), scaled so the largest becomes 1. For counts [3,1]
    // the logs are 0.916 and 0.405, which become 1 and 0.442. m starts at 1e-9 so the division
    // never uses zero.
    if (mode == "log") {
        float m = 1e-9f;
        for (std::size_t i = 0; i < n_items; ++i) {
            const double p = counts[i] / total;
            w[i] = static_cast<float>(std::log(1.0 + p * static_cast<double>(n_items)));
            m = std::max(m, w[i]);
        }
        for (auto& x : w) x = x / m;
    } else if (mode == "linear") {
        // The weight is the item's share of the interactions, so the weights sum to about 1.
        for (std::size_t i = 0; i < n_items; ++i) w[i] = static_cast<float>(counts[i] / total);
    } else if (mode == "sqrt") {
        // The square root of the share raises rare items relative to linear mode.
        for (std::size_t i = 0; i < n_items; ++i)
            w[i] = std::sqrt(static_cast<float>(counts[i] / total));
    } else {
        return std::nullopt;
    }
    // Items never seen in training keep a small positive weight, not zero.
    for (auto& x : w) x = x > 1e-6f ? x : 1e-6f;
    return w;
}

// Returns precision, recall, NDCG and hit rate at k, each averaged over the fold's test users. A
// fold without test users scores all zeros.
FoldScores evaluate_fold(std::span<const float> user_factors, std::span<const float> item_factors,
                         std::size_t n_items, std::size_t factors, const FoldTest& test,
                         std::uint64_t k) {
    const std::size_t d = test.users.size();
    FoldScores sums{0.f, 0.f, 0.f, 0.f};
    if (d == 0) return sums;

    // Top-k of every test user at once: their factor rows gathered into one
    // block and scored by the batch recommender, which returns exactly what
    // the one-user recommender would (one product kernel, one selection).
    Vec<std::int64_t> pred_ptr = make_vec<std::int64_t>(d + 1);
    // top stays default-constructed when k or n_items is 0; pred_ptr then stays all zero, so every
    // user is scored against an empty prediction list.
    TopNBatchResult top;
    if (k != 0 && n_items != 0) {
        Vec<float> rows = make_vec<float>(checked_mul(d, factors));
        for (std::size_t r = 0; r < d; ++r) {
            const auto u = static_cast<std::size_t>(test.users[r]);
            // Test user ids index rows of width `factors`, so a row that ends past the buffer is
            // refused before it is copied.
            LODVEN_ENSURE((u + 1) * factors <= user_factors.size(),
                          "evaluate_fold: test user outside the user factors");
            std::copy_n(user_factors.data() + u * factors, factors, rows.data() + r * factors);
        }
        // The exclusion CSR holds each test user's training items, so items already seen in
        // training are kept out of the top-k.
        top = als_recommend_all(rows, d, item_factors, n_items, factors, static_cast<std::size_t>(k),
                                test.exclude_indptr, test.exclude_items, 0.0f, std::nullopt,
                                std::nullopt);
        // user_ids names the gathered row (0..d-1) of each returned item; counting into r+1 and
        // taking the prefix sum gives the slice of item_ids that the loop below reads for row r.
        for (const std::int32_t r : top.user_ids) ++pred_ptr[static_cast<std::size_t>(r) + 1];
        for (std::size_t r = 0; r < d; ++r) pred_ptr[r + 1] += pred_ptr[r];
    }

    Vec<FoldScores> per_user = make_vec<FoldScores>(d);
    // Each task writes only its own per_user slots, so no locking is needed; the summing happens
    // afterwards in order.
    parallel_blocks(d, 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const std::span<const std::int32_t> actual(
                test.actual_items.data() + test.actual_indptr[r],
                static_cast<std::size_t>(test.actual_indptr[r + 1] - test.actual_indptr[r]));
            const std::span<const std::int32_t> predicted(
                top.item_ids.data() + pred_ptr[r],
                static_cast<std::size_t>(pred_ptr[r + 1] - pred_ptr[r]));
            const UserScores u = compute_all_at_k(actual, predicted, k);
            per_user[r] = FoldScores{u.precision, u.recall, u.ndcg, u.hit_rate};
        }
    });
    // Summed in ascending user order, so a fold's scores do not depend on
    // the thread count or on hash order.
    for (const FoldScores& s : per_user)
        for (int m = 0; m < 4; ++m) sums[m] = sums[m] + s[m];
    // Dividing by the number of test users weighs each user equally, however many items they hold
    // out.
    const auto denom = static_cast<float>(d);
    for (auto& s : sums) s = s / denom;
    return sums;
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

namespace {

// One fold, built once and shared by every configuration: the training CSR
// (user-major, and item-major for the kinds that need it) and the test side.
struct FoldData {
    // Built from the interactions of every fold except this one.
    InteractionCsr train;
    InteractionCsr item_major;  // empty unless the kind trains from both sides
    // Holds the fold's held-out items per user and the exclusions used when scoring them.
    FoldTest test;
};

// The interactions in user-major order, each row by item and equal items in
// shuffled order (two stable counting sorts of the shuffled positions: by
// item, then by user), with the fold of every entry. A fold's training CSR
// is then this order with the fold's entries left out, which is exactly
// build_csr_from_triplets of its training triplets (other folds in fold
// order, positions in shuffled order).
struct SortedInteractions {
    Vec<std::int64_t> indptr;  // n_users + 1
    Vec<std::int32_t> items;
    Vec<float> values;
    // Fold tag in 0..n_folds-1; build_fold compares it with the fold number to leave that fold out
    // of training.
    Vec<std::uint32_t> fold;
};

// First pass: a counting sort by item of the shuffled positions j, so by_item lists each item's
// positions in ascending j. Second pass: distributing that list by user gives every user row items
// in ascending order, with equal items in shuffled order.
SortedInteractions sort_interactions(const CvProblem& p, std::span<const std::uint64_t> order) {
    const std::size_t n = order.size();
    Vec<std::uint64_t> by_item = make_vec<std::uint64_t>(n);
    {
        Vec<std::uint64_t> start = make_vec<std::uint64_t>(checked_add(p.n_items, 1));
        for (std::size_t j = 0; j < n; ++j) ++start[static_cast<std::size_t>(p.items[order[j]]) + 1];
        for (std::size_t i = 0; i < p.n_items; ++i) start[i + 1] += start[i];
        for (std::size_t j = 0; j < n; ++j)
            by_item[start[static_cast<std::size_t>(p.items[order[j]])]++] = j;
    }
    SortedInteractions s;
    s.indptr = make_vec<std::int64_t>(checked_add(p.n_users, 1));
    for (std::size_t j = 0; j < n; ++j) ++s.indptr[static_cast<std::size_t>(p.users[order[j]]) + 1];
    for (std::size_t u = 0; u < p.n_users; ++u) s.indptr[u + 1] += s.indptr[u];
    s.items = make_vec<std::int32_t>(n);
    s.values = make_vec<float>(n);
    s.fold = make_vec<std::uint32_t>(n);
    Vec<std::int64_t> cursor(s.indptr.begin(), s.indptr.end() - 1);
    // Folds take consecutive runs of size n / n_folds shuffled positions, rounded down.
    const std::size_t size = n / p.n_folds;
    for (const std::uint64_t j : by_item) {
        const std::uint64_t pos = order[j];
        const auto at = static_cast<std::size_t>(cursor[static_cast<std::size_t>(p.users[pos])]++);
        s.items[at] = p.items[pos];
        s.values[at] = p.values[pos];
        // The last fold absorbs the remainder. For n = 10 and 3 folds, size is 3: positions 0-2 go
        // to fold 0, 3-5 to fold 1, and 6-9 to fold 2. The test side reads
        // cv_fold_begin/cv_fold_end, so those functions must split the positions the same way.
        const std::size_t f = size == 0 ? p.n_folds - 1 : std::min<std::size_t>(j / size, p.n_folds - 1);
        s.fold[at] = static_cast<std::uint32_t>(f);
    }
    return s;
}

// Builds the training CSR by filtering the sorted interactions on their fold tag. The test users,
// their held-out items and their training rows as exclusions come from fold f's run of shuffled
// positions.
FoldData build_fold(const CvProblem& p, const SortedInteractions& s,
                    std::span<const std::uint64_t> order, std::size_t f, bool item_major) {
    const std::size_t n_users = p.n_users;
    FoldData d;
    // Training side: every entry of another fold, in the sorted order.
    d.train.indptr = make_vec<std::int64_t>(n_users + 1);
    // The first pass only counts each user's kept entries, so the arrays can be sized exactly
    // before anything is copied.
    for (std::size_t u = 0; u < n_users; ++u) {
        std::int64_t kept = 0;
        for (auto e = s.indptr[u]; e < s.indptr[u + 1]; ++e)
            kept += s.fold[static_cast<std::size_t>(e)] != f;
        d.train.indptr[u + 1] = d.train.indptr[u] + kept;
    }
    const auto n_train = static_cast<std::size_t>(d.train.indptr[n_users]);
    d.train.indices = make_vec<std::int32_t>(n_train);
    d.train.data = make_vec<float>(n_train);
    // This walks the same sorted order as the counting pass, so `at` lands on exactly the offsets
    // that indptr assigned.
    for (std::size_t e = 0, at = 0; e < s.items.size(); ++e) {
        if (s.fold[e] == f) continue;
        d.train.indices[at] = s.items[e];
        d.train.data[at] = s.values[e];
        ++at;
    }
    // Only ALS and LightGCN read the item-major copy; for the other kinds it stays empty, which
    // saves one transpose per fold.
    if (item_major)
        d.item_major = csr_transpose(d.train.indptr, d.train.indices, d.train.data, n_users, p.n_items);

    // Test side: the fold's positions grouped by user (users ascending, each
    // user's items in fold order), and those users' training rows.
    const std::size_t n = order.size();
    const std::size_t b = cv_fold_begin(f, n, p.n_folds), e = cv_fold_end(f, n, p.n_folds);
    Vec<std::uint64_t> count = make_vec<std::uint64_t>(n_users);
    for (std::size_t j = b; j < e; ++j) ++count[static_cast<std::size_t>(p.users[order[j]])];
    FoldTest& t = d.test;
    Vec<std::uint64_t> slot = make_vec<std::uint64_t>(n_users);  // compact index of a user
    t.actual_indptr.push_back(0);
    t.exclude_indptr.push_back(0);
    std::size_t n_excluded = 0;
    // Only users with at least one held-out item become test users, in ascending id order, and
    // slot gives their compact index.
    for (std::size_t u = 0; u < n_users; ++u) {
        if (count[u] == 0) continue;
        slot[u] = t.users.size();
        t.users.push_back(static_cast<std::int32_t>(u));
        t.actual_indptr.push_back(t.actual_indptr.back() + static_cast<std::int64_t>(count[u]));
        // A test user's exclusions are their whole training row, so exclude_indptr follows the row
        // lengths of the training CSR.
        n_excluded += static_cast<std::size_t>(d.train.indptr[u + 1] - d.train.indptr[u]);
        t.exclude_indptr.push_back(static_cast<std::int64_t>(n_excluded));
    }
    t.actual_items = make_vec<std::int32_t>(e - b);
    Vec<std::int64_t> cursor(t.actual_indptr.begin(), t.actual_indptr.end() - 1);
    // Each user's cursor advances as positions are visited in fold order, so their held-out items
    // keep that order.
    for (std::size_t j = b; j < e; ++j) {
        const std::uint64_t pos = order[j];
        t.actual_items[static_cast<std::size_t>(cursor[slot[static_cast<std::size_t>(p.users[pos])]]++)] =
            p.items[pos];
    }
    t.exclude_items.reserve(n_excluded);
    // Copied in the same user order as exclude_indptr, so each offset pair brackets that user's
    // training items.
    for (const std::int32_t u : t.users)
        t.exclude_items.insert(t.exclude_items.end(),
                               d.train.indices.begin() + d.train.indptr[static_cast<std::size_t>(u)],
                               d.train.indices.begin() + d.train.indptr[static_cast<std::size_t>(u) + 1]);
    return d;
}

struct TrainedFactors {
    Vec<float> users;  // n_users x factors
    Vec<float> items;  // n_items x factors
};

// One fold's model, verbose off; only the two factor matrices are scored
// (biases, SVD++'s implicit factors and LightGCN's propagation are left out).
TrainedFactors train_fold(const CvProblem& p, const CvConfig& c, ModelKind kind,
                          const FoldData& d) {
    // Each kind gets only the settings it reads, and the model is always trained quietly. Biases
    // and extra model parts are dropped, so only the two factor matrices are returned.
    const InteractionCsr& t = d.train;
    switch (kind) {
        case ModelKind::als: {
            AlsSettings s;
            s.n_users = p.n_users;
            s.n_items = p.n_items;
            s.factors = c.factors;
            s.regularization = c.regularization;
            s.alpha = c.alpha;
            s.iterations = c.iterations;
            s.seed = c.seed;
            s.verbose = false;
            s.cg_iters = c.cg_iters;
            s.use_cholesky = c.use_cholesky;
            s.anderson_m = c.anderson_m;
            s.use_eals = c.use_eals;
            s.eals_iters = c.eals_iters;
            // The weights come from the training items only, so held-out interactions do not
            // influence them. s keeps a span into `weights`, which must stay alive until als_train
            // returns.
            const std::optional<Vec<float>> weights =
                item_popularity_weights(t.indices, p.n_items, c.popularity_weighting);
            if (weights) s.item_pop_weights = std::span<const float>(*weights);
            s.use_biases = c.use_biases;
            AlsModel m = als_train(t.view(), d.item_major.view(), s);
            return {std::move(m.user_factors), std::move(m.item_factors)};
        }
        case ModelKind::bpr:
        case ModelKind::svd:
        case ModelKind::svdpp: {
            FactorSgdSettings s;
            s.n_users = p.n_users;
            s.n_items = p.n_items;
            s.factors = c.factors;
            s.learning_rate = c.learning_rate;
            s.regularization = c.regularization;
            s.iterations = c.iterations;
            s.seed = c.seed;
            s.verbose = false;
            // BPR trains on which items appear, without their values; SVD and SVD++ also read the
            // values.
            if (kind == ModelKind::bpr) {
                BprModel m = bpr_train(t.indptr, t.indices, s);
                return {std::move(m.user_factors), std::move(m.item_factors)};
            }
            if (kind == ModelKind::svd) {
                SvdModel m = svd_train(t.indptr, t.indices, t.data, s);
                return {std::move(m.user_factors), std::move(m.item_factors)};
            }
            SvdppModel m = svdpp_train(t.indptr, t.indices, t.data, s);
            return {std::move(m.user_factors), std::move(m.item_factors)};
        }
        case ModelKind::lightgcn: {
            LightgcnSettings s;
            s.n_users = p.n_users;
            s.n_items = p.n_items;
            s.factors = c.factors;
            s.k_layers = c.k_layers;
            s.learning_rate = c.learning_rate;
            s.lambda = c.regularization;
            // The contrastive term stays off in cross-validation.
            s.ssl_ratio = 0.0f;
            s.ssl_temp = 0.2f;
            s.ssl_weight = 0.1f;
            s.iterations = c.iterations;
            s.seed = c.seed;
            s.verbose = false;
            // LightGCN reads the item-major offsets, which build_fold fills because item_major is
            // true for this kind.
            LightgcnModel m = lightgcn_train(t.indptr, t.indices, d.item_major.indptr,
                                             d.item_major.indices, s);
            return {std::move(m.users), std::move(m.items)};
        }
    }
    // Reached only when kind holds a value that matches none of the enumerators.
    fail("unknown model kind");
}

// Formats one progress line; s[0..3] are precision, recall, NDCG and hit rate, in the order
// evaluate_fold fills them.
std::string fold_line(const CvProblem& p, const CvConfig& c, const CvRunOptions& o, std::size_t ci,
                      std::size_t n_configs, std::size_t f, const FoldScores& s) {
    auto f4 = [](float v) { return num_fixed(static_cast<double>(v), 4); };
    if (o.generic)
        return fmt::format(
            "  [{}/{}] kind={} factors={} reg={} iter={} lr={}  fold {}/{}  p@{}={}  r@{}={}  "
            "n@{}={}  h@{}={}",
            ci + 1, n_configs, o.kind_text, c.factors, num_shortest(c.regularization), c.iterations,
            num_shortest(c.learning_rate), f + 1, p.n_folds, p.k, f4(s[0]), p.k, f4(s[1]), p.k,
            f4(s[2]), p.k, f4(s[3]));
    const std::string config =
        fmt::format("factors={} alpha={} reg={} iter={} eals={}", c.factors,
                    num_shortest(c.alpha), num_shortest(c.regularization), c.iterations, c.use_eals);
    return fmt::format(
        "  [{}/{}] {}  fold {}/{}  precision@{}={}  recall@{}={}  ndcg@{}={}  hr@{}={}", ci + 1,
        n_configs, config, f + 1, p.n_folds, p.k, f4(s[0]), p.k, f4(s[1]), p.k, f4(s[2]), p.k,
        f4(s[3]));
}

}  // namespace

Vec<Vec<FoldScores>> cv_run(const CvProblem& p, std::span<const CvConfig> configs,
                            const CvRunOptions& opts) {
    const std::size_t n_configs = configs.size();
    Vec<Vec<FoldScores>> results(n_configs);
    // With no configurations there is nothing to train, so the problem checks below are skipped as
    // well.
    if (n_configs == 0) return results;
    const std::size_t n = p.users.size();
    LODVEN_ENSURE(p.n_folds >= 1 && p.n_folds <= std::max<std::size_t>(n, 1),
                  "cv_run: n_folds out of range");

    // Must agree with train_fold: these are the two kinds that read FoldData::item_major.
    const bool item_major = opts.kind == ModelKind::als || opts.kind == ModelKind::lightgcn;
    {
        // Held at once: the sort's user and item offsets, every fold's
        // training offsets (and item-major copy, for the kinds that train
        // from both sides), and the factors of the smallest configuration.
        // A problem whose tables cannot all be held is refused before any
        // is filled.
        const std::size_t user_offsets = checked_mul(checked_add(p.n_users, 1), sizeof(std::int64_t));
        std::size_t fold = user_offsets;
        if (item_major) fold = checked_add(fold, csr_transpose_bytes(p.n_items, n));
        // The estimate uses the smallest factor count, so it only states a lower bound on the
        // memory a training needs.
        std::size_t factors = configs[0].factors;
        for (const CvConfig& c : configs) factors = std::min(factors, c.factors);
        const std::size_t model =
            checked_mul(checked_mul(checked_add(p.n_users, p.n_items), factors), sizeof(float));
        // The total is n_folds copies of the per-fold tables, plus one model, the sort's user
        // offsets and its (n_items+1) item starts.
        ensure_memory_for(checked_add(checked_add(checked_mul(p.n_folds, fold), model),
                                      checked_add(user_offsets, checked_mul(checked_add(p.n_items, 1),
                                                                            sizeof(std::uint64_t)))));
    }

    // Folds, built once for every configuration.
    const Vec<std::uint64_t> order = cv_fold_order(n, p.fold_seed);
    Vec<FoldData> folds(p.n_folds);
    {
        // sorted is scoped so that its arrays are freed once every fold has been built and before
        // any training starts.
        const SortedInteractions sorted = sort_interactions(p, order);
        // Each task writes only folds[f], and every task only reads `sorted` and `order`.
        parallel_tasks(p.n_folds,
                       [&](std::size_t f) { folds[f] = build_fold(p, sorted, order, f, item_major); });
    }

    // One task per configuration. Each task's own parallel loops (training,
    // scoring) are isolated: a thread waiting inside them runs only their
    // pieces, never another configuration's task, so no per-thread scratch a
    // solver is using can be taken over by a second training on that thread.
    parallel_tasks(n_configs, [&](std::size_t ci) {
        tbb::this_task_arena::isolate([&] {
            const CvConfig& c = configs[ci];
            // Progress counts configurations started, not folds.
            if (opts.progress) opts.progress->inc(1);
            Vec<FoldScores> scores;
            scores.reserve(p.n_folds);
            for (std::size_t f = 0; f < p.n_folds; ++f) {
                // Another configuration failed: the call fails, stop early.
                if (pool_cancelling()) return;
                // The factor rows have c.factors columns, which is the width that evaluate_fold is
                // given.
                TrainedFactors m = train_fold(p, c, opts.kind, folds[f]);
                const FoldScores s =
                    evaluate_fold(m.users, m.items, p.n_items, c.factors, folds[f].test, p.k);
                if (opts.verbose && opts.progress && opts.progress->drawing())
                    opts.progress->println(fold_line(p, c, opts, ci, n_configs, f, s));
                scores.push_back(s);
            }
            // The scores are stored only after every fold has finished, so a configuration stopped
            // early leaves its entry empty.
            results[ci] = std::move(scores);
        });
    });
    return results;
}

// The standard deviation divides by n_folds, not n_folds-1, so it is the population spread of the
// fold scores.
CvResult cv_aggregate(const Vec<Vec<FoldScores>>& folds, std::size_t n_folds,
                      RankingMetric metric) {
    CvResult r;
    const auto nf = static_cast<float>(n_folds);
    const auto m = static_cast<std::size_t>(metric);
    for (std::size_t c = 0; c < folds.size(); ++c) {
        // A configuration cut short by a failure has fewer scores and is refused here.
        LODVEN_ENSURE(folds[c].size() == n_folds, "cv_aggregate: a configuration lacks folds");
        FoldScores mean{0.f, 0.f, 0.f, 0.f}, var{0.f, 0.f, 0.f, 0.f};
        for (const FoldScores& s : folds[c])
            for (std::size_t i = 0; i < 4; ++i) mean[i] = mean[i] + s[i];
        for (auto& v : mean) v = v / nf;
        for (const FoldScores& s : folds[c])
            for (std::size_t i = 0; i < 4; ++i) {
                const float dev = s[i] - mean[i];
                var[i] = var[i] + dev * dev;
            }
        FoldScores sd;
        for (std::size_t i = 0; i < 4; ++i) sd[i] = std::sqrt(var[i] / nf);
        r.mean.push_back(mean);
        r.std.push_back(sd);
        // The strict comparison means a later configuration with an equal mean does not replace an
        // earlier one.
        if (mean[m] > r.best_score) {
            r.best_score = mean[m];
            r.best_index = c;
        }
    }
    return r;
}

void cv_print_best(std::string_view metric, std::uint64_t k, const CvResult& r) {
    // best_index is 0-based, so 1 is added to match the [i/n] numbering of the fold lines.
    stdout_write(fmt::format("\n  Best: {}@{}={}  config #{}\n", metric, k,
                             num_fixed(static_cast<double>(r.best_score), 4), r.best_index + 1));
}

}  // namespace lodven
