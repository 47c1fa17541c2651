// Shared plumbing of every engine: the module's allocator, the internal-failure
// exception with its standard-error report, user-facing value errors, and
// overflow-checked size arithmetic. No Python here: engines take spans and
// sizes and return plain buffers; the binding layer converts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lodven {

// The module's allocator: mimalloc, opened privately at first use so that its
// malloc/operator-new overrides never interpose on the interpreter, NumPy or
// the C++ runtime (the process keeps its own allocator). Aligned and zeroed
// forms, and free. Null on failure. Sanitizer builds (LODVEN_SYSTEM_ALLOCATOR)
// use the C library's malloc family instead, so the sanitizer sees every block.
void* mem_alloc(std::size_t bytes);
void* mem_alloc_aligned(std::size_t bytes, std::size_t alignment);
void* mem_zalloc(std::size_t bytes);
void* mem_realloc(void* p, std::size_t bytes);
void mem_free(void* p) noexcept;
// Resolves the allocator library; false, with the reason in `why` (naming the
// library and its Debian package), when it cannot be used. The module's
// import calls it and fails with ImportError instead of aborting later.
bool allocator_ready(std::string& why);
// Asks the OS to back the 2 MiB-aligned interior of [p, p + bytes) with huge
// pages when it is first touched (transparent huge pages in "madvise" mode).
// The module's one madvise: for large tables read at random rows, where
// 4 KiB pages cost a TLB miss per row, and for large lists filled in one
// build, where they cost a page fault per 4 KiB. A hint: nothing happens for
// blocks under two huge pages (4 MiB) or when refused; a caller with a
// higher floor of its own checks it before calling.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// ---------------------------------------------------------------------------
// Allocation. Every buffer of the module comes from mimalloc (without
// replacing the process's malloc or global operator new): containers through
// MiAllocator (Vec, AlignedVec, HashMap and HashSet, the ALS Anderson
// history's deque, oneTBB's per-thread scratch), single objects through
// make_owned (the per-task scratch states of LeasePool in pool.hpp among
// them), and the holders of result arrays through mem_alloc. Nothing in the
// module uses std::vector or std::deque on the default allocator,
// std::make_unique, new[] or std::stable_sort (whose merge buffer comes from
// operator new):
// stable sorts go through merge_sort below, with its copy in a Vec, and the
// other sorts and selections (std::sort, std::nth_element, tbb::parallel_sort)
// work in place. A failed allocation throws OutOfMemory, which the binding
// layer raises as MemoryError with the text "memory allocation of {} bytes
// failed".
//
// Blocks that do not come from mimalloc, and why:
// - Texts: std::string and {fmt} results for error messages, the
//   internal-failure report, verbose table lines and the binding's argument
//   and type names. Short and never sized by array data; {fmt} and the
//   exception classes produce std::string on the C++ runtime's allocator.
// - Exception objects, which the C++ runtime allocates while throwing.
// - oneTBB's own structures (arenas, tasks, the global control).
// - Eigen's dynamic matrices and decomposition work space (the thin SVD and
//   QR of linalg.cpp): Eigen 3.4 allocates with std::malloc and offers no
//   allocator hook.
// - The C++ runtime's thread-local storage blocks of thread_local objects
//   (the buffers those objects own are Vecs).
// - Python objects the binding layer makes (lists, tuples, numbers, texts,
//   and the NumPy array objects over result buffers, whose data stays in the
//   module's Vec), which come from the interpreter's and NumPy's allocators.
// - Everything in the sanitizer build, which takes its blocks from the system
//   allocator so that AddressSanitizer sees each of them (alloc.cpp).
// ---------------------------------------------------------------------------

struct OutOfMemory : std::bad_alloc {
    std::size_t bytes;
    explicit OutOfMemory(std::size_t b) noexcept : bytes(b) {}
    const char* what() const noexcept override { return "memory allocation failed"; }
};

[[noreturn]] void throw_out_of_memory(std::size_t bytes);

// Caller-sized memory. A call's sizes come from its arguments, and the
// kernel grants blocks it cannot back (mimalloc maps large blocks without
// reserving them): a block that can never be held would be granted, then
// filled until the out-of-memory killer ends the interpreter. So the module
// refuses, as MemoryError and before any page is touched,
//  - a single block larger than the machine's physical memory plus swap
//    (mem_alloc and its siblings), and
//  - a block of kCountedBlockBytes or more that would take the module's
//    live blocks of that size past the same limit (MiAllocator counts them
//    while they live, result arrays included), so several tables that each
//    fit but together cannot are refused at the first one over the limit.
// Engines that fill one caller-sized table before allocating the next ask
// ensure_memory_for for their sum first, so that nothing is filled at all.
inline constexpr std::size_t kCountedBlockBytes = std::size_t{1} << 20;

