// TF-IDF cosine similarity (see content_based.hpp for the rules).
//
// Work plan for n texts:
//   1. texts in blocks: each block is lower-cased and cut into pieces in
//      parallel (ICU is the costly part), then its pieces are interned on the
//      calling thread in text order (token ids, then n-gram term ids);
//   2. the vocabulary: counted terms ordered by (df desc, bytes asc), cut;
//   3. the sparse weight rows, normalised, and their column lists (CSC);
//   4. the n x n products, one result row per task on the pool.
// An n-gram is interned as (term of its first n-1 tokens, last token), so a
// gram's bytes are built only for the terms that reach the vocabulary sort.
#include "content_based.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include "hash.hpp"
#include "pool.hpp"
#include "ragged.hpp"

namespace lodven {

std::string_view TextBlock::text(std::size_t i) const {
    const std::span<const char> t = RaggedView<char>{offsets, bytes}.row(i, "text offsets out of range");
    return {t.data(), t.size()};
}

std::string unicode_version() {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(v, text);
    return text;
}

namespace tfidf_detail {
namespace {

// The stop-word table, 118 entries (one-letter entries can never match, since
// one-byte pieces are dropped before the lookup).
constexpr std::array<std::string_view, 118> kStopWords = {
    "a", "an", "the", "and", "or", "but", "in", "on", "at", "to", "for", "of", "with", "by",
    "from", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do",
    "does", "did", "will", "would", "could", "should", "may", "might", "shall", "can", "need",
    "dare", "ought", "used", "not", "no", "nor", "so", "if", "than", "too", "very", "just",
    "about", "above", "after", "again", "all", "also", "am", "any", "because", "before",
    "between", "both", "each", "few", "further", "get", "got", "her", "here", "him", "his",
    "how", "i", "into", "it", "its", "me", "more", "most", "my", "new", "now", "only", "other",
    "our", "out", "over", "own", "s", "same", "she", "some", "still", "such", "t", "that",
    "their", "them", "then", "there", "these", "they", "this", "those", "through", "under", "up",
    "us", "we", "what", "when", "where", "which", "while", "who", "whom", "why", "you", "your"};

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kStop = kNone - 1;  // a piece that is a stop word

// ASCII letters and digits.
constexpr bool ascii_word(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool word_char(UChar32 c) {
    if (c < 0x80) return c >= 0 && ascii_word(static_cast<unsigned char>(c));
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    return (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// One ICU case map for the root locale, shared read-only by every thread.
const UCaseMap* root_case_map() {
    static const UCaseMap* map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        if (U_FAILURE(status) || m == nullptr) fail(std::string("ICU case map: ") + u_errorName(status));
        return m;
    }();
    return map;
}

// Lower-cases `text` into `out` (replacing its contents).
void lower_into(std::string_view text, Vec<char>& out) {
    out.clear();
    bool ascii = true;
    for (unsigned char c : text) ascii &= c < 0x80;
    if (ascii) {
        out.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        return;
    }
    LODVEN_ENSURE(text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 3),
                  "text too long for the case mapping");
    const auto len = static_cast<std::int32_t>(text.size());
    // Full lower-case mappings grow a text by at most 3/2 (2 bytes to 3);
    // the second pass is there for safety only.
    std::int32_t cap = len + len / 2 + 16;
    for (int pass = 0; pass < 2; ++pass) {
        out.resize(static_cast<std::size_t>(cap));
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t n =
            ucasemap_utf8ToLower(root_case_map(), out.data(), cap, text.data(), len, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            cap = n;
            continue;
        }
        if (U_FAILURE(status)) fail(std::string("ICU lower-case mapping: ") + u_errorName(status));
        out.resize(static_cast<std::size_t>(n));
        return;
    }
    fail("ICU lower-case mapping: buffer size");
}

// Appends to `pieces` the (offset, length) of every word piece of `s` that is
// at least two bytes long.
void long_pieces(std::string_view s, Vec<std::pair<std::uint32_t, std::uint32_t>>& pieces) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0, start = -1;
    auto close = [&](std::int32_t end) {
        if (start >= 0 && end - start >= 2)
            pieces.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start));
        start = -1;
    };
    while (i < n) {
        const std::int32_t at = i;
        bool word;
        if (p[i] < 0x80) {
            word = ascii_word(p[i]);
            ++i;
        } else {
            UChar32 c;
            U8_NEXT(p, i, n, c);
            word = c >= 0 && word_char(c);  // an ill-formed sequence separates
        }
        if (word) {
            if (start < 0) start = at;
        } else {
            close(at);
        }
    }
    close(n);
}

// One text after step 1: its lower-cased bytes and long pieces.
struct Lowered {
    Vec<char> bytes;
    Vec<std::pair<std::uint32_t, std::uint32_t>> pieces;
};

// Distinct token bytes, stored in chunks that never move, so the map's keys
// stay valid while it grows.
class TokenArena {
public:
    std::string_view store(std::string_view s) {
        if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < s.size()) {
            chunks_.emplace_back();
            chunks_.back().reserve(std::max<std::size_t>(kChunk, s.size()));
        }
        Vec<char>& c = chunks_.back();
        const std::size_t at = c.size();
        c.insert(c.end(), s.begin(), s.end());
        return {c.data() + at, s.size()};
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    Vec<Vec<char>> chunks_;
};

// An interned term: its first n-1 tokens (a term id, kNone for a unigram and
// for the empty term) and its last token (kNone for the empty term).
struct Term {
    std::uint32_t prefix;
    std::uint32_t token;
    std::uint64_t df = 0;
    std::uint64_t stamp = 0;  // 1 + the last text that counted it, 0 for none
};

struct Interner {
    TokenArena arena;
    HashMap<std::string_view, std::uint32_t> piece_ids;  // kStop for stop words
    Vec<std::string_view> tokens;
    Vec<std::uint32_t> unigram;                     // token id -> term id, or kNone
    HashMap<std::uint64_t, std::uint32_t> longer;  // (prefix << 32 | token) -> term id
    Vec<Term> terms;
    std::uint32_t empty_term = kNone;

