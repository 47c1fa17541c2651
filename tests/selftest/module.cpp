// `_lodven_selftest`: a test-only companion module built on the same frame
// as `_lodven`, whose entry points make the frame's own behaviour visible
// through real Python calls where the published engines hide it behind
// their work: an engine step that sleeps (is the interpreter lock free
// meanwhile?) under each lock behaviour, a parallel loop that counts its
// threads (the pool, or the calling thread alone in serial mode), every
// kind of default echoed back, and a counter class whose methods, getters
// and instance borrows a test drives at will. It links the frame and the
// pool alone, and is built for the tests only (CMake option
// LODVEN_SELFTEST): the wheel never holds it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "frame.hpp"
#include "pool.hpp"

namespace lodven::py {
namespace {

// Sleeps for `ms` milliseconds inside the engine step, so a Python thread can
// show whether the interpreter lock was free meanwhile.
Ref sleep_in_work(Args& a, std::uint64_t ms) {
    a.work([&] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    return none();
}

// The number of distinct threads that ran a parallel loop of n slow items.
Ref threads_in_loop(Args& a, std::uint64_t n) {
    std::mutex m;
    std::set<std::thread::id> seen;
    a.work([&] {
        parallel_each(n, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> g(m);
            seen.insert(std::this_thread::get_id());
        });
    });
    return int_(seen.size());
}

}  // namespace

LODVEN_FUNCTION(sleep_released, Lock::released, "sleep_released(ms)", "") {
    return sleep_in_work(a, a.usize(arg("ms")));
}
LODVEN_FUNCTION(sleep_held, Lock::held, "sleep_held(ms)", "") {
    return sleep_in_work(a, a.usize(arg("ms")));
}
LODVEN_FUNCTION(loop_threads_pool, Lock::held, "loop_threads_pool(n)", "") {
    return threads_in_loop(a, a.usize(arg("n")));
}
LODVEN_FUNCTION(loop_threads_serial, Lock::held_serial, "loop_threads_serial(n)", "") {
    return threads_in_loop(a, a.usize(arg("n")));
}
LODVEN_FUNCTION(loop_threads_released_serial, Lock::released_serial,
                "loop_threads_released_serial(n)", "") {
    return threads_in_loop(a, a.usize(arg("n")));
}
// Every default kind, echoed back as a tuple in signature order.
LODVEN_FUNCTION(defaults_echo, Lock::held_serial,
                "defaults_echo(a, b=10, c=-3, d=0.001, e=True, f=False, g=None)", "Echo.") {
    Ref ra = int_(a.usize(arg("a")));
    Ref rb = int_(a.usize(arg("b")));
    Ref rc = Ref::check(PyLong_FromLong(a.i32(arg("c"))));
    Ref rd = float_(a.f64(arg("d")));
    Ref re = bool_(a.boolean(arg("e")));
    Ref rf = bool_(a.boolean(arg("f")));
    Ref rg = a.absent(arg("g")) ? none() : int_(a.usize(arg("g")));
    return tuple_of(ra, rb, rc, rd, re, rf, rg);
}

// A counter class: its state is a plain C++ object.
struct CounterState {
    std::uint64_t value = 0;
    std::uint64_t step = 1;
};

LODVEN_CLASS(Counter, CounterState, Lock::held_serial, "Counter(start, step=1)") {
    return CounterState{a.usize(arg("start")), a.usize(arg("step"))};
}
// Adds n steps (exclusive). `n` is converted while the borrow is held, so an
// `__index__` that uses the same instance meets the borrow.
LODVEN_METHOD(Counter, add, Access::exclusive, Lock::held_serial, "add($self, n)") {
    const std::uint64_t n = a.usize(arg("n"));
    self.value += n * self.step;
    return none();
}
// value + n, reading the instance (shared).
LODVEN_METHOD(Counter, peek, Access::shared, Lock::held_serial, "peek($self, n=0)") {
    return int_(self.value + a.usize(arg("n")));
}
LODVEN_METHOD(Counter, reset, Access::exclusive, Lock::held_serial, "reset($self)") {
    self.value = 0;
    return none();
}
LODVEN_GETTER(Counter, value) { return int_(self.value); }
LODVEN_GETTER(Counter, step) { return int_(self.step); }

LODVEN_CLASS_END(Counter, LODVEN_CLASS_GETTER(Counter, value), LODVEN_CLASS_METHOD(Counter, add),
                 LODVEN_CLASS_METHOD(Counter, peek), LODVEN_CLASS_METHOD(Counter, reset),
                 LODVEN_CLASS_GETTER(Counter, step));

namespace {

const RegistryEntry kEntries[] = {
    {&def_sleep_released, nullptr},
    {&def_sleep_held, nullptr},
    {&def_loop_threads_pool, nullptr},
    {&def_loop_threads_serial, nullptr},
    {&def_loop_threads_released_serial, nullptr},
    {&def_defaults_echo, nullptr},
    {nullptr, &class_Counter},
};

int module_exec(PyObject* module) { return register_entries(module, kEntries); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_lodven_selftest", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace lodven::py

extern "C" PyMODINIT_FUNC PyInit__lodven_selftest(void) {
    return PyModuleDef_Init(&lodven::py::kModule);
}
