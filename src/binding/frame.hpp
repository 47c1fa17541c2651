// The entry-point frame every Python-visible function, method, getter and
// constructor of _lodven stands on.
//
// An entry point is declared once, with its text signature and its lock
// behaviour:
//
//   LODVEN_FUNCTION(f, Lock::released, "f(data, k, seed=42)", "") {
//       auto data = a.array<float, 2>(arg("data"));   // names resolved at compile time
//       const std::uint64_t seed = a.usize(arg("seed"));  // 42 when omitted
//       ...checks, with the lock held...
//       Result r = a.work([&] { return engine(...); });   // lock per declaration
//       return tuple_of(...);                           // new objects over r's buffers
//   }
//
// The frame binds the arguments with the interpreter's texts, fills omitted
// ones with the defaults of the text, converts in signature order (`Args`
// getters), borrows arrays read-only, applies the declared lock behaviour,
// and turns every C++ exception into the Python error in one place
// (`set_python_error`). Classes use LODVEN_CLASS / LODVEN_METHOD /
// LODVEN_GETTER / LODVEN_CLASS_END below. Only this layer includes Python.h;
// NumPy's C API is confined to frame.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "borrow.hpp"
#include "common.hpp"
#include "signature.hpp"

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
// Bindings: the runtime side of one parsed text signature. Parameter names
// and defaults come from the text alone (signature.hpp); the default objects
// are made once, when the module registers the callable.
// ---------------------------------------------------------------------------

// How an entry point treats the interpreter lock, declared where it is
// registered and applied by the frame:
//  - released:        the lock is released around the engine (`Args::work`),
//                     which may use the pool;
//  - released_serial: released around the engine, which runs on the calling
//                     thread alone;
//  - held:            held for the whole call; the engine may use the pool
//                     while the caller waits;
//  - held_serial:     held for the whole call, on the calling thread alone.
enum class Lock { released, released_serial, held, held_serial };

struct Binding {
    std::string_view name;       // function, method, or class name for constructors
    const char* cls = nullptr;   // class name for methods and constructors
    const sig::Param* params = nullptr;
    std::size_t n_params = 0;
    std::size_t n_required = 0;
    Lock lock = Lock::released;
    PyObject** defaults = nullptr;  // n_params entries, null for required ones

    template <std::size_t N>
    constexpr Binding(const sig::Signature<N>& s, Lock l, PyObject** dflt, const char* cls_ = nullptr)
        : name(s.name), cls(cls_), params(s.params.data()), n_params(N), n_required(s.n_required),
          lock(l), defaults(dflt) {}

    // "f()" or "Class.method()" ("Class.__new__()" for constructors), as the
    // binding texts name the callable.
    std::string display() const;
    std::string_view param(std::size_t i) const { return params[i].name; }
};

// Makes the default objects of a binding (idempotent); called at registration.
void prepare_defaults(Binding& b);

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
    void require_flat() const {
        if (!is_flat()) raise_not_contiguous();
    }
    std::span<const T> flat() const {
        require_flat();
        if (info_.size == 0) return {};
        return {data(), info_.size};
    }
    // A copy of the elements in logical (row-major) order, whatever the
    // layout: strided, negatively strided, Fortran-ordered or misaligned
    // arrays give the values the caller sees in Python.
    Vec<T> to_vec() const {
        Vec<T> out = make_vec<T>(info_.size);
        if (is_flat()) {
            if (info_.size != 0) std::memcpy(out.data(), data(), info_.size * sizeof(T));
            return out;
        }
        const auto* base = static_cast<const unsigned char*>(info_.data);
        const std::size_t inner = ND == 2 ? info_.shape[1] : 1;
        for (std::size_t k = 0; k < info_.size; ++k) {
            const std::size_t r = ND == 2 ? k / inner : k, c = ND == 2 ? k % inner : 0;
            const unsigned char* p = base + static_cast<std::ptrdiff_t>(r) * info_.strides[0] +
                                     (ND == 2 ? static_cast<std::ptrdiff_t>(c) * info_.strides[1] : 0);
            std::memcpy(&out[k], p, sizeof(T));  // misaligned reads are fine this way
        }
        return out;
    }
    // The elements in logical order: the block itself when it qualifies for
    // flat access, otherwise a copy held in `copy`.
    std::span<const T> logical(Vec<T>& copy) const {
        if (is_flat()) return flat();
        copy = to_vec();
        return copy;
    }

