// Entry point of the content-based similarity: TF-IDF cosine similarity of a
// list of texts.
#include "frame.hpp"

#include "content_based.hpp"

namespace lodven::py {

LODVEN_FUNCTION(tfidf_cosine_similarity, Lock::released,
                "tfidf_cosine_similarity(texts, max_features, ngram_min, ngram_max)", "") {
    // The texts' UTF-8 bytes in one block (the str objects may change or go
    // once the lock is released).
    Vec<char> bytes;
    Vec<std::size_t> offsets;
    offsets.push_back(0);
    (void)a.list<char>(arg("texts"), [&](PyObject* item) {
        if (!PyUnicode_Check(item)) raise_not_instance(item, "str");
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(item, &n);
        if (p == nullptr) throw PyErrSet{};
        bytes.insert(bytes.end(), p, p + n);
        offsets.push_back(bytes.size());
        return '\0';
    });
    const std::uint64_t max_features = a.usize(arg("max_features"));
    const std::uint64_t ngram_min = a.usize(arg("ngram_min"));
    const std::uint64_t ngram_max = a.usize(arg("ngram_max"));

    const TextBlock texts{bytes, offsets};
    const std::size_t n = texts.size();
    Vec<float> sim = a.work([&] {
        return lodven::tfidf_cosine_similarity(texts, max_features, ngram_min, ngram_max);
    });
    return array2d(std::move(sim), n, n);
}

}  // namespace lodven::py
