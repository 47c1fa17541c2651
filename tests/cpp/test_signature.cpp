// The compile-time signature parser over every text signature the module
// declares: names, required counts and default kinds, and the failures a
// malformed text must produce.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "binding/signature.hpp"

namespace {

using lodven::sig::DefaultKind;

// Every function and class of the module, in registration order.
const char* const kModuleSignatures[] = {
    "fpgrowth_from_dense(data, min_count, max_len=None)",
    "fpgrowth_from_csr(indptr, indices, n_cols, min_count, max_len=None)",
    "eclat_from_dense(data, min_count, max_len=None)",
    "eclat_from_csr(indptr, indices, n_cols, min_count, max_len=None)",
    "fin_from_dense(data, min_count, max_len=None)",
    "fin_from_csr(indptr, indices, n_cols, min_count, max_len=None)",
    "negfin_from_dense(data, min_count, max_len=None)",
    "negfin_from_csr(indptr, indices, n_cols, min_count, max_len=None)",
    "lcm_from_dense(data, min_count, max_len=None)",
    "lcm_from_csr(indptr, indices, n_cols, min_count, max_len=None)",
    "association_rules_inner(itemsets, supports, num_itemsets, metric, min_threshold, support_only, return_metrics)",
    "FPMiner(n_items, max_ram_mb=None, hint_n_transactions=None)",
    "als_fit_implicit(indptr, indices, data, n_users, n_items, factors, regularization, alpha, iterations, seed, verbose, cg_iters=10, use_cholesky=False, anderson_m=0, use_eals=False, eals_iters=1, item_pop_weights=None, use_biases=False)",
    "als_recommend_items(user_factors, item_factors, user_id, n, exclude_indptr, exclude_indices, global_bias=0.0, user_biases=None, item_biases=None)",
    "als_recalculate_user(item_factors, indices, data, regularization, alpha, cg_iters=10, use_cholesky=False, use_eals=False, eals_iters=1, item_pop_weights=None)",
    "als_recommend_all(user_factors, item_factors, n, exclude_indptr, exclude_indices, global_bias=0.0, user_biases=None, item_biases=None)",
    "als_recommend_users(user_factors, item_factors, item_id, n, global_bias=0.0, user_biases=None, item_biases=None)",
    "bpr_fit_implicit(indptr, indices, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose)",
    "prefixspan_mine_py(indptr, indices, min_count, max_len=None)",
    "hupm_mine_py(items_list, utils_list, min_utility, max_len=None)",
    "ease_recommend_items(weights, user_indptr, user_indices, user_data, user_id, n, exclude_indptr, exclude_indices)",
    "ease_fit(indptr, indices, data, n_items, regularization)",
    "itemknn_top_k(indptr, indices, data, k)",
    "itemknn_gram_top_k(a_indptr, a_indices, a_data, b_indptr, b_indices, b_data, n_users, n_items, k)",
    "itemknn_recommend_items(w_indptr, w_indices, w_data, user_indptr, user_indices, user_data, user_id, n, exclude_indptr, exclude_indices, n_items)",
    "userknn_top_k(indptr, indices, data, k)",
    "userknn_gram_top_k(a_indptr, a_indices, a_data, b_indptr, b_indices, b_data, n_users, n_items, k)",
    "userknn_recommend_items(w_indptr, w_indices, w_data, user_indptr, user_indices, user_data, user_id, n, exclude_indptr, exclude_indices, n_items)",
    "fpmc_fit(indptr, indices, timestamps, n_users, n_items, factors, max_time_steps, learning_rate, regularization, iterations, seed, verbose)",
    "fm_fit(indptr, indices, y, n_samples, n_features, factors, learning_rate, regularization, iterations, seed, verbose)",
    "fm_predict(indptr, indices, w0, w, v, factors, n_samples)",
    "lightgcn_fit(u_indptr, u_indices, i_indptr, i_indices, n_users, n_items, factors, k_layers, learning_rate, lambda_, ssl_ratio, ssl_temp, ssl_weight, iterations, seed, verbose)",
    "sasrec_fit(sequences, timestamps, n_items, factors, n_layers, max_seq, max_time_steps, learning_rate, lambda_, iterations, seed, verbose)",
    "sasrec_predict(item_emb_matrix, time_emb_matrix, sequences, timestamps, max_seq, max_time_steps, exclude_seen, n_items, k)",
    "bert4rec_fit(sequences, n_items, factors, n_layers, max_seq, mask_prob, learning_rate, lambda_, iterations, seed, verbose)",
    "bert4rec_predict(item_emb_matrix, sequences, max_seq, exclude_seen, n_items, k)",
    "ndcg_at_k(actual, predicted, k)",
    "precision_at_k(actual, predicted, k)",
    "recall_at_k(actual, predicted, k)",
    "hit_rate_at_k(actual, predicted, k)",
    "metrics_batch(actual_indptr, actual_flat, pred, k)",
    "leave_one_out(user_ids, item_ids, timestamps=None)",
    "train_test_split(user_ids, test_ratio)",
    "svd_fit(indptr, indices, data, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose)",
    "svd_recommend_items(user_factors, item_factors, user_biases, item_biases, global_mean, user_id, n, exclude_indptr, exclude_indices)",
    "svd_recommend_users(user_factors, item_factors, user_biases, item_biases, global_mean, item_id, n)",
    "svd_recommend_all(user_factors, item_factors, user_biases, item_biases, global_mean, n, exclude_indptr, exclude_indices)",
    "svdpp_fit(indptr, indices, data, n_users, n_items, factors, learning_rate, regularization, iterations, seed, verbose)",
    "svdpp_recommend_items(user_factors, item_factors, y_factors, user_biases, item_biases, global_mean, user_id, n, exclude_indptr, exclude_indices, interact_indptr, interact_indices)",
    "svdpp_recommend_users(user_factors, item_factors, y_factors, user_biases, item_biases, global_mean, item_id, n, interact_indptr, interact_indices)",
    "svdpp_recommend_all(user_factors, item_factors, y_factors, user_biases, item_biases, global_mean, n, exclude_indptr, exclude_indices, interact_indptr, interact_indices)",
    "pca_fit(data, n_components, svd_solver)",
    "pca_transform(data, mean, components)",
    "pipeline_batch_recommend(retriever_user_factors_list, retriever_item_factors_list, n_users, n_items_list, k_factors_list, top_k, retrieve_k, merge_strategy, exclude_indptr, exclude_indices, reranker_user_factors=None, reranker_item_factors=None, n_reranker_items=0, k_rerank=0)",
    "AnnIndex(data, n_trees=10, leaf_size=30, seed=42)",
    "KernIncrementalPCA(n_components, n_features)",
    "nn_descent_build(data, k, max_iters=12, delta=0.001, seed=42)",
    "pacmap_fit(data, n_components=2, n_neighbors=10, mn_ratio=0.5, fp_ratio=2.0, num_iters=450, lr=1.0, seed=42)",
    "cross_validate_als(users, items, values, n_users, n_items, factors_list, regularization_list, alpha_list, iterations_list, use_eals_list, eals_iters_list, cg_iters_list, use_cholesky_list, seed_list, anderson_m_list, popularity_weighting_list, use_biases_list, n_folds, k, metric, fold_seed, verbose)",
    "cross_validate_generic(kind, users, items, values, n_users, n_items, factors_list, regularization_list, iterations_list, seed_list, alpha_list, use_eals_list, eals_iters_list, cg_iters_list, use_cholesky_list, anderson_m_list, popularity_weighting_list, use_biases_list, learning_rate_list, k_layers_list, n_folds, k, metric, fold_seed, verbose)",
    "nmf_fit(indptr, indices, data, n_users, n_items, factors, iterations, regularization, seed, verbose)",
    "tfidf_cosine_similarity(texts, max_features, ngram_min, ngram_max)",
};

// The methods of the three classes.
const char* const kMethodSignatures[] = {
    "add_chunk($self, txn_ids, item_ids)",
    "mine_fpgrowth($self, min_support, max_len)",
    "mine_eclat($self, min_support, max_len)",
    "mine_negfin($self, min_support, max_len)",
    "reset($self)",
    "partial_fit($self, data)",
    "kneighbors($self, queries, n_neighbors, search_k=None)",
};

// A runtime twin of the parser's contract, written independently: split on
// commas, strip, split on '='.
struct Expected {
    std::string name;
    std::vector<std::string> params;
    std::vector<std::string> defaults;
};

Expected split(std::string_view text) {
    Expected e;
    const auto open = text.find('(');
    e.name = std::string(text.substr(0, open));
    std::string inner(text.substr(open + 1, text.size() - open - 2));
    std::string cur;
    auto flush = [&] {
        std::string p = cur;
        while (!p.empty() && p.front() == ' ') p.erase(p.begin());
        cur.clear();
        if (p.empty() || p == "$self") return;
        const auto eq = p.find('=');
        e.params.push_back(p.substr(0, eq));
        e.defaults.push_back(eq == std::string::npos ? "" : p.substr(eq + 1));
    };
    for (char c : inner) {
        if (c == ',') flush(); else cur += c;
    }
    flush();
    return e;
}

template <std::size_t N>
void expect_matches(const lodven::sig::Signature<N>& s, std::string_view text) {
    const Expected e = split(text);
    EXPECT_EQ(s.name, e.name) << text;
    ASSERT_EQ(N, e.params.size()) << text;
    std::size_t required = 0;
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(s.params[i].name, e.params[i]) << text;
        EXPECT_EQ(s.params[i].default_text, e.defaults[i]) << text;
        required += e.defaults[i].empty();
    }
    EXPECT_EQ(s.n_required, required) << text;
}

