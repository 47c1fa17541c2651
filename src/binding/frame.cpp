// The entry-point frame: binding, converters, array borrowing, result
// builders and the one place where C++ exceptions become Python errors.
#include "frame.hpp"

#include "pool.hpp"

// The API version macro hides NumPy's deprecated C API; PY_ARRAY_UNIQUE_SYMBOL names the API
// table, and because NO_IMPORT_ARRAY is not defined, this file holds its definition.
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL LODVEN_ARRAY_API
#include <numpy/arrayobject.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace lodven::py {

// ---------------------------------------------------------------------------
// Process-wide objects, created on first use and never freed.
// ---------------------------------------------------------------------------
namespace {

// Loads NumPy's API table on first need; a non-null PyArray_API means it is already loaded. A
// failed import clears the Python error so that fail reports the failure instead.
void ensure_numpy() {
    if (PyArray_API != nullptr) return;
    if (PyArray_ImportNumPyAPI() < 0) {
        PyErr_Clear();
        fail("Failed to access NumPy array API capsule");
    }
}

// The result-buffer owner: frees one module buffer when the array dies.
struct OwnerObject {
    // The module buffer to release, handed back unchanged to free_holder.
    PyObject_HEAD
    void* holder;
    // Called once from the destructor; null means there is nothing to free.
    void (*free_holder)(void*);
};

// Frees the buffer before the object's own memory, then drops the reference that each instance of
// a heap type holds on its type.
void owner_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<OwnerObject*>(self);
    if (o->free_holder) o->free_holder(o->holder);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* owner_type() {
    // The function-local static builds the type once; a null result stays null, so a failed
    // creation is never retried.
    static PyObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
            {Py_tp_doc, const_cast<char*>("Safely stores a buffer of the native module on the "
                                          "Python heap and frees it with the owning array.")},
            {0, nullptr},
        };
        // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and it needs no GC support
        // because it holds no Python references.
        static PyType_Spec owner_spec = {"_lodven.ResultBuffer", sizeof(OwnerObject), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        return PyType_FromSpec(&owner_spec);
    }();
    if (type == nullptr) throw PyErrSet{};
    return type;
}

PyObject* internal_failure_type() {
    // Made once and kept for the process; with PyExc_BaseException as its base, Python's `except
    // Exception` clauses do not catch it.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "_lodven.InternalFailure",
        "Raised when the native code of _lodven fails.\n\n"
        "Like SystemExit, it derives from BaseException rather than Exception, so it "
        "typically propagates all the way up and ends the interpreter unless caught "
        "explicitly.",
        PyExc_BaseException, nullptr);
    if (type == nullptr) throw PyErrSet{};
    return type;
}

// The type's short name ("ndarray", "list", ...).
std::string type_name(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    const char* full = tp->tp_name;
    // For static types only the part after the last dot is kept ("numpy.ndarray" gives "ndarray");
    // a heap type's tp_name is returned whole.
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        const char* dot = std::strrchr(full, '.');
        return dot ? dot + 1 : full;
    }
    return full;
}

