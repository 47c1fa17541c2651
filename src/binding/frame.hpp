// The entry-point frame every Python-visible function of _lodven stands on.
//
// A binding routine reads top to bottom in one order: bind the arguments
// (interpreter texts), convert them in signature order (`Args` getters),
// borrow arrays read-only, check, release the interpreter lock around the
// pure work (`without_gil`), build result objects over the engine's buffers
// (no copy), and let `run` turn every C++ exception into the Python error in
// one place. Only this layer includes Python.h; NumPy's C API is confined to
// frame.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"

namespace lodven::py {

// Thrown once a Python exception is set as the current exception.
struct PyErrSet {};

// Sets TypeError/ValueError/... and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, const std::string& text);
// TypeError "'{}' object is not an instance of '{}'" for `obj`.
[[noreturn]] void raise_not_instance(PyObject* obj, const char* target);
// The text "The given array is not contiguous or is misaligned." as TypeError.
[[noreturn]] void raise_not_contiguous();

// ---------------------------------------------------------------------------
// Owned references.
// ---------------------------------------------------------------------------
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
    Ref& operator=(Ref&& r) noexcept {
        std::swap(o_, r.o_);
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    PyObject* release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

    // Checks a new reference from the C API: null means an exception is set.
    static Ref check(PyObject* o) {
        if (o == nullptr) throw PyErrSet{};
        return Ref(o);
    }

private:
    PyObject* o_ = nullptr;
};

// ---------------------------------------------------------------------------
// Signatures. One text per function in the interpreter's text-signature
// form, e.g. "f(a, b, c=None)"; parameters with a default are optional.
// ---------------------------------------------------------------------------
struct Sig {
    std::string name;          // "f" (or "Class" for constructors)
    std::string display;       // "f()" or "Class.method()" as the binding texts name it
    std::vector<std::string> params;
    std::vector<std::string> defaults;  // "" for required parameters
    std::size_t n_required = 0;

    // `text`: "name(p1, p2=default, ...)"; `cls`: class name for methods and
    // constructors (display "Class.method()"), null for module functions.
    explicit Sig(std::string_view text, const char* cls = nullptr, const char* method = nullptr);
};

// ---------------------------------------------------------------------------
// Array kinds: the nine element types and dimension counts the module reads.
// ---------------------------------------------------------------------------
template <class T>
struct NpyType;
template <> struct NpyType<std::int32_t> { static constexpr int num = 5; };   // NPY_INT32 (NPY_INT)
template <> struct NpyType<std::int64_t> { static constexpr int num = 7; };   // NPY_INT64 (NPY_LONG)
template <> struct NpyType<std::uint32_t> { static constexpr int num = 6; };  // NPY_UINT32 (NPY_UINT)
template <> struct NpyType<std::uint64_t> { static constexpr int num = 8; };  // NPY_UINT64 (NPY_ULONG)
template <> struct NpyType<float> { static constexpr int num = 11; };         // NPY_FLOAT32
template <> struct NpyType<double> { static constexpr int num = 12; };        // NPY_FLOAT64
template <> struct NpyType<std::uint8_t> { static constexpr int num = 2; };   // NPY_UINT8

// Raw facts about a borrowed array (filled by frame.cpp).
struct ArrayInfo {
    PyObject* obj = nullptr;  // borrowed for the call (Args holds the reference)
    const void* data = nullptr;
    int ndim = 0;
    std::size_t shape[2] = {0, 0};
    std::ptrdiff_t strides[2] = {0, 0};
    std::size_t size = 0;
    bool aligned = false;
    bool c_contiguous = false;
};

// A read-only borrowed NumPy array of element type T and ND dimensions.
template <class T, int ND>
class ArrayIn {
public:
    ArrayIn() = default;
    explicit ArrayIn(const ArrayInfo& info) : info_(info) {}