private:
    ArrayInfo info_;
};

// ---------------------------------------------------------------------------
// Bound arguments and their converters. Every parameter is addressed by its
// index in the signature, obtained by name at compile time (`arg("name")`
// inside a binding body); call the getters in signature order. A parameter
// the caller omitted holds its default object from the signature text, so a
// getter converts it like any argument; a parameter whose default is None
// reads as absent when omitted or passed None. A helper shared by several
// entry points takes the entry's parsed signature as a template argument
// (`helper<sig>(a)` inside the body) and names parameters with
// `Sig.index("name")`, checked at compile time as `arg` is.
// ---------------------------------------------------------------------------
class Args {
public:
    Args(const Binding& b, PyObject* const* slots, PyObject** borrow_buf)
        : b_(b), slots_(slots), borrows_(borrow_buf) {}
    ~Args();  // ends the array borrows in reverse order
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    const Binding& binding() const { return b_; }
    // The bound object of parameter i (the default object when omitted).
    PyObject* slot(std::size_t i) const { return slots_[i]; }
    // True when parameter i is None (omitted with a None default, or passed None).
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

    // Lists of lists: any sequence but str whose items are sequences but
    // str, flattened in order; list j is values[offsets[j] .. offsets[j+1]).
    template <class T>
    struct NestedList {
        Vec<std::size_t> offsets;
        Vec<T> values;
    };
    template <class T, class Elem>
    NestedList<T> nested_list(std::size_t i, Elem&& elem);

    // Runs the engine `f` (which must not touch Python objects) with the
    // lock behaviour the entry point declared: without the interpreter lock
    // for the `released` kinds, with it for the `held` kinds.
    template <class F>
    decltype(auto) work(F&& f);

private:
    ArrayInfo read_array(std::size_t i, int typenum, int ndim);
    [[noreturn]] void rethrow_wrapped(std::size_t i);
    void begin_list(std::size_t i, PyObject*& iter, std::size_t& hint);

    const Binding& b_;
    PyObject* const* slots_;
    PyObject** borrows_;  // one place per parameter, filled in order
    std::size_t n_borrows_ = 0;
};

// The facts of `o` as an array of element type `typenum` and `ndim`
// dimensions, or TypeError "'{}' object is not an instance of 'ndarray'"
// (thrown as PyErrSet). Takes no reference.
ArrayInfo inspect_array(PyObject* o, int typenum, int ndim);

// An array that is an element of a list argument, held by its own reference
// for the call (the list may change once the lock is released).
template <class T, int ND>
struct HeldArray {
    Ref ref;
    ArrayIn<T, ND> array;
};
// The element converter of lists of arrays: `a.list<HeldArray<T, ND>>(i, to_array<T, ND>)`.
template <class T, int ND>
HeldArray<T, ND> to_array(PyObject* o) {
    const ArrayInfo info = inspect_array(o, NpyType<T>::num, ND);
    Py_INCREF(o);
    return HeldArray<T, ND>{Ref(o), ArrayIn<T, ND>(info)};
}

// Element converters for list arguments (also usable on any object).
std::uint64_t to_usize(PyObject* o);
std::int64_t to_i64(PyObject* o);
std::int32_t to_i32(PyObject* o);
std::uint32_t to_u32(PyObject* o);
float to_f32(PyObject* o);
double to_f64(PyObject* o);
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

// The items of `o` (any sequence but str) one by one, each handed to `f` as a
// borrowed reference; a TypeError names the expected kind as `list` does.
void for_each_item(PyObject* o, void (*f)(PyObject* item, void* ctx), void* ctx);