    std::uint32_t new_term(std::uint32_t prefix, std::uint32_t token) {
        LODVEN_ENSURE(terms.size() < kStop, "more distinct terms than 32-bit ids");
        terms.push_back(Term{prefix, token});
        return static_cast<std::uint32_t>(terms.size() - 1);
    }
    // Token id of a piece, or kStop.
    std::uint32_t token_of(std::string_view piece) {
        auto it = piece_ids.find(piece);
        if (it != piece_ids.end()) return it->second;
        std::uint32_t id = kStop;
        if (!is_stop_word(piece)) {
            LODVEN_ENSURE(tokens.size() < kStop, "more distinct tokens than 32-bit ids");
            id = static_cast<std::uint32_t>(tokens.size());
            piece = arena.store(piece);
            tokens.push_back(piece);
            unigram.push_back(kNone);
        } else {
            piece = arena.store(piece);
        }
        piece_ids.emplace(piece, id);
        return id;
    }
    std::uint32_t unigram_of(std::uint32_t token) {
        std::uint32_t& t = unigram[token];
        if (t == kNone) t = new_term(kNone, token);
        return t;
    }
    std::uint32_t extend(std::uint32_t prefix, std::uint32_t token) {
        const std::uint64_t key = (std::uint64_t{prefix} << 32) | token;
        auto it = longer.find(key);
        if (it != longer.end()) return it->second;
        const std::uint32_t t = new_term(prefix, token);
        longer.emplace(key, t);
        return t;
    }
    std::uint32_t empty() {
        if (empty_term == kNone) empty_term = new_term(kNone, kNone);
        return empty_term;
    }
    // Appends the bytes of term t: its tokens joined by single spaces.
    void append_bytes(std::uint32_t t, Vec<std::uint32_t>& chain, Vec<char>& out) const {
        chain.clear();
        for (std::uint32_t x = t; x != kNone && terms[x].token != kNone; x = terms[x].prefix)
            chain.push_back(terms[x].token);
        for (std::size_t k = chain.size(); k-- > 0;) {
            const std::string_view s = tokens[chain[k]];
            out.insert(out.end(), s.begin(), s.end());
            if (k != 0) out.push_back(' ');
        }
    }
};

// Texts lowered and cut per block, in parallel; a block is then interned
// before the next one is cut, which bounds the memory held by lowered copies.
constexpr std::size_t kTextBlock = 2048;

}  // namespace

std::string lower_case(std::string_view text) {
    Vec<char> out;
    lower_into(text, out);
    return std::string(out.begin(), out.end());
}

Vec<std::string_view> word_pieces(std::string_view lowered) {
    Vec<std::pair<std::uint32_t, std::uint32_t>> long_ones;
    Vec<std::string_view> out;
    // Every piece, short ones included: cut by hand at separators.
    const auto* p = reinterpret_cast<const std::uint8_t*>(lowered.data());
    const auto n = static_cast<std::int32_t>(lowered.size());
    std::int32_t i = 0, start = -1;
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        const bool word = c >= 0 && word_char(c);
        if (word && start < 0) start = at;
        if (!word && start >= 0) {
            out.emplace_back(lowered.data() + start, static_cast<std::size_t>(at - start));
            start = -1;
        }
    }
    if (start >= 0) out.emplace_back(lowered.data() + start, static_cast<std::size_t>(n - start));
    return out;
}

