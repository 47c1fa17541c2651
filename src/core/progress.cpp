/*
 * Draws a one-line progress bar on standard error, built from a template and redrawn in place with
 * a carriage return and erase-to-end-of-line. Each drawing bar sits in a global registry so the
 * failure-report hook can erase every bar. The public methods take the bar's own mutex and then
 * call draw_locked or erase_locked. render turns the template into pieces, measures every piece
 * except wide_bar, gives wide_bar the columns left over, then cuts the line to the terminal width.
 * The report hook takes the registry lock first and then each bar's mutex.
 */
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common.hpp"

namespace lodven {
namespace {

constexpr auto kMinRedraw = std::chrono::milliseconds(50);  // at most 20 redraws a second
constexpr std::size_t kDefaultColumns = 80;
constexpr std::size_t kFixedBarWidth = 40;
// Braille spinner frames, one column each.
constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Asks the terminal behind fd 2 for its size and falls back to 80 columns when the ioctl fails or
// reports zero columns.
std::size_t terminal_columns() {
    winsize ws{};
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return kDefaultColumns;
}

// A non-empty CLICOLOR_FORCE other than "0" turns colours on. Otherwise colours stay on unless
// CLICOLOR is exactly "0", so an unset CLICOLOR still means colours.
bool colours_wanted() {
    const char* force = std::getenv("CLICOLOR_FORCE");
    if (force != nullptr && *force != '\0' && std::strcmp(force, "0") != 0) return true;
    const char* clicolor = std::getenv("CLICOLOR");
    return !(clicolor != nullptr && std::strcmp(clicolor, "0") == 0);
}

// Bars currently able to draw, for the failure-report hook.
std::mutex g_registry_mutex;
// A function-local static, built on first use. Callers read or change it only while holding
// g_registry_mutex.
Vec<ProgressBar*>& registry() {
    static Vec<ProgressBar*> bars;
    return bars;
}

// Terminal columns of a rendered text: code points outside escape sequences.
std::size_t visible_width(std::string_view s) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x1b) {  // CSI ... final byte
            while (i + 1 < s.size() && !(s[i + 1] >= '@' && s[i + 1] <= '~' && s[i + 1] != '[')) ++i;
            // Steps onto the final byte, and the loop's ++i then moves past it.
            ++i;
            continue;
        }
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (0xC3 0xA9)
        // counts as one column, as does any other code point.
        if ((c & 0xC0) != 0x80) ++w;
    }
    return w;
}

// The first `columns` visible columns of `s`, escape sequences kept.
std::string truncate_visible(std::string_view s, std::size_t columns, bool colours) {
    if (visible_width(s) <= columns) return std::string(s);
    std::string out;
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x1b) {
            const std::size_t start = i;
            while (i + 1 < s.size() && !(s[i + 1] >= '@' && s[i + 1] <= '~' && s[i + 1] != '[')) ++i;
            ++i;
            // Escape sequences before the cut are copied whole. Those after it are dropped with
            // the rest of the text.
            out.append(s.substr(start, i - start + 1));
            continue;
        }
        if ((c & 0xC0) != 0x80) {
            // Stops at the lead byte of the first code point past the limit, so the continuation
            // bytes of the last kept character are still appended.
            if (w == columns) break;
            ++w;
        }
        out.push_back(s[i]);
    }
    // Resets attributes in case the cut fell inside a coloured span, so its colour does not run on
    // past the bar.
    if (colours) out += "\x1b[0m";
    return out;
}

// Maps a colour name to its SGR foreground code from 30 to 37, or to -1 when the name is unknown.
int colour_code(std::string_view name) {
    static constexpr std::string_view names[] = {"black", "red",     "green", "yellow",
                                                 "blue",  "magenta", "cyan",  "white"};
    for (int i = 0; i < 8; ++i)
        if (names[i] == name) return 30 + i;
    return -1;
}

// A field's style: width and alignment, and the SGR codes of the main and
// alternative (the bar's empty part) styles.
struct Style {
    std::size_t width = 0;
    char align = '<';
    std::string main, alt;
};