// The machine's physical memory plus swap, in bytes (read once).
std::uint64_t memory_limit() noexcept;

// OutOfMemory(bytes) when `bytes` more on top of the counted live blocks
// would pass memory_limit(); nothing is reserved.
void ensure_memory_for(std::size_t bytes);

// A counted block (kCountedBlockBytes or more): charged before it is
// allocated (OutOfMemory past the limit), released when freed.
void* alloc_counted(std::size_t bytes, std::size_t align);
void free_counted(void* p, std::size_t bytes) noexcept;

// The allocator of every container of the module. `Align` above the natural
// alignment asks mimalloc for an aligned block.
template <class T, std::size_t Align = alignof(T)>
struct MiAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = MiAllocator<U, Align>;
    };
    MiAllocator() noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U, Align>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw_out_of_memory(std::numeric_limits<std::size_t>::max());
        const std::size_t bytes = n * sizeof(T);
        constexpr std::size_t align = Align > alignof(T) ? Align : alignof(T);
        if (bytes >= kCountedBlockBytes) [[unlikely]]
            return static_cast<T*>(alloc_counted(bytes, align));
        void* p = align > alignof(std::max_align_t) ? mem_alloc_aligned(bytes, align)
                                                    : mem_alloc(bytes);
        if (p == nullptr && bytes != 0) throw_out_of_memory(bytes);
        return static_cast<T*>(p);
    }
    // Containers hand back the count they allocated.
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= kCountedBlockBytes) [[unlikely]]
            free_counted(p, n * sizeof(T));
        else
            mem_free(p);
    }

    template <class U>
    bool operator==(const MiAllocator<U, Align>&) const noexcept { return true; }
};

// The module's growable buffer. Result buffers are moved into a Python owner
// object by the binding layer, so returning a Vec never copies.
template <class T>
using Vec = std::vector<T, MiAllocator<T>>;

// The allocator of arrays every element of which is written before it is
// read (the itemset miners' output): the module's allocator, but resize()
// and the sized constructor default-initialise new elements (for numbers:
// leave them as they are) instead of zero-filling them on the calling
// thread. Everything else stays on Vec, whose zeros code relies on.
template <class T>
struct DefaultInitAllocator : MiAllocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const DefaultInitAllocator<U>&) const noexcept { return true; }
};
template <class T>
using OutVec = std::vector<T, DefaultInitAllocator<T>>;

// A single object on the module's allocator, owned like std::unique_ptr.
// The deleter is one type for every T, so an Owned<Derived> converts to an
// Owned<Base> (a base with a virtual destructor at offset 0).
struct MiDelete {
    template <class T>
    void operator()(T* p) const noexcept {
        p->~T();
        mem_free(const_cast<std::remove_cv_t<T>*>(p));
    }
};
template <class T>
using Owned = std::unique_ptr<T, MiDelete>;

template <class T, class... A>
Owned<T> make_owned(A&&... args) {
    void* m = alignof(T) > alignof(std::max_align_t) ? mem_alloc_aligned(sizeof(T), alignof(T))
                                                     : mem_alloc(sizeof(T));
    if (m == nullptr) throw_out_of_memory(sizeof(T));
    try {
        return Owned<T>(new (m) T(std::forward<A>(args)...));
    } catch (...) {
        mem_free(m);
        throw;
    }
}

// The one aligned buffer type: a Vec whose block starts on a 64-byte
// boundary (a cache line; whole AVX2 registers), for packed panels and
// kernel workspaces that are read with aligned vector loads.
inline constexpr std::size_t kAlignBytes = 64;
template <class T>
using AlignedVec = std::vector<T, MiAllocator<T, kAlignBytes>>;

