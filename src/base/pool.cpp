#include "pool.hpp"

#include "common.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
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

// ---------------------------------------------------------------------------
// How many threads the pool may really start. oneTBB starts its workers
// lazily, from inside the scheduler (some from other workers), and a failed
// pthread_create there throws where nothing can catch it: the process ends
// with "terminate called ... pthread_create has failed". So the size asked
// for is cut, once, before the pool exists, to what the process can start:
//
//  - thread ids: every thread takes one from the system-wide pool bounded by
//    kernel.pid_max and kernel.threads-max, shared with every process on the
//    machine; the pool takes at most half of those free now;
//  - memory maps: each thread's stack is two maps (stack and guard page)
//    under the per-process vm.max_map_count, and a worker that allocates
//    takes a heap segment (a map or more) of its own; the pool's stacks take
//    at most a quarter of the maps free now, leaving three maps per worker to
//    the process's allocations (with 1,200 free, stacks for half of them,
//    300 workers, left 600 maps, which the workers' first allocations could
//    exhaust: MemoryError);
//  - everything else (RLIMIT_NPROC, RLIMIT_AS, a container's pids limit,
//    memory): the workers' threads are started up front with oneTBB's stack
//    size, held together, then ended; if only k of them could be started the
//    pool keeps k / 2 workers, leaving room for what the process does later.
//
// Half is a margin, not a guarantee: other processes may take thread ids
// after the pool is sized.
// ---------------------------------------------------------------------------

// Reads one unsigned number from a /proc file; 0 when unreadable.
std::size_t read_proc_number(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) != 1) v = 0;
    std::fclose(f);
    return static_cast<std::size_t>(v);
}

// Threads of the whole system (the total in /proc/loadavg's "running/total").
std::size_t system_threads() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return 0;
    double a, b, c;
    unsigned long long running = 0, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %llu/%llu", &a, &b, &c, &running, &total) != 5) total = 0;
    std::fclose(f);
    return static_cast<std::size_t>(total);
}

// Memory maps of this process (lines of /proc/self/maps).
std::size_t own_maps() {
    std::FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return 0;
    std::size_t lines = 0;
    for (int ch; (ch = std::fgetc(f)) != EOF;) lines += ch == '\n';
    std::fclose(f);
    return lines;
}

// Upper bound on new workers from the kernel's counters (half of what is free).
std::size_t workers_allowed_by_kernel(std::size_t wanted) {
    std::size_t allowed = wanted;
    std::size_t ids = read_proc_number("/proc/sys/kernel/pid_max");
    std::size_t tmax = read_proc_number("/proc/sys/kernel/threads-max");
    if (tmax != 0 && (ids == 0 || tmax < ids)) ids = tmax;
    const std::size_t in_use = system_threads();
    if (ids != 0 && in_use != 0) allowed = std::min(allowed, ids > in_use ? (ids - in_use) / 2 : 0);
    const std::size_t max_maps = read_proc_number("/proc/sys/vm/max_map_count");
    const std::size_t maps = own_maps();
    if (max_maps != 0 && maps != 0) allowed = std::min(allowed, max_maps > maps ? (max_maps - maps) / 8 : 0);
    return allowed;
}

// Starts up to `wanted` threads with the workers' stack size, all alive at
// once, then ends them; returns how many could be started.
std::size_t startable_threads(std::size_t wanted) {
    if (wanted == 0) return 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    const std::size_t stack =
        tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    if (stack != 0) pthread_attr_setstacksize(&attr, stack);
    std::latch release(1);
    Vec<pthread_t> started;
    started.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        pthread_t t;
        auto hold = [](void* latch) -> void* {
            static_cast<std::latch*>(latch)->wait();
            return nullptr;
        };
        if (pthread_create(&t, &attr, hold, &release) != 0) break;
        started.push_back(t);
    }
    release.count_down();
    for (pthread_t t : started) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return started.size();
}

// The pool size to use for a request of n threads (the caller counts as one).
std::size_t startable_pool_size(std::size_t n) {
    std::size_t workers = workers_allowed_by_kernel(n - 1);
    const std::size_t started = startable_threads(workers);
    if (started < workers) workers = started / 2;
    return workers + 1;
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
        n = startable_pool_size(n);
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

void touch_pages(void* p, std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    if (p == nullptr || bytes == 0) return;
    auto* base = static_cast<volatile unsigned char*>(p);
    const std::size_t pages = (bytes + kPage - 1) / kPage;
    parallel_blocks(pages, 512, [&](std::size_t a, std::size_t e) {
        for (std::size_t i = a; i < e; ++i) base[i * kPage] = 0;
    });
}

}  // namespace lodven
