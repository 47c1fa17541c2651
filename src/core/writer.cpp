/*
 * Implements the verbose-table writer. stdout_write gathers text under one mutex and writes to fd
 * 1 only up to the last newline, so each write carries whole lines. The number formatters take
 * {fmt}'s shortest round-trip text and rewrite any exponent as plain positional digits. Duration
 * keeps whole seconds and nanoseconds apart, carrying overflow into the seconds.
 */
#include "writer.hpp"

#include <cmath>
#include <mutex>

#include "common.hpp"

namespace lodven {
namespace {

// Guards g_pending, which holds text after the last newline already written; a trailing partial
// line waits there for a later call.
std::mutex g_out_mutex;
std::string g_pending;

// Expands a shortest-digits text such as "1.5e-07" or "1e+20" into plain
// positional notation.
std::string expand_exponent(const std::string& s) {
    auto epos = s.find_first_of("eE");
    if (epos == std::string::npos) return s;
    std::string mant = s.substr(0, epos);
    int exp = std::stoi(s.substr(epos + 1));
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
        neg = true;
        mant.erase(0, 1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point in mant
    auto dot = mant.find('.');
    if (dot == std::string::npos) {
        digits = mant;
        point = static_cast<int>(mant.size());
    } else {
        digits = mant.substr(0, dot) + mant.substr(dot + 1);
        point = static_cast<int>(dot);
    }
    // point is where the decimal point lands in digits. For "1.5e-07": digits "15", point 1 - 7 =
    // -6, giving "0." + six zeros + "15" = "0.00000015". For "1e+20": point 1 + 20 = 21 ≥ 1 digit,
    // giving "1" and twenty zeros.
    point += exp;
    std::string r;
    if (point <= 0) {
        r = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        r = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        r = digits.substr(0, static_cast<std::size_t>(point)) + "." +
            digits.substr(static_cast<std::size_t>(point));
    }
    return neg ? "-" + r : r;
}

template <class F>
std::string shortest(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", v);  // shortest round-trip digits
    s = expand_exponent(s);
    // {fmt} prints whole numbers without a point already; drop a ".0" tail if any.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

}  // namespace

void stdout_write(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    g_pending.append(text);
    // Everything up to and including the last newline is written in one write; anything after it
    // stays pending.
    auto nl = g_pending.rfind('\n');
    if (nl == std::string::npos) return;
    std::string chunk = g_pending.substr(0, nl + 1);
    g_pending.erase(0, nl + 1);
    if (!write_all(1, chunk)) fail("failed printing to stdout");
}

std::string num_shortest(double v) { return shortest(v); }
std::string num_shortest(float v) { return shortest(v); }

std::string num_fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return fmt::format("{:.{}f}", v, decimals);
}

std::string pad_left(std::string s, std::size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

void print_rule(std::size_t dashes) {
    std::string line(2 + dashes + 1, '-');
    line[0] = line[1] = ' ';
    line.back() = '\n';
    stdout_write(line);
}

std::string epoch_field(std::size_t epoch) { return fmt::format("{:>4}", epoch); }

std::string throughput_field(double count, double secs) {
    return pad_left(num_fixed(count / secs, 0), 10);
}

std::string seconds_field(double secs) { return pad_left(num_fixed(secs, 2), 6); }

void print_table_end(std::size_t dashes, double total_secs) {
    print_rule(dashes);
    stdout_write(fmt::format("  Total time: {}s\n", num_fixed(total_secs, 1)));
}

void Duration::add(std::chrono::nanoseconds d) {
    // A negative duration counts as zero. nanos stays below 1e9: both addends are below 1e9, so
    // one carry suffices, e.g. 900000000 + 200000000 gives secs + 1 and nanos 100000000.
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    secs += ns / 1000000000u;
    std::uint64_t n = nanos + ns % 1000000000u;
    if (n >= 1000000000u) {
        n -= 1000000000u;
        secs += 1;
    }
    nanos = static_cast<std::uint32_t>(n);
}

double seconds_of(std::chrono::steady_clock::duration d) {
    Duration t;
    t.add(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    return t.seconds();
}

}  // namespace lodven