    std::size_t size() const { return info_.size; }
    std::size_t shape(int d) const { return info_.shape[d]; }
    std::size_t rows() const { return info_.shape[0]; }
    std::size_t cols() const { return ND == 2 ? info_.shape[1] : 1; }
    std::ptrdiff_t stride(int d) const { return info_.strides[d]; }
    const ArrayInfo& info() const { return info_; }
    const T* data() const { return static_cast<const T*>(info_.data); }

    // Flat access: no elements, or aligned and C-contiguous with a data
    // pointer (a 2-D array is read row-major, so Fortran order fails).
    bool is_flat() const {
        return info_.size == 0 || (info_.aligned && info_.c_contiguous && info_.data != nullptr);
    }
    // The elements as one block, or TypeError "The given array is not
    // contiguous or is misaligned.".
    std::span<const T> flat() const {
        if (!is_flat()) raise_not_contiguous();
        if (info_.size == 0) return {};
        return {data(), info_.size};
    }

private:
    ArrayInfo info_;
};

// ---------------------------------------------------------------------------
// Bound arguments and their converters. Call the getters in signature order;
// each converts one slot and wraps a TypeError as "argument '{}': {}".
// ---------------------------------------------------------------------------
class Args {
public:
    Args(const Sig& sig, PyObject* const* slots) : sig_(sig), slots_(slots) {}
    ~Args();  // ends the array borrows in reverse order
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    const Sig& sig() const { return sig_; }
    // The bound object of parameter i, or null when it was omitted.
    PyObject* slot(std::size_t i) const { return slots_[i]; }
    // True when parameter i was omitted or passed None (parameters whose default is None).
    bool absent(std::size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }

    std::uint64_t usize(std::size_t i);
    std::int32_t i32(std::size_t i);
    std::uint32_t u32(std::size_t i);
    std::uint8_t u8(std::size_t i);
    double f64(std::size_t i);
    float f32(std::size_t i) { return static_cast<float>(f64(i)); }
    bool boolean(std::size_t i);
    std::string string(std::size_t i);

    std::optional<std::uint64_t> opt_usize(std::size_t i) {
        if (absent(i)) return std::nullopt;
        return usize(i);
    }

    // Parameters with a non-None default: an omitted argument takes the
    // default; anything passed (None included) goes through the converter.
    std::uint64_t usize_or(std::size_t i, std::uint64_t dflt) { return slots_[i] ? usize(i) : dflt; }
    double f64_or(std::size_t i, double dflt) { return slots_[i] ? f64(i) : dflt; }
    float f32_or(std::size_t i, float dflt) { return slots_[i] ? f32(i) : dflt; }
    bool boolean_or(std::size_t i, bool dflt) { return slots_[i] ? boolean(i) : dflt; }

    template <class T, int ND = 1>
    ArrayIn<T, ND> array(std::size_t i) {
        return ArrayIn<T, ND>(read_array(i, NpyType<T>::num, ND));
    }
    template <class T, int ND = 1>
    std::optional<ArrayIn<T, ND>> opt_array(std::size_t i) {
        if (absent(i)) return std::nullopt;
        return array<T, ND>(i);
    }

    // Lists: any sequence but str; each element converted by `elem`.
    template <class T, class Elem>
    Vec<T> list(std::size_t i, Elem&& elem);

    // Ends the borrow of array argument i now (before the call returns).
    void end_borrow(PyObject* obj);

private:
    ArrayInfo read_array(std::size_t i, int typenum, int ndim);
    [[noreturn]] void rethrow_wrapped(std::size_t i);
    void begin_list(std::size_t i, PyObject*& iter, std::size_t& hint);