std::string object_str(PyObject* o) {
    // Used only to build error texts, so any failure of str() or of UTF-8 encoding is cleared and
    // replaced by "<unprintable>" rather than raised.
    Ref s(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (p == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

void raise(PyObject* type, const std::string& text) {
    // PyErr_SetString copies the text, so the temporary string may end here.
    PyErr_SetString(type, text.c_str());
    throw PyErrSet{};
}

void raise_not_instance(PyObject* obj, const char* target) {
    if (obj == Py_None) raise(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", target));
    raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of '{}'", type_name(obj), target));
}

void raise_not_contiguous() {
    raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
}

int& lock_count() {
    // Being thread_local, each thread counts only its own entries into this module; without_gil
    // zeroes the count while the lock is away and restores it afterwards.
    thread_local int count = 0;
    return count;
}

// ---------------------------------------------------------------------------
// Bindings.
// ---------------------------------------------------------------------------
std::string Binding::display() const {
    // A function f gives "f()"; the constructor of FPMiner, whose name equals its class, gives
    // "FPMiner.__new__()"; the method mine_eclat gives "FPMiner.mine_eclat()".
    if (cls == nullptr) return fmt::format("{}()", name);
    if (name == cls) return fmt::format("{}.__new__()", cls);
    return fmt::format("{}.{}()", cls, name);
}

void prepare_defaults(Binding& b) {
    // Entries already made are skipped, so repeat calls do no work; a failure leaves earlier
    // defaults in place, and the next call resumes at the first null entry.
    for (std::size_t i = 0; i < b.n_params; ++i) {
        if (b.defaults[i] != nullptr) continue;
        const sig::Param& p = b.params[i];
        const std::string text(p.default_text);
        PyObject* obj = nullptr;
        switch (p.kind) {
            case sig::DefaultKind::Required: continue;
            case sig::DefaultKind::None: obj = Py_NewRef(Py_None); break;
            case sig::DefaultKind::True: obj = Py_NewRef(Py_True); break;
            case sig::DefaultKind::False: obj = Py_NewRef(Py_False); break;
            // Parsed in base 10 by Python's own integer parser, so any size the text holds becomes
            // an exact int.
            case sig::DefaultKind::Integer: obj = PyLong_FromString(text.c_str(), nullptr, 10); break;
            case sig::DefaultKind::Float: {
                // PyFloat_FromString takes a str object, hence the temporary; it parses the text
                // as float("...") would in Python.
                Ref str = Ref::check(PyUnicode_FromString(text.c_str()));
                obj = PyFloat_FromString(str.get());
                break;
            }
        }
        if (obj == nullptr) throw PyErrSet{};
        b.defaults[i] = obj;  // kept for the life of the process
    }
}

// ---------------------------------------------------------------------------
// Binding with the interpreter's own texts.
// ---------------------------------------------------------------------------
namespace {

std::string quoted_list(const Vec<std::string>& names) {
    // Joins names as the interpreter's texts do: [a] gives 'a', [a, b] gives 'a' and 'b', and [a,
    // b, c] gives 'a', 'b', and 'c'.
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[k] + "'";
    }
    return out;
}

bool name_equals(PyObject* key, std::string_view name) {
    // A key that is not a str, or cannot be encoded as UTF-8, matches no parameter; its error is
    // cleared so the caller reports an unexpected keyword instead.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (p == nullptr) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(n) == name.size() && std::memcmp(p, name.data(), name.size()) == 0;
}

void check_positional(const Binding& sig, std::size_t given) {
    const std::size_t total = sig.n_params;
    // Only too many positionals is checked here; too few show up later as missing required
    // arguments. With n_required 1, total 3 and given 4, the text is "f() takes from 1 to 3
    // positional arguments but 4 were given".
    if (given <= total) return;
    const char* verb = given == 1 ? "was" : "were";
    if (sig.n_required == total)
        raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                           sig.display(), total, given, verb));
    raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                       sig.display(), sig.n_required, total, given, verb));
}

void bind_keyword(const Binding& sig, PyObject* key, PyObject* value, PyObject** slots) {
    // A linear scan over the parameter names; a keyword naming a slot that is already filled,
    // either positionally or by an earlier keyword, is a duplicate.
    for (std::size_t p = 0; p < sig.n_params; ++p) {
        if (name_equals(key, sig.param(p))) {
            if (slots[p] != nullptr)
                raise(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'",
                                                   sig.display(), sig.param(p)));
            slots[p] = value;
            return;
        }
    }
    raise(PyExc_TypeError,
          fmt::format("{} got an unexpected keyword argument '{}'", sig.display(), object_str(key)));
}

// Every required parameter bound, or the interpreter's "missing" text; then
// the omitted optional parameters take their default objects.
void check_missing_and_fill(const Binding& sig, PyObject** slots) {
    std::size_t n_missing = 0;
    // Required parameters come first, so only the first n_required slots can be missing; defaults
    // fill the rest only when nothing is missing.
    for (std::size_t p = 0; p < sig.n_required; ++p) n_missing += slots[p] == nullptr;
    if (n_missing == 0) {
        for (std::size_t p = sig.n_required; p < sig.n_params; ++p)
            if (slots[p] == nullptr) slots[p] = sig.defaults[p];
        return;
    }
    Vec<std::string> missing;
    for (std::size_t p = 0; p < sig.n_required; ++p)
        if (slots[p] == nullptr) missing.emplace_back(sig.param(p));
    raise(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}", sig.display(),
                                       missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                       quoted_list(missing)));
}

