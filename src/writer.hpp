// The module's own line-buffered writer on file descriptor 1 (standard
// output), used for verbose training tables. It bypasses the interpreter's
// sys.stdout on purpose: training runs without the interpreter lock.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lodven {

// Appends text; every complete line is written to fd 1 at once. A failed
// write is an internal failure.
void stdout_write(std::string_view text);

// Formats with {fmt} and writes through stdout_write.
template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
    stdout_write(fmt::format(f, std::forward<Args>(args)...));
}

// Number texts of the verbose tables:
//  - shortest decimal that reads back as the same value, never an exponent,
//    whole numbers without a decimal point (1.0 -> "1");
//  - fixed decimals rounded to nearest;
//  - NaN as "NaN", infinities as "inf" / "-inf".
std::string num_shortest(double v);
std::string num_shortest(float v);
std::string num_fixed(double v, int decimals);

// Right-aligns `s` in `width` columns.
std::string pad_left(std::string s, std::size_t width);

}  // namespace lodven
