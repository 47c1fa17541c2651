// TF-IDF cosine similarity of texts over their word n-grams.
//
// A text is lower-cased by the Unicode full case mapping (ICU's root-locale
// conversion, final sigma included) and cut into words: a word character is
// an ASCII letter or digit or, beyond ASCII, a code point with the Alphabetic
// property or a number category (Nd, Nl, No); everything else separates.
// Pieces of at least two UTF-8 bytes that are not stop words are the tokens;
// n-grams join n consecutive tokens with single spaces. The vocabulary is the
// `max_features` terms of highest document frequency (ties by unsigned byte
// order of the term), each weighted (ln((n + 1) / (df + 1)) + 1) * tf and
// every row scaled to unit length; the result is the n x n matrix of row dot
// products, float32, zero diagonal.
//
// The weight matrix is almost all zeros, so it is kept sparse: a product only
// sums the columns two rows share, in ascending column order. Zero products
// add nothing to a float64 sum of non-negative terms that starts at +0.0, so
// every value is bit for bit the sum over all columns in column order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common.hpp"

namespace lodven {

// The texts as one block of UTF-8 bytes: text i is bytes[offsets[i] ..
// offsets[i+1]); `offsets` holds n + 1 non-decreasing values within `bytes`.
struct TextBlock {
    std::span<const char> bytes;
    std::span<const std::size_t> offsets;
    std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::string_view text(std::size_t i) const;
};

// The n x n similarity matrix, row-major (n = texts.size()).
Vec<float> tfidf_cosine_similarity(const TextBlock& texts, std::uint64_t max_features,
                                   std::uint64_t ngram_min, std::uint64_t ngram_max);

// The Unicode version of the character tables in use (ICU's), e.g. "15.0".
std::string unicode_version();

// Internals exposed for tests.
namespace tfidf_detail {

// The full lower-case mapping of UTF-8 `text` (valid UTF-8 expected).
std::string lower_case(std::string_view text);

// The word pieces of an already lower-cased text, in text order, every piece
// (one-byte ones and stop words included).
Vec<std::string_view> word_pieces(std::string_view lowered);

// True for an entry of the stop-word table (exact bytes).
bool is_stop_word(std::string_view piece);

// The normalised weight matrix in CSR form: row i holds its non-zero columns
// ascending. `n_cols` is the vocabulary size; `terms` the vocabulary in
// column order (`term`).
struct SparseWeights {
    std::size_t n_cols = 0;
    Vec<std::size_t> indptr;
    Vec<std::uint32_t> cols;
    Vec<double> values;
    // Term c is term_bytes[term_offsets[c] .. term_offsets[c+1]).
    Vec<char> term_bytes;
    Vec<std::size_t> term_offsets;
    std::string_view term(std::size_t c) const {
        return {term_bytes.data() + term_offsets[c], term_offsets[c + 1] - term_offsets[c]};
    }
};
SparseWeights tfidf_weights(const TextBlock& texts, std::uint64_t max_features,
                            std::uint64_t ngram_min, std::uint64_t ngram_max);

// Row products of the weights, the n x n result of the public function.
Vec<float> cosine_of_rows(const SparseWeights& w);

}  // namespace tfidf_detail

}  // namespace lodven