// Raises InternalFailure(text); if even its class cannot be made, the error
// of that attempt stays set instead.
void set_internal_failure(const char* text) {
    try {
        PyErr_SetString(internal_failure_type(), text);
    } catch (const PyErrSet&) {
    }
}

// A failure of ours that did not come through `fail` (a stray C++ exception):
// report it like any internal failure, then raise it.
void report_and_set_internal_failure(const char* text) {
    try {
        fail(text);
    } catch (const InternalFailure& f) {
        set_internal_failure(f.what());
    }
}

}  // namespace

// The one place where C++ exceptions become Python errors.
void set_python_error() {
    try {
        // Rethrows the exception in flight so the catch clauses below can sort it; the clauses are
        // tried in order, so specific types must stay ahead of std::exception and the catch-all.
        throw;
    } catch (const PyErrSet&) {
        // A PyErrSet with no exception set would otherwise return null without an error; setting
        // SystemError keeps the C API's null-means-error contract.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const InternalFailure& f) {
        // An empty text gets the generic "native code failed" instead of an empty message.
        set_internal_failure(f.text().empty() ? "native code failed" : f.what());
    } catch (const OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError,
                        fmt::format("memory allocation of {} bytes failed", e.bytes).c_str());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
    } catch (const UserError& e) {
        // Each UserError kind maps to one Python exception type; ValueError is the starting value
        // for any kind outside the switch.
        PyObject* type = PyExc_ValueError;
        switch (e.kind()) {
            case ErrorKind::Value: type = PyExc_ValueError; break;
            case ErrorKind::Overflow: type = PyExc_OverflowError; break;
            case ErrorKind::Type: type = PyExc_TypeError; break;
            case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
            case ErrorKind::Key: type = PyExc_KeyError; break;
            case ErrorKind::Memory: type = PyExc_MemoryError; break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::exception& e) {
        report_and_set_internal_failure(e.what());
    } catch (...) {
        report_and_set_internal_failure("native code failed");
    }
}

namespace detail {
// Entering and leaving any entry point adjusts the thread's count, on exceptions too, since the
// destructor runs during unwinding.
CountIn::CountIn() { ++lock_count(); }
CountIn::~CountIn() { --lock_count(); }

SerialScope::SerialScope(bool on) : on_(on), saved_(false) {
    // Saves the thread's serial flag before setting it, so nested scopes restore the outer value
    // on exit; with on false, neither end touches the flag.
    if (on_) saved_ = std::exchange(serial_only(), true);
}
SerialScope::~SerialScope() {
    if (on_) serial_only() = saved_;
}

void check_instance(PyObject* self, const ClassDef& def) {
    // Fails when self is null, when the class's type has not been made yet, or when self is not an
    // instance (subclasses pass); a null self is reported as 'None'.
    PyObject* type = *def.type_slot;
    if (self == nullptr || type == nullptr ||
        !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)))
        raise_not_instance(self ? self : Py_None, def.name);
}
}  // namespace detail

void bind_vector(const Binding& b, PyObject* const* args, Py_ssize_t nargs_in, PyObject* kwnames,
                 PyObject** slots) {
    // PyVectorcall_NARGS strips the offset flag that the interpreter may set in nargs.
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargs_in));
    check_positional(b, nargs);
    for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positional ones in args, in the same order as kwnames.
        for (Py_ssize_t k = 0; k < nkw; ++k)
            bind_keyword(b, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)], slots);
    }
    check_missing_and_fill(b, slots);
}

void bind_tuple(const Binding& b, PyObject* args, PyObject* kwargs, PyObject** slots) {
    // Constructors receive a tuple and a dict instead; the same checks and error texts apply.
    const std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    check_positional(b, nargs);
    for (std::size_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(b, key, value, slots);
    }
    check_missing_and_fill(b, slots);
}