// Parses at run time through the same constexpr code.
template <std::size_t N>
lodven::sig::Signature<N> parse_n(std::string_view text) {
    return lodven::sig::parse<N>(text);
}

void check_runtime(std::string_view text) {
    const std::size_t n = lodven::sig::count_params(text);
    ASSERT_LE(n, lodven::sig::kMaxParams) << text;
    // Dispatch on the count for the sizes in use (0 .. 25 parameters).
    switch (n) {
#define CASE(K) case K: expect_matches(parse_n<K>(text), text); break;
        CASE(0) CASE(1) CASE(2) CASE(3) CASE(4) CASE(5) CASE(6) CASE(7) CASE(8) CASE(9)
        CASE(10) CASE(11) CASE(12) CASE(13) CASE(14) CASE(15) CASE(16) CASE(17) CASE(18)
        CASE(19) CASE(20) CASE(21) CASE(22) CASE(23) CASE(24) CASE(25)
#undef CASE
        default: FAIL() << "no case for " << n << " parameters: " << text;
    }
}

TEST(Signature, EveryModuleAndMethodSignatureParses) {
    for (const char* t : kModuleSignatures) check_runtime(t);
    for (const char* t : kMethodSignatures) check_runtime(t);
}

// The longest list of the module is parsed in constant evaluation.
constexpr auto kLongest = lodven::sig::signature_of<
    "cross_validate_generic(kind, users, items, values, n_users, n_items, factors_list, "
    "regularization_list, iterations_list, seed_list, alpha_list, use_eals_list, eals_iters_list, "
    "cg_iters_list, use_cholesky_list, anderson_m_list, popularity_weighting_list, use_biases_list, "
    "learning_rate_list, k_layers_list, n_folds, k, metric, fold_seed, verbose)">;
