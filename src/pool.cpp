#include "pool.hpp"

#include "common.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace lodven {
namespace {

constexpr std::size_t kMaxThreads = 65535;

// Reads a pool-size variable: a positive integer, 0 for "default", or
// nothing usable (absent, empty, not a number) -> -1.
long read_size_var(const char* name) {
    const char* s = std::getenv(name);
    if (s == nullptr || *s == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (*s == '-' || *s == '+' || end == s || *end != '\0' || errno == ERANGE) return -1;
    if (v > kMaxThreads) v = kMaxThreads;
    return static_cast<long>(v);
}

std::size_t default_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::once_flag g_once;
std::size_t g_threads = 1;
tbb::task_arena* g_arena = nullptr;

}  // namespace

void ensure_pool() {
    std::call_once(g_once, [] {
        long v = read_size_var("LODVEN_NUM_THREADS");
        if (v < 0) v = read_size_var("LODVEN_THREADS");
        std::size_t n = v > 0 ? static_cast<std::size_t>(v) : default_threads();
        if (n > kMaxThreads) n = kMaxThreads;
        if (n == 0) n = 1;
        g_threads = n;
        // Both live until the process ends and are never destroyed: worker
        // threads may still be parking while the interpreter shuts down.
        // Static storage (not the heap) keeps leak checkers quiet about it.
        alignas(tbb::global_control) static unsigned char limit_storage[sizeof(tbb::global_control)];
        alignas(tbb::task_arena) static unsigned char arena_storage[sizeof(tbb::task_arena)];
        new (limit_storage) tbb::global_control(tbb::global_control::max_allowed_parallelism, n);
        g_arena = new (arena_storage) tbb::task_arena(static_cast<int>(n));
    });
}

std::size_t pool_threads() {
    ensure_pool();
    return g_threads;
}

}  // namespace lodven

namespace lodven {
tbb::task_arena& pool_arena() {
    ensure_pool();
    return *g_arena;
}
}  // namespace lodven

namespace lodven {
bool& serial_only() {
    thread_local bool serial = false;
    return serial;
}

tbb::task_arena& serial_arena() {
    // One slot, reserved for the thread that enters: no worker ever joins.
    // Each calling thread has its own, so serial callers never queue behind
    // one another; it is made on the thread's first raw oneTBB algorithm in
    // serial mode and kept (a few hundred bytes per such thread).
    thread_local tbb::task_arena* arena = nullptr;
    if (arena == nullptr) {
        void* mem = mem_alloc_aligned(sizeof(tbb::task_arena), alignof(tbb::task_arena));
        if (mem == nullptr) throw_out_of_memory(sizeof(tbb::task_arena));
        arena = new (mem) tbb::task_arena(1, 1);
    }
    return *arena;
}
}  // namespace lodven