bool is_stop_word(std::string_view piece) {
    if (piece.size() > 7) return false;  // the longest entries have 7 bytes
    for (std::string_view w : kStopWords)
        if (w == piece) return true;
    return false;
}

SparseWeights tfidf_weights(const TextBlock& texts, std::uint64_t max_features,
                            std::uint64_t ngram_min, std::uint64_t ngram_max) {
    const std::size_t n_docs = texts.size();
    SparseWeights w;
    w.indptr = make_vec<std::size_t>(checked_add(n_docs, 1));
    w.term_offsets.push_back(0);

    // Step 1: grams of every text, as term ids, text after text.
    Interner in;
    Vec<std::size_t> gram_ptr = make_vec<std::size_t>(checked_add(n_docs, 1));
    Vec<std::uint32_t> grams;
    Vec<std::uint32_t> toks, cur;
    Vec<Lowered> lowered(std::min(kTextBlock, n_docs));
    const bool any_grams = ngram_min <= ngram_max;
    for (std::size_t b0 = 0; b0 < n_docs; b0 += kTextBlock) {
        const std::size_t nb = std::min(kTextBlock, n_docs - b0);
        if (any_grams) {
            parallel_each(nb, [&](std::size_t r) {
                Lowered& l = lowered[r];
                lower_into(texts.text(b0 + r), l.bytes);
                LODVEN_ENSURE(l.bytes.size() <= std::numeric_limits<std::int32_t>::max(),
                              "text too long");
                l.pieces.clear();
                long_pieces({l.bytes.data(), l.bytes.size()}, l.pieces);
            }, 16);
        }
        for (std::size_t r = 0; r < nb; ++r) {
            const std::size_t d = b0 + r;
            gram_ptr[d] = grams.size();
            if (!any_grams) continue;
            toks.clear();
            const Lowered& l = lowered[r];
            for (auto [off, len] : l.pieces) {
                const std::uint32_t t = in.token_of({l.bytes.data() + off, len});
                if (t != kStop) toks.push_back(t);
            }
            const std::size_t g = toks.size();
            const std::uint64_t stamp = d + 1;
            auto emit = [&](std::uint32_t term) {
                Term& t = in.terms[term];
                if (t.stamp != stamp) {
                    t.stamp = stamp;
                    ++t.df;
                }
                grams.push_back(term);
            };
            // n = 0: the empty term, g + 1 times.
            if (ngram_min == 0) {
                const std::uint32_t e = in.empty();
                for (std::size_t k = 0; k <= g; ++k) emit(e);
            }
            // n = 1 .. min(ngram_max, g): longer grams than the text has
            // tokens do not exist, so the loop stops at g whatever ngram_max.
            const std::uint64_t top = std::min<std::uint64_t>(ngram_max, g);
            if (top == 0) continue;
            cur.resize(g);
            for (std::size_t s = 0; s < g; ++s) cur[s] = in.unigram_of(toks[s]);
            for (std::uint64_t len = 1;; ++len) {
                const std::size_t count = g - static_cast<std::size_t>(len) + 1;
                if (len >= ngram_min)
                    for (std::size_t s = 0; s < count; ++s) emit(cur[s]);
                if (len == top) break;
                for (std::size_t s = 0; s + 1 < count; ++s)
                    cur[s] = in.extend(cur[s], toks[s + static_cast<std::size_t>(len)]);
            }
        }
    }
    gram_ptr[n_docs] = grams.size();
    lowered = Vec<Lowered>();

    // Step 2: the vocabulary. Counted terms with their bytes, ordered by
    // (df desc, bytes asc); distinct terms make the order total.
    Vec<std::uint32_t> counted;
    for (std::uint32_t t = 0; t < in.terms.size(); ++t)
        if (in.terms[t].df != 0) counted.push_back(t);
    Vec<char> bytes;
    Vec<std::size_t> at = make_vec<std::size_t>(in.terms.size());
    Vec<std::size_t> end = make_vec<std::size_t>(in.terms.size());
    {
        Vec<std::uint32_t> chain;
        for (std::uint32_t t : counted) {
            at[t] = bytes.size();
            in.append_bytes(t, chain, bytes);
            end[t] = bytes.size();
        }
    }
    auto bytes_of = [&](std::uint32_t t) {
        return std::string_view(bytes.data() + at[t], end[t] - at[t]);
    };
    auto before = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint64_t dx = in.terms[x].df, dy = in.terms[y].df;
        if (dx != dy) return dx > dy;
        return bytes_of(x) < bytes_of(y);  // char_traits<char> compares as unsigned bytes
    };
    const std::size_t v = static_cast<std::size_t>(std::min<std::uint64_t>(max_features, counted.size()));
    if (v < counted.size()) {
        std::nth_element(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(v), counted.end(), before);
        counted.resize(v);
    }
    std::sort(counted.begin(), counted.end(), before);
    w.n_cols = v;

    Vec<std::uint32_t> col_of = make_vec<std::uint32_t>(in.terms.size(), kNone);
    Vec<double> idf = make_vec<double>(v);
    const double a = static_cast<double>(n_docs) + 1.0;
    for (std::size_t c = 0; c < v; ++c) {
        const std::uint32_t t = counted[c];
        col_of[t] = static_cast<std::uint32_t>(c);
        idf[c] = std::log(a / (static_cast<double>(in.terms[t].df) + 1.0)) + 1.0;
        const std::string_view s = bytes_of(t);
        w.term_bytes.insert(w.term_bytes.end(), s.begin(), s.end());
        w.term_offsets.push_back(w.term_bytes.size());
    }
    if (v == 0) return w;  // every row empty

    // Step 3: per text, its vocabulary columns counted (tf), weighted and
    // normalised; columns ascending.
    Vec<std::uint32_t> cols;
    for (std::size_t d = 0; d < n_docs; ++d) {
        w.indptr[d] = w.cols.size();
        cols.clear();
        for (std::size_t k = gram_ptr[d]; k < gram_ptr[d + 1]; ++k)
            if (const std::uint32_t c = col_of[grams[k]]; c != kNone) cols.push_back(c);
        std::sort(cols.begin(), cols.end());
        const std::size_t row0 = w.cols.size();
        for (std::size_t k = 0; k < cols.size();) {
            std::size_t e = k;
            double tf = 0.0;
            while (e < cols.size() && cols[e] == cols[k]) {
                tf += 1.0;
                ++e;
            }
            w.cols.push_back(cols[k]);
            w.values.push_back(idf[cols[k]] * tf);
            k = e;
        }
        double s = 0.0;
        for (std::size_t k = row0; k < w.values.size(); ++k) s += w.values[k] * w.values[k];
        if (s > 0.0) {
            const double norm = std::sqrt(s);
            for (std::size_t k = row0; k < w.values.size(); ++k) w.values[k] = w.values[k] / norm;
        }
    }
    w.indptr[n_docs] = w.cols.size();
    return w;
}