// Text before the first dot is the layout: an optional '<', '>' or '^', then digits, with any
// other characters ignored. For example "^12.red/dim" gives align '^', width 12, main "31" and alt
// "2". Unknown words add no code.
Style parse_style(std::string_view text) {
    Style st;
    const std::size_t dot = text.find('.');
    std::string_view layout = text.substr(0, dot);
    if (!layout.empty() && (layout[0] == '<' || layout[0] == '>' || layout[0] == '^')) {
        st.align = layout[0];
        layout.remove_prefix(1);
    }
    for (char c : layout)
        if (c >= '0' && c <= '9') st.width = st.width * 10 + static_cast<std::size_t>(c - '0');
    if (dot == std::string_view::npos) return st;
    std::string_view words = text.substr(dot + 1);
    auto add = [](std::string& codes, std::string_view word) {
        int code = colour_code(word);
        if (word == "bold") code = 1;
        if (word == "dim") code = 2;
        if (code < 0) return;
        if (!codes.empty()) codes += ';';
        codes += std::to_string(code);
    };
    while (!words.empty()) {
        const std::size_t next = words.find('.');
        std::string_view word = words.substr(0, next);
        const std::size_t slash = word.find('/');
        add(st.main, word.substr(0, slash));
        if (slash != std::string_view::npos) add(st.alt, word.substr(slash + 1));
        words = next == std::string_view::npos ? std::string_view{} : words.substr(next + 1);
    }
    return st;
}

// Returns the text unchanged when colours are off, there are no codes or the text is empty, so no
// empty colour pair is ever written.
std::string paint(std::string_view text, const std::string& codes, bool colours) {
    if (!colours || codes.empty() || text.empty()) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

// Pads by visible width, so escape sequences do not count. A centred field puts the odd space on
// the right: a pad of 5 gives 2 spaces left and 3 right. Text already at or past the width is left
// as it is.
std::string align_text(std::string text, const Style& st) {
    const std::size_t w = visible_width(text);
    if (w >= st.width) return text;
    const std::size_t pad = st.width - w;
    if (st.align == '>') return std::string(pad, ' ') + text;
    if (st.align == '^') return std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ');
    return text + std::string(pad, ' ');
}

// "12s", "3m", "2h": the coarse durations of elapsed and eta.
std::string human_duration(double secs) {
    // The negated comparison also catches NaN, which becomes 0. Each unit truncates, so 119
    // seconds gives "1m".
    if (!(secs >= 0.0)) secs = 0.0;
    if (secs < 60.0) return fmt::format("{}s", static_cast<std::uint64_t>(secs));
    if (secs < 3600.0) return fmt::format("{}m", static_cast<std::uint64_t>(secs / 60.0));
    return fmt::format("{}h", static_cast<std::uint64_t>(secs / 3600.0));
}

// One UTF-8 character from the front of `s` (the whole rest if malformed).
std::string_view first_char(std::string_view& s) {
    if (s.empty()) return {};
    std::size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    std::string_view c = s.substr(0, n);
    s.remove_prefix(n);
    return c;
}

}  // namespace

