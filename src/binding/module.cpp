// The module's only exported symbol and its execution step: creates the
// functions and classes in their fixed order and publishes each name in
// `__all__` and as an attribute.
// Python.h (through frame.hpp) comes before the standard headers.
#include "frame.hpp"

#include <fmt/format.h>

#include <string>

#include "cpu_features.hpp"

namespace lodven::py {

// Definitions live beside their bindings (mining.cpp, als.cpp, ...). The
// references are hidden, like the definitions: a shared object may leave an
// ordinary undefined symbol for the loader, but not a hidden one, so a
// binding missing from the build fails the link instead of the import.
#pragma GCC visibility push(hidden)
extern const FunctionDef def_fpgrowth_from_dense;
// Functions carry a def_ prefix and classes a class_ prefix; the order of these declarations sets
// nothing, the order of kEntries does.
extern const FunctionDef def_fpgrowth_from_csr;
extern const FunctionDef def_eclat_from_dense;
extern const FunctionDef def_eclat_from_csr;
extern const FunctionDef def_fin_from_dense;
extern const FunctionDef def_fin_from_csr;
extern const FunctionDef def_negfin_from_dense;
extern const FunctionDef def_negfin_from_csr;
extern const FunctionDef def_lcm_from_dense;
extern const FunctionDef def_lcm_from_csr;
extern const FunctionDef def_association_rules_inner;
// FPMiner is a class, so its entry below puts it in the second field of RegistryEntry and leaves
// the function field null.
extern const ClassDef class_FPMiner;
// The ALS entries: fitting, recommending for one user, for all users or for items, and
// recalculating one user.
extern const FunctionDef def_als_fit_implicit;
extern const FunctionDef def_als_recommend_items;
extern const FunctionDef def_als_recalculate_user;
extern const FunctionDef def_als_recommend_all;
extern const FunctionDef def_als_recommend_users;
// The BPR trainer defined in mf.cpp.
extern const FunctionDef def_bpr_fit_implicit;
extern const FunctionDef def_prefixspan_mine_py;
extern const FunctionDef def_hupm_mine_py;
extern const FunctionDef def_ease_recommend_items;
extern const FunctionDef def_ease_fit;
extern const FunctionDef def_itemknn_top_k;
extern const FunctionDef def_itemknn_gram_top_k;
extern const FunctionDef def_itemknn_recommend_items;
extern const FunctionDef def_userknn_top_k;
extern const FunctionDef def_userknn_gram_top_k;
extern const FunctionDef def_userknn_recommend_items;
extern const FunctionDef def_fpmc_fit;
// The factorisation machine's fitting and prediction, both defined in mf.cpp.
extern const FunctionDef def_fm_fit;
extern const FunctionDef def_fm_predict;
extern const FunctionDef def_lightgcn_fit;
extern const FunctionDef def_sasrec_fit;
extern const FunctionDef def_sasrec_predict;
extern const FunctionDef def_bert4rec_fit;
extern const FunctionDef def_bert4rec_predict;
extern const FunctionDef def_ndcg_at_k;
extern const FunctionDef def_precision_at_k;
extern const FunctionDef def_recall_at_k;
extern const FunctionDef def_hit_rate_at_k;
extern const FunctionDef def_metrics_batch;
extern const FunctionDef def_leave_one_out;
extern const FunctionDef def_train_test_split;
// SVD and SVD++ each have a fit and three recommenders; the two fits share one template in mf.cpp.
extern const FunctionDef def_svd_fit;
extern const FunctionDef def_svd_recommend_items;
extern const FunctionDef def_svd_recommend_users;
extern const FunctionDef def_svd_recommend_all;
extern const FunctionDef def_svdpp_fit;
extern const FunctionDef def_svdpp_recommend_items;
extern const FunctionDef def_svdpp_recommend_users;
extern const FunctionDef def_svdpp_recommend_all;
extern const FunctionDef def_pca_fit;
extern const FunctionDef def_pca_transform;
extern const FunctionDef def_pipeline_batch_recommend;
// The two further classes, registered in the middle of the list like FPMiner.
extern const ClassDef class_AnnIndex;
extern const ClassDef class_KernIncrementalPCA;
extern const FunctionDef def_nn_descent_build;
extern const FunctionDef def_pacmap_fit;
extern const FunctionDef def_cross_validate_als;
extern const FunctionDef def_cross_validate_generic;
// NMF training, defined in mf.cpp with the other factor models.
extern const FunctionDef def_nmf_fit;
extern const FunctionDef def_tfidf_cosine_similarity;
#pragma GCC visibility pop

namespace {

// The 62 names in registration order: a function or a class.
const RegistryEntry kEntries[] = {
    {&def_fpgrowth_from_dense, nullptr},        //  1
    {&def_fpgrowth_from_csr, nullptr},          //  2
    {&def_eclat_from_dense, nullptr},           //  3
    {&def_eclat_from_csr, nullptr},             //  4
    {&def_fin_from_dense, nullptr},             //  5
    {&def_fin_from_csr, nullptr},               //  6
    {&def_negfin_from_dense, nullptr},          //  7
    {&def_negfin_from_csr, nullptr},            //  8
    {&def_lcm_from_dense, nullptr},             //  9
    {&def_lcm_from_csr, nullptr},               // 10
    {&def_association_rules_inner, nullptr},    // 11
    {nullptr, &class_FPMiner},                  // 12
    {&def_als_fit_implicit, nullptr},           // 13
    {&def_als_recommend_items, nullptr},        // 14
    {&def_als_recalculate_user, nullptr},       // 15
    {&def_als_recommend_all, nullptr},          // 16
    {&def_als_recommend_users, nullptr},        // 17
    {&def_bpr_fit_implicit, nullptr},           // 18
    {&def_prefixspan_mine_py, nullptr},         // 19
    {&def_hupm_mine_py, nullptr},               // 20
    {&def_ease_recommend_items, nullptr},       // 21
    {&def_ease_fit, nullptr},                   // 22
    {&def_itemknn_top_k, nullptr},              // 23
    {&def_itemknn_gram_top_k, nullptr},         // 24
    {&def_itemknn_recommend_items, nullptr},    // 25
    {&def_userknn_top_k, nullptr},              // 26
    {&def_userknn_gram_top_k, nullptr},         // 27
    {&def_userknn_recommend_items, nullptr},    // 28
    {&def_fpmc_fit, nullptr},                   // 29
    {&def_fm_fit, nullptr},                     // 30
    {&def_fm_predict, nullptr},                 // 31
    {&def_lightgcn_fit, nullptr},               // 32
    {&def_sasrec_fit, nullptr},                 // 33
    {&def_sasrec_predict, nullptr},             // 34
    {&def_bert4rec_fit, nullptr},               // 35
    {&def_bert4rec_predict, nullptr},           // 36
    {&def_ndcg_at_k, nullptr},                  // 37
    {&def_precision_at_k, nullptr},             // 38
    {&def_recall_at_k, nullptr},                // 39
    {&def_hit_rate_at_k, nullptr},              // 40
    {&def_metrics_batch, nullptr},              // 41
    {&def_leave_one_out, nullptr},              // 42
    {&def_train_test_split, nullptr},           // 43
    {&def_svd_fit, nullptr},                    // 44
    {&def_svd_recommend_items, nullptr},        // 45
    {&def_svd_recommend_users, nullptr},        // 46
    {&def_svd_recommend_all, nullptr},          // 47
    {&def_svdpp_fit, nullptr},                  // 48
    {&def_svdpp_recommend_items, nullptr},      // 49
    {&def_svdpp_recommend_users, nullptr},      // 50
    {&def_svdpp_recommend_all, nullptr},        // 51
    {&def_pca_fit, nullptr},                    // 52
    {&def_pca_transform, nullptr},              // 53
    {&def_pipeline_batch_recommend, nullptr},   // 54
    {nullptr, &class_AnnIndex},                 // 55
    {nullptr, &class_KernIncrementalPCA},       // 56
    {&def_nn_descent_build, nullptr},           // 57
    {&def_pacmap_fit, nullptr},                 // 58
    {&def_cross_validate_als, nullptr},         // 59
    {&def_cross_validate_generic, nullptr},     // 60
    {&def_nmf_fit, nullptr},                    // 61
    {&def_tfidf_cosine_similarity, nullptr},    // 62
};
// Adding or removing an entry without changing this count stops the build, which keeps the stated
// count of 62 names true.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 62);

// The module's exec slot: 0 on success, -1 with a Python exception set on failure, in which case
// the import fails with that exception.
int module_exec(PyObject* module) {
    // A machine without the allocator library gets an ImportError naming it.
    if (std::string why; !allocator_ready(why)) {
        // The reason becomes the ImportError message; returning -1 with it set stops the execution
        // before any name is registered.
        PyErr_SetString(PyExc_ImportError, why.c_str());
        return -1;
    }
    // Entries of LODVEN_DISABLE_CPU_FEATURES that name no target are
    // ignored; the module says so once, as it loads, in the words NumPy uses
    // for its own switch (as a RuntimeWarning, which Python shows by
    // default). Where warnings are errors, the import fails with it.
    if (const std::string& unknown = cpu_feature_setting().unknown; !unknown.empty()) {
        // The message lists the unknown entries first and then every target name that may be
        // disabled.
        const std::string text = fmt::format(
            "During parsing environment variable: 'LODVEN_DISABLE_CPU_FEATURES':\n"
            "You cannot disable CPU features ({}), since they are not part of the dispatched optimizations\n({}).",
            unknown, kCpuFeatureNames);
        // PyErr_WarnEx returns a negative value when a warnings filter turns the warning into an
        // exception; that exception is already set, so returning -1 makes it the import error.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return -1;
    }
    // Registration runs only after both checks pass, and its result is the exec step's result.
    return register_entries(module, kEntries);
}

// The slot list ends with the {0, nullptr} entry; Py_mod_gil is only defined by headers that know
// free-threaded builds, hence the guard, and it declares that the module needs no GIL.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size 0 means no per-module state, and there is no method table: every function and class is
// added by module_exec through the exec slot.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_lodven", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace lodven::py

// PyModuleDef_Init returns the definition for multi-phase initialisation; the symbol's name must
// be PyInit_ followed by the module name "_lodven", and extern "C" keeps it unmangled.
extern "C" PyMODINIT_FUNC PyInit__lodven(void) { return PyModuleDef_Init(&lodven::py::kModule); }
