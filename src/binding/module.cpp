// The module's only exported symbol and its execution step: creates the
// functions and classes in their fixed order and publishes each name in
// `__all__` and as an attribute.
#include "frame.hpp"

#include <fmt/format.h>

namespace lodven::py {

// Function definitions live beside their bindings (mining.cpp, als.cpp, ...).
extern const FunctionDef def_fpgrowth_from_dense;
extern const FunctionDef def_fpgrowth_from_csr;
extern const FunctionDef def_als_fit_implicit;
extern const FunctionDef def_als_recommend_items;
extern const FunctionDef def_als_recalculate_user;
extern const FunctionDef def_als_recommend_all;
extern const FunctionDef def_als_recommend_users;

namespace {

// One row per published name, in registration order. A name appears here
// once its implementation exists.
struct Entry {
    const FunctionDef* function;
};

const Entry kEntries[] = {
    {&def_fpgrowth_from_dense},  //  1
    {&def_fpgrowth_from_csr},    //  2
    {&def_als_fit_implicit},     // 13
    {&def_als_recommend_items},  // 14
    {&def_als_recalculate_user}, // 15
    {&def_als_recommend_all},    // 16
    {&def_als_recommend_users},  // 17
};

constexpr std::size_t kCount = sizeof(kEntries) / sizeof(kEntries[0]);

// Static method table: fast call with keyword names, static (no self).
PyMethodDef* method_table() {
    static PyMethodDef table[kCount + 1] = {};
    static bool filled = false;
    if (!filled) {
        for (std::size_t k = 0; k < kCount; ++k) {
            const FunctionDef* f = kEntries[k].function;
            table[k] = PyMethodDef{f->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f->fast)),
                                   METH_FASTCALL | METH_KEYWORDS | METH_STATIC, f->doc};
        }
        filled = true;
    }
    return table;
}

void publish(PyObject* module, PyObject* name, PyObject* obj) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
    }
    if (!PyList_Check(all.get())) raise_not_instance(all.get(), "list");
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        fail("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, name, obj) < 0) throw PyErrSet{};
}

int module_exec(PyObject* module) {
    ++lock_count();
    struct Leave {
        ~Leave() { --lock_count(); }
    } leave;
    try {
        if (module == nullptr) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            return -1;
        }
        if (!PyModule_Check(module)) raise_not_instance(module, "module");
        Ref modname = Ref::check(PyModule_GetNameObject(module));
        PyMethodDef* table = method_table();
        for (std::size_t k = 0; k < kCount; ++k) {
            Ref fn = Ref::check(PyCMethod_New(&table[k], nullptr, modname.get(), nullptr));
            Ref name = Ref::check(PyObject_GetAttrString(fn.get(), "__name__"));
            if (!PyUnicode_Check(name.get())) raise_not_instance(name.get(), "str");
            publish(module, name.get(), fn.get());
        }
        return 0;
    } catch (...) {
        set_python_error();
        return -1;
    }
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_lodven", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace lodven::py

extern "C" PyMODINIT_FUNC PyInit__lodven(void) { return PyModuleDef_Init(&lodven::py::kModule); }
