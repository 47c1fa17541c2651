// The module's own line-buffered writer on file descriptor 1 (standard
// output), used for verbose training tables. It bypasses the interpreter's
// sys.stdout on purpose: training runs without the interpreter lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The rule under a table header and above its closing line: two blanks,
// `dashes` '-' characters, a newline.
void print_rule(std::size_t dashes);

// Verbose-table fields: "{:>4}" epoch, "{:>10.0}" throughput (count / secs,
// "inf" when no time passed), "{:>6.2}s" seconds, "{:.1}s" total.
std::string epoch_field(std::size_t epoch);
std::string throughput_field(double count, double secs);
std::string seconds_field(double secs);
// "  Total time: {:.1}s\n" after the closing rule of `dashes` dashes.
void print_table_end(std::size_t dashes, double total_secs);

// Times of the tables, from the monotonic clock, in seconds as float64:
// whole seconds plus nanoseconds / 1e9 (a running total carries the
// nanoseconds into the seconds).
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    void add(std::chrono::nanoseconds d);
    double seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
};

double seconds_of(std::chrono::steady_clock::duration d);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return seconds_of(std::chrono::steady_clock::now() - start);
}

}  // namespace lodven