// ---------------------------------------------------------------------------
// Classes: heap types made from their description on the first request.
// ---------------------------------------------------------------------------
Ref class_type(const ClassDef& def) {
    // Built on the first request only; later calls just return a new reference to the kept type
    // object.
    if (*def.type_slot == nullptr) {
        prepare_defaults(*def.ctor);
        // Method and attribute tables live as long as the type (the process).
        std::size_t n_methods = 0, n_getters = 0;
        for (std::size_t k = 0; k < def.n_items; ++k)
            (def.items[k].kind == ClassItem::method ? n_methods : n_getters) += 1;
        // One extra zeroed entry in each table is the terminator CPython requires.
        auto* methods = static_cast<PyMethodDef*>(mem_zalloc((n_methods + 1) * sizeof(PyMethodDef)));
        auto* getset = static_cast<PyGetSetDef*>(mem_zalloc((n_getters + 1) * sizeof(PyGetSetDef)));
        if (methods == nullptr || getset == nullptr) throw_out_of_memory(sizeof(PyMethodDef) * (n_methods + 1));
        std::size_t m = 0, g = 0;
        for (std::size_t k = 0; k < def.n_items; ++k) {
            const ClassItem& it = def.items[k];
            if (it.kind == ClassItem::method) {
                prepare_defaults(*it.binding);
                // The entry is stored as void*; the cast through void(*)(void) turns it back into
                // the function pointer PyMethodDef expects, and METH_FASTCALL | METH_KEYWORDS
                // match the vector-call shape of the method's fast entry.
                methods[m++] = PyMethodDef{
                    it.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(it.entry)),
                    METH_FASTCALL | METH_KEYWORDS, it.doc};
            } else {
                getset[g++] = PyGetSetDef{it.name, reinterpret_cast<getter>(it.entry), nullptr, nullptr, nullptr};
            }
        }
        // PyType_FromSpec splits the spec name at its last dot into __module__ and __name__, so
        // the class appears as builtins.FPMiner with __name__ FPMiner.
        const std::string qualified = fmt::format("builtins.{}", def.name);
        // The spec name must outlive the type, so it is copied into memory that is never freed.
        char* type_name = static_cast<char*>(mem_zalloc(qualified.size() + 1));
        if (type_name == nullptr) throw_out_of_memory(qualified.size() + 1);
        std::memcpy(type_name, qualified.data(), qualified.size());
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(def.doc)},
            {Py_tp_new, reinterpret_cast<void*>(def.tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(def.tp_dealloc)},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        // basicsize is sizeof(Instance<State>), which covers the object header, the borrow flag
        // and the state pointer; the state itself lives in separate memory.
        PyType_Spec spec = {type_name, static_cast<int>(def.basicsize), 0, Py_TPFLAGS_DEFAULT, slots};
        PyObject* type = PyType_FromSpec(&spec);
        if (type == nullptr) throw PyErrSet{};
        *def.type_slot = type;  // one reference kept for the process
    }
    return Ref(Py_NewRef(*def.type_slot));
}