static_assert(kLongest.size() == 25 && kLongest.n_required == 25);
static_assert(kLongest.index("verbose") == 24 && kLongest.index("kind") == 0);

constexpr auto kDefaults = lodven::sig::signature_of<
    "pacmap_fit(data, n_components=2, n_neighbors=10, mn_ratio=0.5, fp_ratio=2.0, num_iters=450, "
    "lr=1.0, seed=42)">;
static_assert(kDefaults.n_required == 1);
static_assert(kDefaults.params[3].kind == DefaultKind::Float);
static_assert(kDefaults.params[7].kind == DefaultKind::Integer);
static_assert(kDefaults.params[7].default_text == "42");

constexpr auto kMethod = lodven::sig::signature_of<"kneighbors($self, queries, n_neighbors, search_k=None)">;
static_assert(kMethod.size() == 3 && kMethod.n_required == 2);
static_assert(kMethod.params[2].kind == DefaultKind::None);

constexpr auto kBare = lodven::sig::signature_of<"reset($self)">;
static_assert(kBare.size() == 0 && kBare.name == "reset");

constexpr auto kBools = lodven::sig::signature_of<"f(a, b=True, c=False, d=-3, e=0.001)">;
static_assert(kBools.params[1].kind == DefaultKind::True && kBools.params[2].kind == DefaultKind::False);
static_assert(kBools.params[3].kind == DefaultKind::Integer && kBools.params[4].kind == DefaultKind::Float);

// Malformed texts: each throws (in constant evaluation that is a build error).
TEST(Signature, MalformedTextsAreRefused) {
    const char* bad[] = {
        "f(a=1, b)",       // required after default
        "f(a, a)",         // repeated name
        "f(1a)",           // not an identifier
        "f(a=x)",          // unsupported literal
        "f(a=1.)",         // malformed float
        "f(a",             // no closing parenthesis
        "(a)",             // no name
    };
    for (const char* t : bad) {
        bool threw = false;
        try {
            check_runtime(t);
        } catch (const lodven::sig::SignatureError&) {
            threw = true;
        }
        EXPECT_TRUE(threw) << t;
    }
}

}  // namespace
