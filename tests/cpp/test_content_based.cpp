// TF-IDF internals: the sparse row products against the dense sum over every
// column in column order (the same bits), the case mapping and the cut into
// word pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "content_based.hpp"

namespace {

using namespace lodven;
using namespace lodven::tfidf_detail;

TEST(TfidfRows, SparseProductsEqualTheDenseColumnOrderSums) {
    std::mt19937 gen(3);
    std::vector<std::string> texts;
    for (int d = 0; d < 120; ++d) {
        std::string t;
        const int len = static_cast<int>(gen() % 25);
        for (int k = 0; k < len; ++k) t += "w" + std::to_string(gen() % 60) + " ";
        texts.push_back(t);
    }
    Vec<char> bytes;
    Vec<std::size_t> offsets{0};
    for (const auto& t : texts) {
        bytes.insert(bytes.end(), t.begin(), t.end());
        offsets.push_back(bytes.size());
    }
    const TextBlock block{bytes, offsets};
    const SparseWeights w = tfidf_weights(block, 80, 1, 2);
    ASSERT_EQ(w.n_cols, 80u);
    const std::size_t n = texts.size();
    std::vector<double> dense(n * w.n_cols, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = w.indptr[i]; k < w.indptr[i + 1]; ++k) {
            if (k > w.indptr[i]) ASSERT_LT(w.cols[k - 1], w.cols[k]);
            dense[i * w.n_cols + w.cols[k]] = w.values[k];
        }
    const Vec<float> sim = cosine_of_rows(w);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double acc = 0.0;
            for (std::size_t c = 0; c < w.n_cols; ++c) acc += dense[i * w.n_cols + c] * dense[j * w.n_cols + c];
            const float want = i == j ? 0.0f : static_cast<float>(acc);
            ASSERT_EQ(sim[i * n + j], want) << i << "," << j;
        }
    // The vocabulary is in (df desc, bytes asc) order: a term before the
    // longer ones it begins.
    for (std::size_t c = 0; c + 1 < w.n_cols; ++c) ASSERT_NE(w.term(c), w.term(c + 1));
}

TEST(TfidfText, LowerCaseAndPieces) {
    EXPECT_EQ(lower_case("ΣΟΦΟΣ ΟΔΟΣ"), "σοφος οδος");
    EXPECT_EQ(lower_case("İ"), "i\xCC\x87");
    EXPECT_EQ(lower_case("ABC def"), "abc def");
    const auto p = word_pieces("don't snake_case x²");
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], "don");
    EXPECT_EQ(p[1], "t");
    EXPECT_EQ(p[4], "x²");
    EXPECT_TRUE(is_stop_word("through"));
    EXPECT_FALSE(is_stop_word("throughs"));
    EXPECT_FALSE(unicode_version().empty());
}

}  // namespace
