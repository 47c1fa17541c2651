// The module's allocator. mimalloc is opened with dlopen(RTLD_LOCAL) rather
// than linked: the distribution's shared library is built to override malloc
// and operator new, and linking it into an extension module would let the
// C++ runtime's operator delete (shared with NumPy and every other module)
// bind to it, freeing foreign blocks. Opened privately, its entry points are
// reached only through the pointers below, and the process keeps its own
// allocator. The library's load-time constructor runs its process set-up;
// its documented MIMALLOC_* environment options apply unchanged.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common.hpp"

namespace lodven {
namespace {

struct MiApi {
    void* (*malloc)(std::size_t) = nullptr;
    void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
    void* (*zalloc)(std::size_t) = nullptr;
    void* (*realloc)(void*, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
};

const MiApi& api() {
    static const MiApi table = [] {
        MiApi t;
        void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) lib = dlopen("libmimalloc.so.3", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) lib = dlopen("libmimalloc.so", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "_lodven: cannot load the mimalloc allocator: %s\n", dlerror());
            std::abort();
        }
        t.malloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_malloc"));
        t.malloc_aligned =
            reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(lib, "mi_malloc_aligned"));
        t.zalloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_zalloc"));
        t.realloc = reinterpret_cast<void* (*)(void*, std::size_t)>(dlsym(lib, "mi_realloc"));
        t.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
        if (!t.malloc || !t.malloc_aligned || !t.zalloc || !t.realloc || !t.free) {
            std::fprintf(stderr, "_lodven: the mimalloc library lacks its entry points\n");
            std::abort();
        }
        return t;
    }();
    return table;
}

}  // namespace

void* mem_alloc(std::size_t bytes) { return api().malloc(bytes); }
void* mem_alloc_aligned(std::size_t bytes, std::size_t alignment) {
    return api().malloc_aligned(bytes, alignment);
}
void* mem_zalloc(std::size_t bytes) { return api().zalloc(bytes); }
void* mem_realloc(void* p, std::size_t bytes) { return api().realloc(p, bytes); }
void mem_free(void* p) noexcept {
    if (p != nullptr) api().free(p);
}

}  // namespace lodven
