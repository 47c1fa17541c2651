// The compile-time signature parser: names, required counts and default
// kinds, and the failures a malformed text must produce. The module's own
// texts are checked from Python, where they are read back.
#include <gtest/gtest.h>

#include <string_view>

#include "binding/signature.hpp"

namespace {

using lodven::sig::DefaultKind;

// Parses at run time through the same constexpr code, dispatching on the
// parameter count (the malformed texts below have at most two).
template <std::size_t N>
void parse_n(std::string_view text) {
    (void)lodven::sig::parse<N>(text);
}

void parse_at_run_time(std::string_view text) {
    switch (lodven::sig::count_params(text)) {
        case 0: parse_n<0>(text); break;
        case 1: parse_n<1>(text); break;
        case 2: parse_n<2>(text); break;
        default: FAIL() << "no case for the parameter count of " << text;
    }
}

// The module's longest list, parsed in constant evaluation.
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
            parse_at_run_time(t);
        } catch (const lodven::sig::SignatureError&) {
            threw = true;
        }
        EXPECT_TRUE(threw) << t;
    }
}

}  // namespace