    const Sig& sig_;
    PyObject* const* slots_;
    std::vector<PyObject*> borrows_;
};

// Element converters for list arguments (also usable on any object).
std::uint64_t to_usize(PyObject* o);
std::int32_t to_i32(PyObject* o);
std::uint32_t to_u32(PyObject* o);
float to_f32(PyObject* o);
bool to_bool(PyObject* o);
std::string to_string(PyObject* o);

template <class T, class Elem>
Vec<T> Args::list(std::size_t i, Elem&& elem) {
    PyObject* iter = nullptr;
    std::size_t hint = 0;
    begin_list(i, iter, hint);
    Ref it(iter);
    Vec<T> out;
    try {
        out.reserve(hint);
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref owned(item);
            out.push_back(elem(item));
        }
        if (PyErr_Occurred()) throw PyErrSet{};
    } catch (const PyErrSet&) {
        rethrow_wrapped(i);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The interpreter lock.
// ---------------------------------------------------------------------------

// Per-thread count of holders of the interpreter lock through this module.
int& lock_count();

// Releases the interpreter lock for `f` (which must not touch Python
// objects) and takes it back on every path, exceptions included.
template <class F>
decltype(auto) without_gil(F&& f) {
    struct Guard {
        PyThreadState* state;
        int saved;
        Guard() : saved(std::exchange(lock_count(), 0)) { state = PyEval_SaveThread(); }
        ~Guard() {
            PyEval_RestoreThread(state);
            lock_count() = saved;
        }
    } guard;
    return f();
}

// ---------------------------------------------------------------------------
// Results over the module's own buffers (no copy): the Vec moves into a
// result-buffer owner object that becomes the array's base.
// ---------------------------------------------------------------------------
Ref array_from(void* holder, void (*free_holder)(void*), void* data, std::size_t n, int typenum);

template <class T>
Ref array(Vec<T>&& v) {
    auto* holder = static_cast<Vec<T>*>(mem_alloc(sizeof(Vec<T>)));
    if (holder == nullptr) throw_out_of_memory(sizeof(Vec<T>));
    new (holder) Vec<T>(std::move(v));
    return array_from(
        holder,
        [](void* p) {
            static_cast<Vec<T>*>(p)->~Vec<T>();
            mem_free(p);
        },
        holder->data(), holder->size(), NpyType<T>::num);
}

// A 1-D array reshaped (by NumPy) to rows x cols in C order.
Ref reshape(Ref arr, std::size_t rows, std::size_t cols);

template <class T>
Ref array2d(Vec<T>&& v, std::size_t rows, std::size_t cols) {
    return reshape(array(std::move(v)), rows, cols);
}

Ref float_(double v);
Ref int_(std::uint64_t v);
Ref bool_(bool v);
// A tuple of the given references (taken over).
Ref tuple(std::initializer_list<Ref*> items);
template <class... R>
Ref tuple_of(R&&... items) {
    return tuple({&items...});
}

// ---------------------------------------------------------------------------
// Running an entry point.
// ---------------------------------------------------------------------------
using Body = Ref (*)(Args&);

// Binds fast-call arguments to the signature (interpreter texts), runs
// `body`, and turns every C++ exception into the Python error. Returns a new
// reference or null with the exception set.
PyObject* run(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body);

// Makes the exception in flight (inside a catch block) the interpreter's
// current exception: the one translation of C++ errors into Python errors.
void set_python_error();

// Constructors: an argument tuple and a keyword dictionary.
PyObject* run_tuple(const Sig& sig, PyObject* args, PyObject* kwargs, Body body);

// One module function: its name, fast-call entry and docstring.
struct FunctionDef {
    const char* name;
    PyObject* (*fast)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    const char* doc;
};

// Defines `def_NAME`, a FunctionDef whose docstring is the text signature
// (plus optional prose) and whose entry binds and runs `NAME(Args&)`.
#define LODVEN_FUNCTION(NAME, SIGTEXT, PROSE)                                                    \
    static PyObject* NAME##_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs,             \
                                 PyObject* kwnames) {                                            \
        static const ::lodven::py::Sig sig(SIGTEXT);                                             \
        return ::lodven::py::run(sig, args, nargs, kwnames, &NAME);                              \
    }                                                                                            \
    extern const ::lodven::py::FunctionDef def_##NAME;                                           \
    const ::lodven::py::FunctionDef def_##NAME = {#NAME, &NAME##_fast, SIGTEXT "\n--\n\n" PROSE}

}  // namespace lodven::py
