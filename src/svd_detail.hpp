// The verbose table shared by the SVD and SVD++ trainers.
#pragma once

#include <cstddef>

#include "svd.hpp"

namespace lodven::svd_detail {

inline constexpr std::size_t kRule = 48;

// Title (a whole line), the sizes, the settings with mu to 4 decimals, the
// column header and the rule.
void print_header(const char* title, const SvdSettings& s, std::size_t n_ratings, float mu);

// "  {:>4} | {:>12.6} | {:>10.0} | {:>6.2}s"
void print_row(std::size_t epoch, double rmse, std::size_t n_ratings, double secs);

}  // namespace lodven::svd_detail