template <class T, class Elem>
Args::NestedList<T> Args::nested_list(std::size_t i, Elem&& elem) {
    NestedList<T> out;
    out.offsets.push_back(0);
    struct Ctx {
        NestedList<T>* out;
        std::remove_reference_t<Elem>* elem;
    } ctx{&out, &elem};
    (void)list<char>(i, [&](PyObject* inner) {
        for_each_item(
            inner,
            [](PyObject* item, void* c) {
                auto* x = static_cast<Ctx*>(c);
                x->out->values.push_back((*x->elem)(item));
            },
            &ctx);
        out.offsets.push_back(out.values.size());
        return '\0';
    });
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

template <class F>
decltype(auto) Args::work(F&& f) {
    if (b_.lock == Lock::released || b_.lock == Lock::released_serial)
        return without_gil(std::forward<F>(f));
    return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------
// Results over the module's own buffers (no copy): the Vec moves into a
// result-buffer owner object that becomes the array's base.
// ---------------------------------------------------------------------------
Ref array_from(void* holder, void (*free_holder)(void*), void* data, std::size_t n, int typenum);

template <class T, class A>
Ref array(std::vector<T, A>&& v) {
    using V = std::vector<T, A>;
    auto* holder = static_cast<V*>(mem_alloc(sizeof(V)));
    if (holder == nullptr) throw_out_of_memory(sizeof(V));
    new (holder) V(std::move(v));
    return array_from(
        holder,
        [](void* p) {
            static_cast<V*>(p)->~V();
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
Ref none();
// A tuple of the given references (taken over).
Ref tuple(std::initializer_list<Ref*> items);
// A new list of ints.
Ref int_list(std::span<const std::uint64_t> values);
template <class... R>
Ref tuple_of(R&&... items) {
    return tuple({&items...});
}

// Makes the exception in flight (inside a catch block) the interpreter's
// current exception: the one translation of C++ errors into Python errors.
void set_python_error();

// ---------------------------------------------------------------------------
// Running an entry point: count in, bind (interpreter texts), fill defaults,
// apply the declared lock behaviour, run the body, turn every C++ exception
// into the Python error, count out. Slot and borrow arrays are sized by the
// signature and live on the caller's stack.
// ---------------------------------------------------------------------------
using Body = Ref (*)(Args&);

// Vector call (functions and methods): args[0..nargs) positional, then one
// value per name of `kwnames`.
void bind_vector(const Binding& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** slots);
// Constructors: an argument tuple and a keyword dictionary.
void bind_tuple(const Binding& b, PyObject* args, PyObject* kwargs, PyObject** slots);

// Runs `invoke(Args&)` inside the frame (counting, lock behaviour, error
// translation). Returns a new reference or null with the exception set.
template <class Invoke>
PyObject* run_bound(const Binding& b, PyObject** slots, PyObject** borrow_buf, Invoke&& invoke);

// One module function: its name, fast-call entry, docstring and binding.
struct FunctionDef {
    const char* name;
    PyObject* (*fast)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    const char* doc;
    Binding* binding;
    PyMethodDef** method;  // its method-table entry, made at registration
};

namespace detail {
// RAII count of this module's lock holders on the calling thread.
struct CountIn {
    CountIn();
    ~CountIn();
};
// Keeps the calling thread's parallel loops on the calling thread alone.
struct SerialScope {
    explicit SerialScope(bool on);
    ~SerialScope();
    bool on_;
    bool saved_;
};
}  // namespace detail

template <class Invoke>
PyObject* run_bound(const Binding& b, PyObject** slots, PyObject** borrow_buf, Invoke&& invoke) {
    try {
        detail::SerialScope serial(b.lock == Lock::released_serial || b.lock == Lock::held_serial);
        Args args(b, slots, borrow_buf);
        Ref result = invoke(args);
        return result.release();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

template <std::size_t N>
PyObject* call_function(Binding& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Body body) {
    detail::CountIn counted;
    PyObject* slots[N ? N : 1] = {};
    PyObject* borrows[N ? N : 1];
    try {
        bind_vector(b, args, nargs, kwnames, slots);
    } catch (...) {
        set_python_error();
        return nullptr;
    }
    return run_bound(b, slots, borrows, body);
}

// Declares a module function: `LODVEN_FUNCTION(name, Lock::kind, "name(a, b=1)", "prose")`
// followed by the body `{ ... }`, which sees `Args& a` and `arg("b")`, the
// compile-time index of a parameter. Defines `def_name` for the registration.
#define LODVEN_FUNCTION(NAME, LOCK, SIGTEXT, PROSE)                                               \
    namespace NAME##_entry {                                                                      \
    inline constexpr const auto& sig = ::lodven::sig::signature_of<SIGTEXT>;                      \
    static_assert(sig.name == #NAME, "the text signature names another function");                \
    [[maybe_unused]] consteval std::size_t arg(std::string_view n) { return sig.index(n); }       \
    static ::lodven::py::Ref body(::lodven::py::Args& a);                                          \
    PyObject* defaults[sig.size() ? sig.size() : 1];                                              \
    ::lodven::py::Binding binding(sig, LOCK, defaults);                                            \
    PyMethodDef* method = nullptr;                                                                \
    static PyObject* fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        return ::lodven::py::call_function<sig.size()>(binding, args, nargs, kwnames, &body);      \
    }                                                                                             \
    }                                                                                             \
    extern const ::lodven::py::FunctionDef def_##NAME;                                            \
    const ::lodven::py::FunctionDef def_##NAME = {#NAME, &NAME##_entry::fast,                     \
                                                  SIGTEXT "\n--\n\n" PROSE, &NAME##_entry::binding, \
                                                  &NAME##_entry::method};                         \
    ::lodven::py::Ref NAME##_entry::body([[maybe_unused]] ::lodven::py::Args& a)

// ---------------------------------------------------------------------------
// Classes. An instance holds a borrow flag and its engine state (a plain C++
// object, allocated by the module's allocator). The constructor's body
// returns the state; a method's body gets the state (shared or exclusive, as
// declared) and its arguments; a getter's body gets the state shared and
// returns a new object. Classes are heap types made on first request, named
// "builtins.<Class>", with the text signature as docstring.
// ---------------------------------------------------------------------------
enum class Access { shared, exclusive };

struct ClassItem {
    enum Kind { method, getter } kind;
    const char* name;
    void* entry;      // method: the fast-call entry; getter: the getter function
    const char* doc;  // method: its text signature docstring; getter: null
    Binding* binding; // methods only
};

struct ClassDef {
    const char* name;
    const char* doc;
    Binding* ctor;
    PyObject* (*tp_new)(PyTypeObject*, PyObject*, PyObject*);
    void (*tp_dealloc)(PyObject*);
    std::size_t basicsize;
    const ClassItem* items;
    std::size_t n_items;
    PyObject** type_slot;  // the type object, once made
};

// The class's type object (new reference), made on the first request.
Ref class_type(const ClassDef& def);

template <class State>
struct Instance {
    PyObject_HEAD
    BorrowFlag flag;
    State* state;  // null until the constructor body returned
};

namespace detail {
// TypeError "'{}' object is not an instance of '{}'" unless `self` is an
// instance of the class.
void check_instance(PyObject* self, const ClassDef& def);

template <class State>
void destroy_instance(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<State>*>(self);
    if (inst->state != nullptr) {
        inst->state->~State();
        mem_free(inst->state);
        inst->state = nullptr;
    }
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

template <class State, std::size_t N>
PyObject* construct(Binding& b, PyTypeObject* type, PyObject* args, PyObject* kwargs,
                    State (*body)(Args&)) {
    CountIn counted;
    PyObject* slots[N ? N : 1] = {};
    PyObject* borrows[N ? N : 1];
    try {
        bind_tuple(b, args, kwargs, slots);
    } catch (...) {
        set_python_error();
        return nullptr;
    }
    return run_bound(b, slots, borrows, [&](Args& a) {
        State state = body(a);
        void* mem = mem_alloc_aligned(sizeof(State), alignof(State) > 16 ? alignof(State) : 16);
        if (mem == nullptr) throw_out_of_memory(sizeof(State));
        auto* st = new (mem) State(std::move(state));
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) {
            st->~State();
            mem_free(mem);
            throw PyErrSet{};
        }
        auto* inst = reinterpret_cast<Instance<State>*>(self);
        new (&inst->flag) BorrowFlag();
        inst->state = st;
        return Ref(self);
    });
}

template <class State, std::size_t N, Access A, class MethodBody>
PyObject* call_method(const ClassDef& def, Binding& b, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, MethodBody body) {
    CountIn counted;
    PyObject* slots[N ? N : 1] = {};
    PyObject* borrows[N ? N : 1];
    try {
        check_instance(self, def);
        bind_vector(b, args, nargs, kwnames, slots);
    } catch (...) {
        set_python_error();
        return nullptr;
    }
    auto* inst = reinterpret_cast<Instance<State>*>(self);
    return run_bound(b, slots, borrows, [&](Args& a) {
        if constexpr (A == Access::exclusive) {
            ExclusiveBorrow hold(inst->flag);
            return body(*inst->state, a);
        } else {
            SharedBorrow hold(inst->flag);
            return body(static_cast<const State&>(*inst->state), a);
        }
    });
}

template <class State>
PyObject* call_getter(const ClassDef& def, PyObject* self, Ref (*body)(const State&)) {
    CountIn counted;
    try {
        check_instance(self, def);
        auto* inst = reinterpret_cast<Instance<State>*>(self);
        SharedBorrow hold(inst->flag);
        return body(*inst->state).release();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}
}  // namespace detail

// Declares a class and its constructor:
//   LODVEN_CLASS(Name, StateType, Lock::kind, "Name(a, b=1)") { ... return StateType(...); }
// The body sees `Args& a` and `arg("b")`. Methods and getters follow with
// LODVEN_METHOD / LODVEN_GETTER, and LODVEN_CLASS_END lists them in
// registration order, defining `class_Name` for the module.
#define LODVEN_CLASS(NAME, STATE, LOCK, SIGTEXT)                                                  \
    namespace NAME##_class {                                                                      \
    using State = STATE;                                                                          \
    extern const ::lodven::py::ClassDef def;                                                      \
    inline constexpr const auto& ctor_sig = ::lodven::sig::signature_of<SIGTEXT>;                 \
    static_assert(ctor_sig.name == #NAME, "the text signature names another class");             \
    inline constexpr const char* class_doc = SIGTEXT "\n--\n\n";                                  \
    namespace ctor {                                                                              \
    [[maybe_unused]] consteval std::size_t arg(std::string_view n) { return ctor_sig.index(n); }  \
    static State body(::lodven::py::Args& a);                                                      \
    PyObject* defaults[ctor_sig.size() ? ctor_sig.size() : 1];                                    \
    ::lodven::py::Binding binding(ctor_sig, LOCK, defaults, #NAME);                                \
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {               \
        return ::lodven::py::detail::construct<State, ctor_sig.size()>(binding, type, args,       \
                                                                         kwargs, &body);          \
    }                                                                                             \
    }                                                                                             \
    }                                                                                             \
    NAME##_class::State NAME##_class::ctor::body([[maybe_unused]] ::lodven::py::Args& a)

// A method: LODVEN_METHOD(Class, name, Access::kind, Lock::kind, "name($self, x)")
// followed by the body, which sees `self` (the state; const for shared
// access), `Args& a` and `arg("x")`.
#define LODVEN_METHOD(CLASS, NAME, ACCESS, LOCK, SIGTEXT)                                         \
    namespace CLASS##_class::NAME##_method {                                                      \
    inline constexpr const auto& sig = ::lodven::sig::signature_of<SIGTEXT>;                      \
    static_assert(sig.name == #NAME, "the text signature names another method");                  \
    [[maybe_unused]] consteval std::size_t arg(std::string_view n) { return sig.index(n); }       \
    using Self = std::conditional_t<ACCESS == ::lodven::py::Access::shared, const State, State>;  \
    static ::lodven::py::Ref body(Self& self, ::lodven::py::Args& a);                              \
    PyObject* defaults[sig.size() ? sig.size() : 1];                                              \
    ::lodven::py::Binding binding(sig, LOCK, defaults, #CLASS);                                    \
    inline constexpr const char* doc = SIGTEXT "\n--\n\n";                                        \
    static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,                \
                          PyObject* kwnames) {                                                    \
        return ::lodven::py::detail::call_method<State, sig.size(), ACCESS>(                      \
            def, binding, self, args, nargs, kwnames, &body);                                     \
    }                                                                                             \
    }                                                                                             \
    ::lodven::py::Ref CLASS##_class::NAME##_method::body([[maybe_unused]] Self& self,              \
                                                        [[maybe_unused]] ::lodven::py::Args& a)

// A read-only attribute: LODVEN_GETTER(Class, name) followed by the body,
// which sees `const State& self` and returns a new object.
#define LODVEN_GETTER(CLASS, NAME)                                                                \
    namespace CLASS##_class::NAME##_getter {                                                      \
    static ::lodven::py::Ref body(const State& self);                                              \
    static PyObject* get(PyObject* self, void*) {                                                 \
        return ::lodven::py::detail::call_getter<State>(def, self, &body);                        \
    }                                                                                             \
    }                                                                                             \
    ::lodven::py::Ref CLASS##_class::NAME##_getter::body([[maybe_unused]] const State& self)

#define LODVEN_CLASS_METHOD(CLASS, NAME)                                                          \
    ::lodven::py::ClassItem{::lodven::py::ClassItem::method, #NAME,                               \
                            reinterpret_cast<void*>(&CLASS##_class::NAME##_method::fast),         \
                            CLASS##_class::NAME##_method::doc, &CLASS##_class::NAME##_method::binding}
#define LODVEN_CLASS_GETTER(CLASS, NAME)                                                          \
    ::lodven::py::ClassItem{::lodven::py::ClassItem::getter, #NAME,                               \
                            reinterpret_cast<void*>(&CLASS##_class::NAME##_getter::get), nullptr, \
                            nullptr}

// Ends a class: its methods and getters in registration order, e.g.
//   LODVEN_CLASS_END(Name, LODVEN_CLASS_GETTER(Name, size), LODVEN_CLASS_METHOD(Name, add));
#define LODVEN_CLASS_END(NAME, ...)                                                               \
    namespace NAME##_class {                                                                      \
    const ::lodven::py::ClassItem items[] = {__VA_ARGS__};                                        \
    PyObject* type_object = nullptr;                                                              \
    const ::lodven::py::ClassDef def = {                                                          \
        #NAME, class_doc, &ctor::binding, &ctor::tp_new,                                          \
        &::lodven::py::detail::destroy_instance<State>, sizeof(::lodven::py::Instance<State>),    \
        items, sizeof(items) / sizeof(items[0]), &type_object};                                   \
    }                                                                                             \
    extern const ::lodven::py::ClassDef class_##NAME;                                             \
    const ::lodven::py::ClassDef class_##NAME = NAME##_class::def

// ---------------------------------------------------------------------------
// Registration: a module's names in order, each a function or a class (the
// other pointer null).
// ---------------------------------------------------------------------------
struct RegistryEntry {
    const FunctionDef* function;
    const ClassDef* cls;
};

// The execution step of a module: checks the module object, then creates and
// publishes every entry in order (in `__all__` and as an attribute). Returns
// 0, or -1 with the exception set; names published before a failure stay.
int register_entries(PyObject* module, std::span<const RegistryEntry> entries);

}  // namespace lodven::py
