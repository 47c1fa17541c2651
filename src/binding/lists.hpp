// Python lists built from the engines' flat buffers: lists of ints, of
// floats, and lists of lists of ints cut by offsets.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame.hpp"
#include "ragged.hpp"

namespace lodven::py {

// A new list of ints, one per value.
template <class T>
Ref int_list_of(std::span<const T> values) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), int_(static_cast<std::uint64_t>(values[i])).release());
    return list;
}

// A new list of floats (float32 values widened exactly).
template <class T>
Ref float_list_of(std::span<const T> values) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), float_(static_cast<double>(values[i])).release());
    return list;
}

// A new list of lists.size() lists: list r holds the ints of lists.row(r).
template <class T>
Ref nested_int_list(RaggedView<T> lists) {
    const std::size_t n = lists.size();
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t r = 0; r < n; ++r)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r),
                        int_list_of(lists.row(r, "result offsets out of range")).release());
    return list;
}

// Results of millions of rows repeat the same values: supports are counts
// over a fixed number of transactions, item ids come from a small alphabet.
// Ints and floats are immutable, so equal values may share one object; a
// float costs 32 bytes of the interpreter's memory, a slot in a list 8.
// The caches are direct-mapped (a colliding value replaces the slot), so
// they stay small and cost one multiply and one compare. They hold borrowed
// pointers: every object they hand out must go into a result that lives
// longer than the cache (the lists being built), and after a failure the
// cache is no longer used. Dropping a replaced object would touch it again,
// a cache miss per replacement. `get` returns a new reference. NaN is never
// shared: it is unequal to itself, and lists compare their elements by
// identity first.
template <class Key, unsigned Bits>
class ObjectCache {
public:
    ObjectCache() : slots_(make_vec<Slot>(std::size_t{1} << Bits)) {}
    ObjectCache(const ObjectCache&) = delete;
    ObjectCache& operator=(const ObjectCache&) = delete;

    template <class Make>
    PyObject* get(Key key, std::size_t hash, Make&& make) {
        Slot& s = slots_[hash & ((std::size_t{1} << Bits) - 1)];
        if (s.obj == nullptr || s.key != key) s = Slot{key, Ref::check(make()).release()};
        else Py_INCREF(s.obj);
        return s.obj;
    }

private:
    struct Slot {
        Key key{};
        PyObject* obj = nullptr;
    };
    Vec<Slot> slots_;
};

class FloatCache {
public:
    PyObject* get(double v) {
        if (v != v) return Ref::check(PyFloat_FromDouble(v)).release();
        const auto bits = std::bit_cast<std::uint64_t>(v);
        return cache_.get(bits, static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 40),
                          [v] { return PyFloat_FromDouble(v); });
    }

private:
    ObjectCache<std::uint64_t, 16> cache_;
};

class IntCache {
public:
    PyObject* get(std::uint64_t v) {
        return cache_.get(v, static_cast<std::size_t>(v), [v] { return PyLong_FromUnsignedLongLong(v); });
    }

private:
    ObjectCache<std::uint64_t, 12> cache_;
};

// A list that grows one element at a time; `push` steals the reference.
inline void list_push(PyObject* list, PyObject* item) {
    Ref owned(item);
    if (PyList_Append(list, item) != 0) throw PyErrSet{};
}

}  // namespace lodven::py
