// Timings of the tidset kernels on every path this machine can run: packing
// many tidsets through one mask (the log-step extract against PEXT), and
// the word loops it is weighed against (an AND with its count, the counts of
// many tidsets under one mask). Prints nanoseconds per source and per
// 128-bit word of the mask, and packing's price in AND-and-count words (the
// unit of the miners' cost models) beside the cost model's own figure
// (tid_pack_word_cost). Not a test: it asserts nothing. Built with
// -DLODVEN_BENCH=ON (bench/README.md):
//
//   lodven_bench_tid [WORDS]       masks of WORDS words (default 400: 51,200 rows)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tid_kernels.hpp"

namespace {

using namespace lodven;
using clock_type = std::chrono::steady_clock;

// The fastest of seven turns of f, in nanoseconds.
template <class F>
double best_ns(F&& f) {
    double best = 1e300;
    for (int turn = 0; turn < 7; ++turn) {
        const auto t0 = clock_type::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
    }
    return best;
}

std::vector<TidWord> words_of(std::mt19937_64& g, std::size_t n, double density) {
    std::bernoulli_distribution bit(density);
    std::vector<TidWord> w(n, TidWord{0, 0});
    for (auto& x : w)
        for (int b = 0; b < 64; ++b) {
            x.lo |= std::uint64_t{bit(g)} << b;
            x.hi |= std::uint64_t{bit(g)} << b;
        }
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 400;
    if (argc > 1) {
        char* end = nullptr;
        n = std::strtoull(argv[1], &end, 10);
        if (argc > 2 || *end != '\0' || n == 0 || n > (std::size_t{1} << 24)) {
            std::fprintf(stderr, "usage: lodven_bench_tid [WORDS]  (1 to 16777216 words of 128 rows; default 400)\n");
            return 2;
        }
    }
    std::printf("# mask of %zu words; the process's own path: %s\n", n, tid_path_name(tid_path()));
    std::printf("| path | mask density | sources | pack ns/src/word | and-count ns/word | count-many ns/src/word | "
                "pack in and-count words | cost model's |\n|---|---|---|---|---|---|---|---|\n");
    std::mt19937_64 g(7);
    const std::size_t max_src = 64;
    std::vector<std::vector<TidWord>> src, out;
    for (std::size_t s = 0; s < max_src; ++s) src.push_back(words_of(g, n, 0.4));
    std::vector<TidWord> scratch(n);
    for (const TidPath path : {TidPath::bmi2, TidPath::avx2, TidPath::portable}) {
        if (!tid_path_runs(path)) continue;
        const TidKernels& p = tid_kernels_of(path);
        for (const double density : {0.02, 0.1, 0.3, 0.5}) {
            const auto m = words_of(g, n, density);
            std::size_t bits = 0;
            for (const auto& w : m) bits += static_cast<std::size_t>(__builtin_popcountll(w.lo) + __builtin_popcountll(w.hi));
            const std::size_t out_words = tid_words(bits);
            out.assign(max_src, std::vector<TidWord>(out_words));
            for (const std::size_t n_src : {1u, 4u, 16u, 64u}) {
                std::vector<const TidWord*> sp;
                std::vector<TidWord*> op;
                std::vector<std::uint64_t> counts(n_src);
                for (std::size_t s = 0; s < n_src; ++s) {
                    sp.push_back(src[s].data());
                    op.push_back(out[s].data());
                }
                const double per = static_cast<double>(n_src) * static_cast<double>(n);
                const double pack = best_ns([&] { p.compress_many(m.data(), n, sp.data(), n_src, op.data(), out_words); }) / per;
                const double andc = best_ns([&] {
                    for (std::size_t s = 0; s < n_src; ++s) p.and_count(m.data(), sp[s], scratch.data(), n, 0);
                }) / per;
                const double cnt = best_ns([&] { p.count_many(m.data(), n, sp.data(), n_src, 0, nullptr, nullptr, counts.data()); }) / per;
                std::printf("| %s | %.2f | %zu | %.2f | %.2f | %.2f | %.2f | %.2f |\n", tid_path_name(p.path), density,
                            n_src, pack, andc, cnt, pack / andc, tid_pack_word_cost(p.path));
            }
        }
    }
    return 0;
}
