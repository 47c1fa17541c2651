// A one-line progress bar on standard error for long parallel runs
// (cross-validation): drawn from a template, advanced from any thread, able
// to print whole lines above itself, erased when finished.
//
// It is drawn only when standard error is a terminal that wants it:
// isatty(2), NO_COLOR absent, TERM set and not "dumb". Colours follow
// CLICOLOR / CLICOLOR_FORCE (CLICOLOR_FORCE set and not "0" forces them,
// CLICOLOR=0 turns them off). Otherwise, or when created hidden, every
// operation is a no-op. Redraws caused by progress are limited to one per
// 50 ms (20 a second); printing a line always redraws the bar under it.
//
// Template: literal text with fields "{name}" or "{name:style}", style being
// dot-separated words, colours "fg" or "fg/alt" (the bar's empty part takes
// alt). Fields: msg, spinner, elapsed_precise (HH:MM:SS), elapsed, wide_bar
// (takes the columns the rest of the line leaves), bar (40 columns), pos,
// len, percent, eta. Progress characters: filled, head, empty (e.g. "#>-").
//
// The module starts no thread: the bar is redrawn only on its own events.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace lodven {

// True when standard error is a terminal the bar may draw on (see above).
bool progress_wanted_on_stderr();

class ProgressBar {
public:
    // A bar of `length` steps. With `visible` false, or when standard error
    // does not want a bar, the bar is hidden and never writes anything.
    ProgressBar(std::uint64_t length, std::string_view tmpl, std::string_view progress_chars,
                std::string message, bool visible);
    ~ProgressBar();  // erases the bar if it is still on screen
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    bool drawing() const { return drawing_; }
    // Advances the position by `delta` (thread-safe).
    void inc(std::uint64_t delta = 1);
    // Prints `line` (no newline) above the bar; nothing when hidden (thread-safe).
    void println(std::string_view line);
    // Sets the position to the length and erases the bar (thread-safe).
    void finish_and_clear();

    // The line the bar shows for this state, `columns` wide at most (no
    // control characters except colour sequences). Exposed for tests.
    std::string render(std::uint64_t pos, double elapsed_secs, std::size_t columns,
                       std::size_t tick) const;

private:
    friend void progress_clear_all_for_report() noexcept;
    void draw_locked(bool force);
    void erase_locked() noexcept;

    const bool drawing_;
    bool colours_ = false;
    std::string template_;
    std::string chars_[3];  // filled, head, empty (one UTF-8 character each)
    std::string message_;
    std::uint64_t length_;

    std::mutex mutex_;
    std::uint64_t pos_ = 0;
    bool finished_ = false;
    bool on_screen_ = false;
    std::size_t tick_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// Erases every bar on screen; run before an internal-failure report is
// written to standard error, so the report does not land on a bar's line.
void progress_clear_all_for_report() noexcept;

}  // namespace lodven
