// The module's allocator. mimalloc is opened with dlopen(RTLD_LOCAL) rather
// than linked: the distribution's shared library is built to override malloc
// and operator new, and linking it into an extension module would let the
// C++ runtime's operator delete (shared with NumPy and every other module)
// bind to it, freeing foreign blocks. Opened privately, its entry points are
// reached only through the pointers below, and the process keeps its own
// allocator. The library's load-time constructor runs its process set-up;
// its documented MIMALLOC_* environment options apply unchanged.
//
// The library is resolved when the module is imported (`allocator_ready`),
// so a machine without it gets an ImportError that names the package instead
// of a crash at the first allocation.
//
// Sanitizer builds define LODVEN_SYSTEM_ALLOCATOR: every block then comes
// from the C library's malloc family, which AddressSanitizer intercepts, so
// it sees the bounds of each buffer (it cannot see inside mimalloc's pages).
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common.hpp"

namespace lodven {

namespace {

// mimalloc maps large blocks with MAP_NORESERVE, so the kernel grants any
// size that fits the address space and the process is killed once the pages
// are touched (and AddressSanitizer's allocator aborts on sizes above its
// own maximum). A block larger than the machine's memory and swap together
// can never be used: it is refused like a failed allocation, which the
// callers raise as MemoryError, instead of ending the interpreter.
bool beyond_memory(std::size_t bytes) { return bytes > memory_limit(); }

// Bytes of the counted blocks (kCountedBlockBytes or more) alive now.
std::atomic<std::uint64_t> g_counted_bytes{0};

}  // namespace

std::uint64_t memory_limit() noexcept {
    static const std::uint64_t limit = [] {
        struct sysinfo si {};
        if (sysinfo(&si) != 0) return ~std::uint64_t{0};
        const std::uint64_t units = static_cast<std::uint64_t>(si.totalram) + si.totalswap;
        const std::uint64_t unit = si.mem_unit ? si.mem_unit : 1;
        return units > ~std::uint64_t{0} / unit ? ~std::uint64_t{0} : units * unit;
    }();
    return limit;
}

void ensure_memory_for(std::size_t bytes) {
    const std::uint64_t live = g_counted_bytes.load(std::memory_order_relaxed);
    const std::uint64_t limit = memory_limit();
    if (bytes > limit || live > limit - bytes) throw_out_of_memory(bytes);
}

void* alloc_counted(std::size_t bytes, std::size_t align) {
    const std::uint64_t limit = memory_limit();
    std::uint64_t live = g_counted_bytes.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || live > limit - bytes) throw_out_of_memory(bytes);
    } while (!g_counted_bytes.compare_exchange_weak(live, live + bytes, std::memory_order_relaxed));
    void* p = align > alignof(std::max_align_t) ? mem_alloc_aligned(bytes, align) : mem_alloc(bytes);
    if (p == nullptr) {
        g_counted_bytes.fetch_sub(bytes, std::memory_order_relaxed);
        throw_out_of_memory(bytes);
    }
    return p;
}

void free_counted(void* p, std::size_t bytes) noexcept {
    mem_free(p);
    g_counted_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

#ifdef LODVEN_SYSTEM_ALLOCATOR

bool allocator_ready(std::string&) { return true; }

void* mem_alloc(std::size_t bytes) { return beyond_memory(bytes) ? nullptr : std::malloc(bytes); }
void* mem_alloc_aligned(std::size_t bytes, std::size_t alignment) {
    // posix_memalign takes any size (aligned_alloc wants a multiple of the
    // alignment) and at least pointer alignment.
    void* p = nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (beyond_memory(bytes)) return nullptr;
    return posix_memalign(&p, alignment, bytes) == 0 ? p : nullptr;
}
void* mem_zalloc(std::size_t bytes) {
    return beyond_memory(bytes) ? nullptr : std::calloc(1, bytes);
}
void* mem_realloc(void* p, std::size_t bytes) {
    return beyond_memory(bytes) ? nullptr : std::realloc(p, bytes);
}
void mem_free(void* p) noexcept { std::free(p); }

#else

namespace {

struct MiApi {
    void* (*malloc)(std::size_t) = nullptr;
    void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
    void* (*zalloc)(std::size_t) = nullptr;
    void* (*realloc)(void*, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
    std::string error;  // why the table is empty
};

MiApi open_mimalloc() {
    MiApi t;
    void* lib = nullptr;
    std::string first_error;
    for (const char* name : {"libmimalloc.so.2", "libmimalloc.so.3", "libmimalloc.so"}) {
        lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) break;
        if (first_error.empty()) first_error = dlerror();
    }
    if (lib == nullptr) {
        t.error = fmt::format(
            "_lodven cannot load its allocator library libmimalloc ({}); install the Debian "
            "package libmimalloc2.0 (or libmimalloc-dev)",
            first_error);
        return t;
    }
    t.malloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_malloc"));
    t.malloc_aligned =
        reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(lib, "mi_malloc_aligned"));
    t.zalloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_zalloc"));
    t.realloc = reinterpret_cast<void* (*)(void*, std::size_t)>(dlsym(lib, "mi_realloc"));
    t.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
    if (!t.malloc || !t.malloc_aligned || !t.zalloc || !t.realloc || !t.free) {
        t = MiApi{};
        t.error =
            "_lodven's allocator library libmimalloc lacks the entry points of mimalloc 2.x; "
            "install the Debian package libmimalloc2.0 (or libmimalloc-dev)";
    }
    return t;
}

const MiApi& table() {
    static const MiApi t = open_mimalloc();
    return t;
}

// The table of a loaded library. The import has already checked it; only a
// program that allocates without importing the module (the C++ tests) can
// get here without one, and it has nothing to fall back on.
const MiApi& api() {
    const MiApi& t = table();
    if (t.free == nullptr) {
        std::fprintf(stderr, "%s\n", t.error.c_str());
        std::abort();
    }
    return t;
}

}  // namespace

bool allocator_ready(std::string& why) {
    const MiApi& t = table();
    if (t.free != nullptr) return true;
    why = t.error;
    return false;
}

void* mem_alloc(std::size_t bytes) { return beyond_memory(bytes) ? nullptr : api().malloc(bytes); }
void* mem_alloc_aligned(std::size_t bytes, std::size_t alignment) {
    return beyond_memory(bytes) ? nullptr : api().malloc_aligned(bytes, alignment);
}
void* mem_zalloc(std::size_t bytes) { return beyond_memory(bytes) ? nullptr : api().zalloc(bytes); }
void* mem_realloc(void* p, std::size_t bytes) {
    return beyond_memory(bytes) ? nullptr : api().realloc(p, bytes);
}
void mem_free(void* p) noexcept {
    if (p != nullptr) api().free(p);
}

#endif

// Outside the allocator switch: a hint on memory of either allocator.
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (p == nullptr || bytes < 2 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace lodven
