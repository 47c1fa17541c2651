// What the SVD and SVD++ trainers share: the seeded start and the verbose
// table.
#pragma once

#include <cstddef>

#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "svd.hpp"

namespace lodven::svd_detail {

inline constexpr std::size_t kRule = 48;

// mu, user factors from `seed`, item factors from seed + 1, zero biases.
template <class Model>
void start_model(Model& m, const SvdSettings& s, std::span<const float> data) {
    m.global_mean = mean_f32(data);
    m.user_factors = seeded_factors(s.n_users, s.factors, kTableStream.seed_of(s.seed, 0));
    m.item_factors = seeded_factors(s.n_items, s.factors, kTableStream.seed_of(s.seed, 1));
    m.user_biases = make_table<float>(s.n_users);
    m.item_biases = make_table<float>(s.n_items);
}

// Title (a whole line), the sizes, the settings with mu to 4 decimals, the
// column header and the rule.
void print_header(const char* title, const SvdSettings& s, std::size_t n_ratings, float mu);

// "  {:>4} | {:>12.6} | {:>10.0} | {:>6.2}s"
void print_row(std::size_t epoch, double rmse, std::size_t n_ratings, double secs);

// svd_train for T chunks per epoch (svd_train passes the pool's thread
// count) and, with `shared_rows`, the shared-row steps of several threads
// run at once even for a lone chunk or few ratings: at T = 1 both step
// paths must give the same bits.
SvdModel svd_train_with(std::span<const std::int64_t> indptr,
                        std::span<const std::int32_t> indices, std::span<const float> data,
                        const SvdSettings& s, std::size_t T, bool shared_rows);

}  // namespace lodven::svd_detail