Vec<float> cosine_of_rows(const SparseWeights& w) {
    const std::size_t n = w.indptr.empty() ? 0 : w.indptr.size() - 1;
    Vec<float> out = make_vec<float>(checked_mul(n, n));
    if (n == 0 || w.n_cols == 0) return out;

    // Columns as lists of (row, value), rows ascending.
    Vec<std::size_t> cptr = make_vec<std::size_t>(w.n_cols + 1);
    for (std::uint32_t c : w.cols) ++cptr[c + 1];
    for (std::size_t c = 0; c < w.n_cols; ++c) cptr[c + 1] += cptr[c];
    Vec<std::uint32_t> crow = make_vec<std::uint32_t>(w.cols.size());
    Vec<double> cval = make_vec<double>(w.cols.size());
    {
        Vec<std::size_t> fill(cptr.begin(), cptr.end() - 1);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t k = w.indptr[r]; k < w.indptr[r + 1]; ++k) {
                const std::size_t p = fill[w.cols[k]]++;
                crow[p] = static_cast<std::uint32_t>(r);
                cval[p] = w.values[k];
            }
    }

    // Row i of the result: acc[j] += x_ik * x_jk over the columns k of row
    // i in ascending order, so every acc[j] adds the shared columns of rows
    // i and j in column order; sim[j][i] adds the same products in the same
    // order, so the matrix is exactly symmetric.
    parallel_blocks(n, 8, [&](std::size_t r0, std::size_t r1) {
        Vec<double> acc = make_vec<double>(n);
        for (std::size_t i = r0; i < r1; ++i) {
            for (std::size_t k = w.indptr[i]; k < w.indptr[i + 1]; ++k) {
                const double x = w.values[k];
                const std::uint32_t c = w.cols[k];
                for (std::size_t p = cptr[c]; p < cptr[c + 1]; ++p) acc[crow[p]] += x * cval[p];
            }
            float* row = out.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) {
                row[j] = static_cast<float>(acc[j]);
                acc[j] = 0.0;
            }
            row[i] = 0.0f;
        }
    });
    return out;
}

}  // namespace tfidf_detail

Vec<float> tfidf_cosine_similarity(const TextBlock& texts, std::uint64_t max_features,
                                   std::uint64_t ngram_min, std::uint64_t ngram_max) {
    const tfidf_detail::SparseWeights w =
        tfidf_detail::tfidf_weights(texts, max_features, ngram_min, ngram_max);
    return tfidf_detail::cosine_of_rows(w);
}

}  // namespace lodven