// ---------------------------------------------------------------------------
// Converters.
// ---------------------------------------------------------------------------
std::uint64_t to_usize(PyObject* o) {
    // PyNumber_Index accepts ints and any object with __index__, so floats are rejected with
    // TypeError; negative values raise OverflowError in the conversion.
    Ref idx = Ref::check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // -1 is also a valid result here (2^64 - 1), so only -1 together with a set error means
    // failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

std::int64_t to_i64(PyObject* o) {
    Ref idx = Ref::check(PyNumber_Index(o));
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

namespace {
// Reads through C long; where long is 32 bits, PyLong_AsLong itself raises OverflowError outside
// that range, before the callers' own checks run.
long to_c_long(PyObject* o) {
    Ref idx = Ref::check(PyNumber_Index(o));
    long v = PyLong_AsLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}
[[noreturn]] void raise_narrow() {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}
}  // namespace

std::int32_t to_i32(PyObject* o) {
    long v = to_c_long(o);
    // For example, 2**31 passes to_c_long when long is 64 bits and then fails here with
    // OverflowError.
    if (v < INT32_MIN || v > INT32_MAX) raise_narrow();
    return static_cast<std::int32_t>(v);
}
std::uint32_t to_u32(PyObject* o) {
    long v = to_c_long(o);
    // Negative values are rejected here rather than by the conversion: -1 gives OverflowError
    // instead of wrapping to 4294967295.
    if (v < 0 || v > static_cast<long>(UINT32_MAX)) raise_narrow();
    return static_cast<std::uint32_t>(v);
}
static std::uint8_t to_u8(PyObject* o) {
    long v = to_c_long(o);
    // Accepts only 0 to 255; 256 or -1 gives OverflowError.
    if (v < 0 || v > 255) raise_narrow();
    return static_cast<std::uint8_t>(v);
}
double to_f64(PyObject* o) {
    // Exact floats are read directly; anything else goes through PyFloat_AsDouble, so ints are
    // accepted too, and -1.0 is ambiguous just as -1 is above.
    double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}
float to_f32(PyObject* o) { return static_cast<float>(to_f64(o)); }

bool to_bool(PyObject* o) {
    // Only True, False and NumPy bool scalars are accepted; 1, 0 and None raise TypeError, unlike
    // Python's truth test.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    const char* tn = Py_TYPE(o)->tp_name;
    // NumPy's bool scalar is matched by type name, "numpy.bool_" or "numpy.bool", without going
    // through NumPy's API; its __bool__ slot gives the value.
    if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
        auto* nb = Py_TYPE(o)->tp_as_number;
        if (nb == nullptr || nb->nb_bool == nullptr)
            raise(PyExc_TypeError,
                  fmt::format("object of type '{}' does not define a '__bool__' conversion", tn));
        int r = nb->nb_bool(o);
        if (r < 0) throw PyErrSet{};
        return r != 0;
    }
    // raise_not_instance never returns, so no return statement follows.
    raise_not_instance(o, "bool");
}

std::string to_string(PyObject* o) {
    // Only str is accepted; bytes and all other objects raise TypeError.
    if (!PyUnicode_Check(o)) raise_not_instance(o, "str");
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (p == nullptr) throw PyErrSet{};
    return std::string(p, static_cast<std::size_t>(n));
}

// Drops the references that read_array took, last first; these are what keep each borrowed array
// alive until the entry point finishes.
Args::~Args() {
    while (n_borrows_ > 0) Py_DECREF(borrows_[--n_borrows_]);
}

// A TypeError raised while converting argument i becomes
// "argument '{}': {}" with the original as its cause.
void Args::rethrow_wrapped(std::size_t i) {
    // Only TypeError is rewritten; OverflowError, ValueError and the rest stay as raised. A float
    // passed for seed gives "argument 'seed': 'float' object cannot be interpreted as an integer".
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the exception is fetched as one object; the older path below fetches the triple,
    // normalizes it and reattaches the traceback to the value.
    PyObject* inner = PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    PyObject* inner = v;
#endif
    std::string text = fmt::format("argument '{}': {}", b_.param(i), object_str(inner));
    // Builds the new TypeError by calling the class with the text as its one argument.
    PyObject* outer = PyObject_CallFunction(PyExc_TypeError, "s", text.c_str());
    if (outer == nullptr) {
        Py_XDECREF(inner);
        throw PyErrSet{};
    }
    // The converter's own cause carries over to the new error.
    PyObject* cause = PyException_GetCause(inner);  // new reference or null
    PyException_SetCause(outer, cause);             // steals
    Py_XDECREF(inner);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(outer);
#else
    // PyErr_SetObject takes its own reference, so the local one is dropped right after.
    PyErr_SetObject(PyExc_TypeError, outer);
    Py_DECREF(outer);
#endif
    throw PyErrSet{};
}

// On success the macro returns; on failure rethrow_wrapped never returns, so control never reaches
// the end of the getter.
#define LODVEN_CONVERT(EXPR)          \
    try {                             \
        return EXPR;                  \
    } catch (const PyErrSet&) {       \
        rethrow_wrapped(i);           \
    }

std::uint64_t Args::usize(std::size_t i) { LODVEN_CONVERT(to_usize(slots_[i])) }
std::int32_t Args::i32(std::size_t i) { LODVEN_CONVERT(to_i32(slots_[i])) }
std::uint32_t Args::u32(std::size_t i) { LODVEN_CONVERT(to_u32(slots_[i])) }
std::uint8_t Args::u8(std::size_t i) { LODVEN_CONVERT(to_u8(slots_[i])) }
double Args::f64(std::size_t i) { LODVEN_CONVERT(to_f64(slots_[i])) }
bool Args::boolean(std::size_t i) { LODVEN_CONVERT(to_bool(slots_[i])) }
std::string Args::string(std::size_t i) { LODVEN_CONVERT(to_string(slots_[i])) }

namespace {
void check_list_kind(PyObject* o) {
    // A str is a sequence too, but reading it as a list of characters is refused.
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "a str cannot be extracted as a list");
    if (!PySequence_Check(o)) raise_not_instance(o, "Sequence");
}
}  // namespace