// A stable sort (equal elements keep their order) whose scratch comes from
// the module's allocator, where std::stable_sort would take its buffer from
// operator new: runs of 16 sorted by insertion, then merged pairwise at
// doubling widths between the range and one copy of it (O(n log n), n extra
// elements).
template <class T, class Less>
void merge_sort(std::span<T> v, Less less) {
    const std::size_t n = v.size();
    constexpr std::size_t kRun = 16;
    for (std::size_t b = 0; b < n; b += kRun) {
        const std::size_t e = std::min(n, b + kRun);
        for (std::size_t i = b + 1; i < e; ++i) {
            T x = std::move(v[i]);
            std::size_t j = i;
            for (; j > b && less(x, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
            v[j] = std::move(x);
        }
    }
    if (n <= kRun) return;
    Vec<T> copy(v.begin(), v.end());
    T* src = v.data();
    T* dst = copy.data();
    for (std::size_t w = kRun; w < n; w *= 2) {
        for (std::size_t b = 0; b < n; b += 2 * w) {
            const std::size_t m = std::min(n, b + w), e = std::min(n, b + 2 * w);
            std::merge(std::make_move_iterator(src + b), std::make_move_iterator(src + m),
                       std::make_move_iterator(src + m), std::make_move_iterator(src + e),
                       dst + b, less);
        }
        std::swap(src, dst);
    }
    if (src != v.data()) std::move(src, src + n, v.data());
}

// ---------------------------------------------------------------------------
// Internal failures. A failure that is not the caller's fault in a way the
// interface documents (an index out of range, a failed shape check, a worker
// task's failure) stops the work at once. The thread where it happens writes
// a report to standard error naming the thread and the source location; the
// exception then travels (through the pool, if need be) to the entry point,
// which raises InternalFailure with the text.
// ---------------------------------------------------------------------------

class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Writes all of `text` to file descriptor `fd`: a write that a signal
// interrupts (EINTR) is retried and a partial write resumes where it ended,
// so a signal never cuts a report or a table line short. False when the
// descriptor takes no more (an error other than EINTR, or no progress). The
// one write loop of the failure report, the verbose writer and the
// progress display.
bool write_all(int fd, std::string_view text) noexcept;

// Writes the report and throws InternalFailure(text).
[[noreturn]] void fail(std::string text,
                       std::source_location where = std::source_location::current());

// A function `fail` runs just before writing its report (null: none). The
// progress bar on standard error erases itself there, so a report never
// lands on the bar's line. Set once; later calls replace it.
void set_failure_report_hook(void (*hook)() noexcept) noexcept;

// Index check with the standard text.
[[noreturn]] void fail_index(std::size_t index, std::size_t len,
                             std::source_location where = std::source_location::current());

inline void check_index(std::size_t index, std::size_t len,
                        std::source_location where = std::source_location::current()) {
    if (index >= len) [[unlikely]]
        fail_index(index, len, where);
}

// The slice [start, end) of an array of `len` elements, checked in this
// order, each failure with its own text: start past the end ("range start
// index"), end past the end ("range end index"), start after end ("slice
// index starts at").
[[noreturn]] void fail_slice(std::uint64_t start, std::uint64_t end, std::uint64_t len,
                             std::source_location where = std::source_location::current());

inline void check_slice(std::uint64_t start, std::uint64_t end, std::uint64_t len,
                        std::source_location where = std::source_location::current()) {
    if (start > len || end > len || start > end) [[unlikely]]
        fail_slice(start, end, len, where);
}

// Each of those three texts alone, for checks made in another order (the
// CSR row texts in csr.cpp, a factor row past its table).
[[noreturn]] void fail_slice_start(std::uint64_t start, std::uint64_t len,
                                   std::source_location where = std::source_location::current());
[[noreturn]] void fail_slice_end(std::uint64_t end, std::uint64_t len,
                                 std::source_location where = std::source_location::current());
[[noreturn]] void fail_slice_order(std::uint64_t start, std::uint64_t end,
                                   std::source_location where = std::source_location::current());

#define LODVEN_ENSURE(cond, text)                 \
    do {                                          \
        if (!(cond)) [[unlikely]]                 \
            ::lodven::fail(text);                 \
    } while (0)

// ---------------------------------------------------------------------------
// Errors the caller can provoke with bad values: raised as Python exceptions
// of the given kind with the exact text, without a standard-error report.
// ---------------------------------------------------------------------------

enum class ErrorKind { Value, Overflow, Type, Runtime, Key, Memory };

class UserError : public std::exception {
public:
    UserError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    ErrorKind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ErrorKind kind_;
    std::string text_;
};

[[noreturn]] inline void value_error(std::string text) {
    throw UserError(ErrorKind::Value, std::move(text));
}
[[noreturn]] inline void overflow_error(std::string text) {
    throw UserError(ErrorKind::Overflow, std::move(text));
}

// A relaxed single load: values of caller-owned arrays are read exactly once
// and checked before use, even if another thread changes the array meanwhile.
template <class T>
inline T load_once(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Checked size arithmetic for sizes that come from arguments.
// ---------------------------------------------------------------------------

// a * b, or OutOfMemory-style failure when the product (a buffer size) overflows.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
        throw_out_of_memory(std::numeric_limits<std::size_t>::max());
    return r;
}
inline std::size_t checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
        throw_out_of_memory(std::numeric_limits<std::size_t>::max());
    return r;
}

// A Vec of n value-initialised elements whose size comes from the caller.
template <class T>
Vec<T> make_vec(std::size_t n, T value = T{}) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
        throw_out_of_memory(std::numeric_limits<std::size_t>::max());
    return Vec<T>(n, value);
}

}  // namespace lodven