bool progress_wanted_on_stderr() {
    if (::isatty(2) != 1) return false;
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

ProgressBar::ProgressBar(std::uint64_t length, std::string_view tmpl,
                         std::string_view progress_chars, std::string message, bool visible)
    : drawing_(visible && progress_wanted_on_stderr()),
      template_(tmpl),
      message_(std::move(message)),
      length_(length),
      start_(std::chrono::steady_clock::now()) {
    // Takes one character per slot from progress_chars and uses a space for any slot left over. So
    // "#>" gives filled '#', head '>' and empty ' '.
    std::string_view rest = progress_chars;
    for (auto& c : chars_) {
        std::string_view one = first_char(rest);
        c = one.empty() ? std::string(" ") : std::string(one);
    }
    // A hidden bar is never registered, and every other method returns at once on drawing_, so
    // nothing is ever written for it.
    if (!drawing_) return;
    colours_ = colours_wanted();
    {
        std::lock_guard<std::mutex> g(g_registry_mutex);
        registry().push_back(this);
    }
    set_failure_report_hook(&progress_clear_all_for_report);
    std::lock_guard<std::mutex> g(mutex_);
    // The first draw is forced, so the throttle never delays it.
    draw_locked(true);
}

ProgressBar::~ProgressBar() {
    if (!drawing_) return;
    {
        std::lock_guard<std::mutex> g(g_registry_mutex);
        auto& bars = registry();
        // The bar leaves the registry before it is erased, so the report hook can no longer reach
        // a bar that is being destroyed.
        bars.erase(std::remove(bars.begin(), bars.end(), this), bars.end());
    }
    std::lock_guard<std::mutex> g(mutex_);
    erase_locked();
}

void ProgressBar::inc(std::uint64_t delta) {
    if (!drawing_) return;
    std::lock_guard<std::mutex> g(mutex_);
    // The addition saturates at UINT64_MAX on overflow, and render clamps the position to the
    // length.
    pos_ = pos_ + delta < pos_ ? UINT64_MAX : pos_ + delta;
    // After finish_and_clear or the report hook, the position still advances but nothing is drawn.
    if (!finished_) draw_locked(false);
}

void ProgressBar::println(std::string_view line) {
    if (!drawing_) return;
    std::lock_guard<std::mutex> g(mutex_);
    std::string out;
    // Clears the bar's line first, so the printed line overwrites it rather than appending to it.
    if (on_screen_) out = "\r\x1b[K";
    out.append(line);
    out += '\n';
    on_screen_ = false;
    if (!finished_) {
        // The bar goes back under the line at once: the line moved it away.
        const auto now = std::chrono::steady_clock::now();
        out += '\r';
        out += render(pos_, std::chrono::duration<double>(now - start_).count(), terminal_columns(),
                      tick_++);
        out += "\x1b[K";
        on_screen_ = true;
        last_draw_ = now;
    }
    write_all(2, out);  // a broken standard error only loses the bar
}

void ProgressBar::finish_and_clear() {
    if (!drawing_) return;
    std::lock_guard<std::mutex> g(mutex_);
    // Setting finished_ stops any later inc or println from drawing the bar again.
    pos_ = length_;
    finished_ = true;
    erase_locked();
}

void ProgressBar::draw_locked(bool force) {
    const auto now = std::chrono::steady_clock::now();
    // The throttle applies only while the bar is on screen. After an erasure, the next draw
    // happens at once.
    if (!force && on_screen_ && now - last_draw_ < kMinRedraw) return;
    std::string out = "\r";
    out += render(pos_, std::chrono::duration<double>(now - start_).count(), terminal_columns(),
                  tick_++);
    // Clears whatever a longer previous line left to the right.
    out += "\x1b[K";
    write_all(2, out);
    on_screen_ = true;
    last_draw_ = now;
}

void ProgressBar::erase_locked() noexcept {
    // Does nothing when the bar is not on screen, so a second erasure writes nothing.
    if (!on_screen_) return;
    write_all(2, "\r\x1b[K");
    on_screen_ = false;
}

std::string ProgressBar::render(std::uint64_t pos, double elapsed_secs, std::size_t columns,
                                std::size_t tick) const {
    // The clamp keeps percent at 100 or below, stops the bar from overfilling and keeps length_ -
    // pos in eta from wrapping.
    pos = std::min(pos, length_);
    // Pieces: literal text and fields, with the wide bar left for last.
    struct Piece {
        std::string text;
        bool wide = false;
        Style style;
    };
    Vec<Piece> pieces;
    std::string_view t = template_;
    // filled = pos * width / length_, computed in 128 bits so the product cannot overflow. pos 3
    // of 10 at width 40 gives 12 filled characters, one head and 27 empty ones. A zero length, or
    // a full bar, draws no head.
    auto bar_text = [&](std::size_t width, const Style& st) {
        std::size_t filled = width;
        if (length_ != 0)
            filled = static_cast<std::size_t>(static_cast<unsigned __int128>(pos) * width / length_);
        std::string done, rest;
        for (std::size_t i = 0; i < filled; ++i) done += chars_[0];
        if (filled < width) {
            done += chars_[1];
            for (std::size_t i = filled + 1; i < width; ++i) rest += chars_[2];
        }
        return paint(done, st.main, colours_) + paint(rest, st.alt, colours_);
    };
    while (!t.empty()) {
        const std::size_t open = t.find('{');
        // Text before the next '{' becomes a literal piece. With no '{' left, the whole rest is
        // literal.
        if (open != 0) {
            pieces.push_back({std::string(t.substr(0, open)), false, {}});
            if (open == std::string_view::npos) break;
            t.remove_prefix(open);
        }
        const std::size_t close = t.find('}');
        // A '{' with no closing '}' is kept as literal text.
        if (close == std::string_view::npos) {
            pieces.push_back({std::string(t), false, {}});
            break;
        }
        std::string_view field = t.substr(1, close - 1);
        t.remove_prefix(close + 1);
        const std::size_t colon = field.find(':');
        const std::string_view name = field.substr(0, colon);
        const Style st =
            colon == std::string_view::npos ? Style{} : parse_style(field.substr(colon + 1));
        std::string text;
        // wide_bar is only a placeholder here, because its width depends on every other piece.
        if (name == "wide_bar") {
            pieces.push_back({{}, true, st});
            continue;
        }
        if (name == "msg") {
            text = message_;
        } else if (name == "spinner") {
            text = std::string(kSpinner[tick % std::size(kSpinner)]);
        } else if (name == "elapsed_precise") {
            const auto s = static_cast<std::uint64_t>(elapsed_secs > 0 ? elapsed_secs : 0);
            text = fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
        } else if (name == "elapsed") {
            text = human_duration(elapsed_secs);
        } else if (name == "pos") {
            text = std::to_string(pos);
        } else if (name == "len") {
            text = std::to_string(length_);
        } else if (name == "percent") {
            text = std::to_string(length_ == 0 ? 100 : static_cast<std::uint64_t>(
                                      static_cast<unsigned __int128>(pos) * 100 / length_));
        } else if (name == "eta") {
            // Scales the elapsed time per step by the steps remaining: 30 seconds at pos 10 of 40
            // gives 90 seconds, shown as "1m".
            text = pos == 0 ? std::string("?")
                            : human_duration(elapsed_secs / static_cast<double>(pos) *
                                             static_cast<double>(length_ - pos));
        } else if (name == "bar") {
            // The bar ignores alignment. bar_text paints it, so it is not painted a second time
            // below.
            text = bar_text(st.width ? st.width : kFixedBarWidth, st);
            pieces.push_back({std::move(text), false, {}});
            continue;
        }
        // An unknown field name gives empty text, still padded to the style's width.
        pieces.push_back({paint(align_text(std::move(text), st), st.main, colours_), false, {}});
    }
    std::size_t used = 0;
    for (const auto& p : pieces) used += p.wide ? 0 : visible_width(p.text);
    std::string line;
    for (const auto& p : pieces) {
        if (p.wide) {
            // A wide bar gets at least one column even when the rest of the line already fills the
            // terminal. truncate_visible then cuts the line.
            const std::size_t width = columns > used ? columns - used : 1;
            line += bar_text(width, p.style);
        } else {
            line += p.text;
        }
    }
    return truncate_visible(line, columns, colours_);
}

void progress_clear_all_for_report() noexcept {
    std::lock_guard<std::mutex> g(g_registry_mutex);
    for (ProgressBar* bar : registry()) {
        // Waits for any draw in progress on this bar to finish, so the erasure cannot land in the
        // middle of a redraw.
        std::lock_guard<std::mutex> b(bar->mutex_);
        bar->erase_locked();
        // The call is failing: the bar stays off the screen from now on, or
        // a task still running would draw it again between the erasure and
        // the report's text (or under the report).
        bar->finished_ = true;
    }
}

}  // namespace lodven