void for_each_item(PyObject* o, void (*f)(PyObject* item, void* ctx), void* ctx) {
    check_list_kind(o);
    Ref it = Ref::check(PyObject_GetIter(o));
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyObject* item = PyIter_Next(it.get())) {
        Ref owned(item);
        f(item, ctx);
    }
    if (PyErr_Occurred()) throw PyErrSet{};
}

void Args::begin_list(std::size_t i, PyObject*& iter, std::size_t& hint) {
    try {
        PyObject* o = slots_[i];
        check_list_kind(o);
        // The size is only a reserve hint: objects without len() fall back to 0, and the iterator
        // still yields every item.
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0) {
            PyErr_Clear();
            n = 0;
        }
        hint = static_cast<std::size_t>(n);
        iter = PyObject_GetIter(o);
        if (iter == nullptr) throw PyErrSet{};
    } catch (const PyErrSet&) {
        rethrow_wrapped(i);
    }
}

ArrayInfo inspect_array(PyObject* o, int typenum, int ndim) {
    ensure_numpy();
    if (o == nullptr || !PyArray_Check(o)) raise_not_instance(o ? o : Py_None, "ndarray");
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    // A wrong number of dimensions and a wrong element type both give the same "not an instance of
    // 'ndarray'" text.
    if (PyArray_NDIM(arr) != ndim) raise_not_instance(o, "ndarray");
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    // PyArray_EquivTypes accepts any dtype equivalent to the requested type number, not only the
    // identical descriptor.
    bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
    Py_DECREF(want);
    if (!same) raise_not_instance(o, "ndarray");
    ArrayInfo info;
    info.obj = o;
    info.data = PyArray_DATA(arr);
    info.ndim = ndim;
    info.size = static_cast<std::size_t>(PyArray_SIZE(arr));
    for (int d = 0; d < ndim; ++d) {
        info.shape[d] = static_cast<std::size_t>(PyArray_DIM(arr, d));
        info.strides[d] = PyArray_STRIDE(arr, d);
    }
    // Alignment and C order are recorded, not required; ArrayIn uses them to choose between flat
    // access and copying.
    info.aligned = PyArray_ISALIGNED(arr);
    info.c_contiguous = PyArray_IS_C_CONTIGUOUS(arr);
    return info;
}

ArrayInfo Args::read_array(std::size_t i, int typenum, int ndim) {
    PyObject* o = slots_[i];
    ArrayInfo info;
    try {
        info = inspect_array(o, typenum, ndim);
    } catch (const PyErrSet&) {
        rethrow_wrapped(i);
    }
    // Each parameter is read at most once, so the buffer (one place per
    // parameter) cannot overflow; the check keeps that true by construction.
    if (n_borrows_ >= b_.n_params) fail_index(n_borrows_, b_.n_params);
    // The extra reference keeps the array alive until ~Args, even if the caller drops its own
    // reference meanwhile.
    Py_INCREF(o);
    borrows_[n_borrows_++] = o;
    return info;
}

// ---------------------------------------------------------------------------
// Results.
// ---------------------------------------------------------------------------
Ref array_from(void* holder, void (*free_holder)(void*), void* data, std::size_t n, int typenum) {
    // The owner takes the holder first, so every failure below frees it.
    PyObject* type = nullptr;
    // Until the owner exists, every failure must free the holder here; after that, the owner's
    // dealloc does it.
    try {
        ensure_numpy();
        type = owner_type();
    } catch (...) {
        free_holder(holder);
        throw;
    }
    auto* owner = PyObject_New(OwnerObject, reinterpret_cast<PyTypeObject*>(type));
    if (owner == nullptr) {
        free_holder(holder);
        throw PyErrSet{};
    }
    owner->holder = holder;
    owner->free_holder = free_holder;
    // From here own holds the owner: if PyArray_New fails, dropping own runs owner_dealloc, which
    // frees the holder.
    Ref own(reinterpret_cast<PyObject*>(owner));
    // A zero-length buffer may have no address; NumPy then needs none.
    static char empty_block[16];
    void* ptr = data != nullptr ? data : static_cast<void*>(empty_block);
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    // The array wraps ptr without copying or owning it; NPY_ARRAY_CARRAY marks the n elements of
    // typenum as C-contiguous, aligned and writeable.
    Ref arr = Ref::check(PyArray_New(&PyArray_Type, 1, dims, typenum, nullptr, ptr, 0,
                                     NPY_ARRAY_CARRAY, nullptr));
    // PyArray_SetBaseObject steals the owner reference even when it fails, so own is released
    // before the call; from then on the array keeps the buffer alive.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), own.release()) < 0)
        throw PyErrSet{};
    return arr;
}

