// Timings of the SGD trainers' pieces that the Python benchmarks cannot
// reach: the shared-row steps of SVD against the in-place ones on one thread,
// and the epoch shuffle's sequential loop against its parallel form by
// reservations. Not a test: it prints times and asserts nothing.
//
//   lodven_bench_sgd svd                   five SVD epochs, in place and shared
//   lodven_bench_sgd shuffle [N ...]       the shuffles at N entries (default
//                                          1M, 10M, 2^25)
//
// The pool takes its thread count from LODVEN_NUM_THREADS; run each count in
// its own process. Built with -DLODVEN_BENCH=ON (bench/README.md).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pool.hpp"
#include "shuffle.hpp"
#include "svd.hpp"
#include "svd_detail.hpp"

namespace {

using namespace lodven;
using clock_type = std::chrono::steady_clock;

// The time of one call of f, in seconds.
template <class F>
double seconds(F&& f) {
    const auto t0 = clock_type::now();
    f();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The median of `reps` timed calls of f(r), in seconds.
template <class F>
double median_of(int reps, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = clock_type::now();
        f(std::uint64_t(r));
        t.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The cost of the shared-row SGD steps of SVD against the in-place ones, both
// on one thread (so no other core takes the rows' lines): 1M ratings of
// 20,000 users on 5,000 items (item weight 1/(rank+20)^1.1), five epochs,
// median of three, less the same with no epoch (start and layout).
void svd_steps() {
    const std::size_t nu = 20000, ni = 5000, n = 1000000;
    std::mt19937_64 g(5);
    std::vector<double> w(ni);
    for (std::size_t i = 0; i < ni; ++i) w[i] = 1.0 / std::pow(double(i) + 20.0, 1.1);
    std::discrete_distribution<std::int32_t> item(w.begin(), w.end());
    std::vector<std::int64_t> indptr(nu + 1);
    std::vector<std::int32_t> ids(n);
    std::vector<float> vals(n);
    for (std::size_t p = 0; p < n; ++p) {
        ids[p] = item(g);
        vals[p] = float(1 + g() % 5);
    }
    for (std::size_t u = 0; u <= nu; ++u) indptr[u] = std::int64_t(u * n / nu);
    for (std::size_t k : {2, 16, 50, 100}) {
        SvdSettings s;
        s.n_users = nu;
        s.n_items = ni;
        s.factors = k;
        s.learning_rate = 0.005f;
        s.regularization = 0.02f;
        s.seed = 7;
        auto epochs = [&](bool shared, std::size_t count) {
            s.iterations = count;
            return median_of(3, [&](std::uint64_t) {
                svd_detail::svd_train_with(indptr, ids, vals, s, 1, shared);
            });
        };
        const double own = epochs(false, 5) - epochs(false, 0);
        const double shared = epochs(true, 5) - epochs(true, 0);
        std::printf("k %zu: five epochs in place %.1f ms, shared rows %.1f ms (x%.2f)\n", k,
                    own * 1e3, shared * 1e3, shared / own);
    }
}

// 12-byte records like SVD's ratings.
struct Rec {
    std::uint32_t a, b;
    float c;
};

// The shuffles of n entries of type T, the loop and the reservations taking
// turns, seven of each: the fastest of each (the machine is shared, and
// the reservations need every core free).
template <class T>
void shuffle_pair(std::size_t n, const char* what) {
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&v[i], &i, std::min(sizeof(T), sizeof(i)));
    ShuffleScratch sc;
    double serial = INFINITY, res = INFINITY;
    for (std::uint64_t r = 0; r < 7; ++r) {
        serial = std::min(serial, seconds([&] { shuffle_serial(std::span<T>(v), r); }));
        res = std::min(res, seconds([&] { shuffle_parallel(std::span<T>(v), r, sc); }));
    }
    std::printf("n %zu threads %zu, %s: loop %.1f ms, reservations %.1f ms (x%.2f)\n", n,
                pool_threads(), what, serial * 1e3, res * 1e3, serial / res);
    std::fflush(stdout);
}

void shuffles(std::vector<std::size_t> sizes) {
    if (sizes.empty()) sizes = {1000000, 10000000, std::size_t{1} << 25};
    for (std::size_t n : sizes) {
        shuffle_pair<Rec>(n, "12-byte entries");
        shuffle_pair<std::uint64_t>(n, "8-byte entries");
        shuffle_pair<std::uint32_t>(n, "4-byte entries");
    }
}

}  // namespace

int main(int argc, char** argv) {
    ensure_pool();
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "svd") {
        svd_steps();
    } else if (what == "shuffle") {
        std::vector<std::size_t> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
        shuffles(sizes);
    } else {
        std::fprintf(stderr, "usage: %s svd | shuffle [N ...]\n", argv[0]);
        return 2;
    }
    return 0;
}
