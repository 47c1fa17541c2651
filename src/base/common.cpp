/*
 * Reports internal failures and builds the exceptions for them. `fail` runs the registered hook,
 * writes a report to standard error naming the thread, its kernel thread id and the shortened
 * source location, then throws InternalFailure with the text. The slice and index helpers only
 * format their standard texts and pass them to `fail`. `write_all` is the write loop the report
 * uses.
 */
#include "common.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace lodven {
namespace {

// Set by the first report written without a backtrace, so the LODVEN_BACKTRACE hint appears at
// most once per process.
std::atomic<bool> g_note_printed{false};
std::atomic<void (*)() noexcept> g_report_hook{nullptr};

bool backtrace_enabled() {
    const char* s = std::getenv("LODVEN_BACKTRACE");
    // Any non-empty value other than "0" turns backtraces on.
    return s != nullptr && *s != '\0' && std::strcmp(s, "0") != 0;
}

// Paths as the build passed them are absolute; keep the part from "src/".
const char* short_path(const char* path) {
    // "/build/src/base/common.cpp" becomes "src/base/common.cpp"; a path without "/src/" is kept
    // whole.
    const char* p = std::strstr(path, "/src/");
    return p ? p + 1 : path;
}

}  // namespace

bool write_all(int fd, std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A zero-byte write counts as no progress and ends the loop instead of spinning.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void throw_out_of_memory(std::size_t bytes) { throw OutOfMemory(bytes); }

void set_failure_report_hook(void (*hook)() noexcept) noexcept { g_report_hook.store(hook); }

void fail(std::string text, std::source_location where) {
    // The hook runs before anything is written, so the progress bar is erased before the report
    // appears.
    if (auto hook = g_report_hook.load()) hook();
    char name[64] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || name[0] == '\0')
        std::strcpy(name, "<unnamed>");
    const long tid = static_cast<long>(::syscall(SYS_gettid));
    std::string report = fmt::format("\nthread '{}' ({}) failed at {}:{}:{}:\n{}\n", name, tid,
                                     short_path(where.file_name()), where.line(), where.column(),
                                     text);
    // The report's own outcome is not checked: nothing more can be done
    // about a broken standard error.
    if (backtrace_enabled()) {
        // The text goes out before the frames, so the backtrace follows its report.
        write_all(2, report);
        void* frames[64];
        int n = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, n, 2);
    } else {
        if (!g_note_printed.exchange(true))
            report += "note: set LODVEN_BACKTRACE=1 to print a backtrace of the failing thread\n";
        write_all(2, report);
    }
    throw InternalFailure(std::move(text));
}

void fail_slice_start(std::uint64_t start, std::uint64_t len, std::source_location where) {
    fail(fmt::format("range start index {} out of range for slice of length {}", start, len),
         where);
}

void fail_slice_end(std::uint64_t end, std::uint64_t len, std::source_location where) {
    fail(fmt::format("range end index {} out of range for slice of length {}", end, len), where);
}

void fail_slice_order(std::uint64_t start, std::uint64_t end, std::source_location where) {
    fail(fmt::format("slice index starts at {} but ends at {}", start, end), where);
}

void fail_slice(std::uint64_t start, std::uint64_t end, std::uint64_t len,
                std::source_location where) {
    // Each call never returns, so only the first failing check reports; reaching the order check
    // means start > end.
    if (start > len) fail_slice_start(start, len, where);
    if (end > len) fail_slice_end(end, len, where);
    fail_slice_order(start, end, where);
}

void fail_index(std::size_t index, std::size_t len, std::source_location where) {
    fail(fmt::format("index out of bounds: the len is {} but the index is {}", len, index), where);
}

}  // namespace lodven