Ref reshape(Ref arr, std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyArray_Dims shape = {dims, 2};
    // The result is a view of arr, so it keeps arr, and through arr the buffer, alive.
    return Ref::check(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(arr.get()), &shape, NPY_CORDER));
}

Ref float_(double v) { return Ref::check(PyFloat_FromDouble(v)); }
Ref int_(std::uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }
Ref bool_(bool v) { return Ref::check(PyBool_FromLong(v)); }
Ref none() { return Ref(Py_NewRef(Py_None)); }

Ref int_list(std::span<const std::uint64_t> values) {
    // PyList_SET_ITEM steals each new int; if int_ fails partway, the remaining slots are still
    // null, which the list's dealloc tolerates.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), int_(values[i]).release());
    return list;
}

Ref tuple(std::initializer_list<Ref*> items) {
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    // Each Ref passed in is emptied as the tuple takes its reference.
    for (Ref* r : items) PyTuple_SET_ITEM(t.get(), k++, r->release());
    return t;
}

// ---------------------------------------------------------------------------
// Registration.
// ---------------------------------------------------------------------------
namespace {

void publish(PyObject* module, PyObject* name, PyObject* obj) {
    // A missing __all__ is created as an empty list; any other lookup error propagates.
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
    }
    // An __all__ that is not a list raises TypeError; names published earlier stay.
    if (!PyList_Check(all.get())) raise_not_instance(all.get(), "list");
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        fail("could not append __name__ to __all__");
    }
    // The name is appended to __all__ before the attribute is set, so a failure here leaves the
    // name listed without the attribute.
    if (PyObject_SetAttr(module, name, obj) < 0) throw PyErrSet{};
}

// The method-table entry of a module function: fast call with keyword
// names, static (no self). Made once per function and kept for the process.
PyMethodDef* method_entry(const FunctionDef& f) {
    // Allocated once per function and never freed, since the function objects keep pointing at it.
    auto* m = static_cast<PyMethodDef*>(mem_zalloc(sizeof(PyMethodDef)));
    if (m == nullptr) throw_out_of_memory(sizeof(PyMethodDef));
    *m = PyMethodDef{f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f.fast)),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, f.doc};
    return m;
}

}  // namespace

int register_entries(PyObject* module, std::span<const RegistryEntry> entries) {
    detail::CountIn counted;
    try {
        // A null module means the caller's own step failed; its error is kept, or SystemError is
        // set when there is none.
        if (module == nullptr) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            return -1;
        }
        if (!PyModule_Check(module)) raise_not_instance(module, "module");
        Ref modname = Ref::check(PyModule_GetNameObject(module));
        for (const RegistryEntry& e : entries) {
            if (const FunctionDef* f = e.function) {
                prepare_defaults(*f->binding);
                static_assert(sizeof(PyMethodDef*) == sizeof(void*));
                // Registering the module again reuses the entry made the first time.
                if (*f->method == nullptr) *f->method = method_entry(*f);
                // A null self makes a plain function, and modname becomes its __module__.
                Ref fn = Ref::check(PyCMethod_New(*f->method, nullptr, modname.get(), nullptr));
                // The published name is read back from the function object, which takes it from
                // the method entry.
                Ref name = Ref::check(PyObject_GetAttrString(fn.get(), "__name__"));
                if (!PyUnicode_Check(name.get())) raise_not_instance(name.get(), "str");
                publish(module, name.get(), fn.get());
            } else if (const ClassDef* c = e.cls) {
                Ref type = class_type(*c);
                Ref name = Ref::check(PyUnicode_FromString(c->name));
                publish(module, name.get(), type.get());
            }
        }
        return 0;
    } catch (...) {
        set_python_error();
        return -1;
    }
}

}  // namespace lodven::py
