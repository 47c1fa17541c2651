// Python lists built from the engines' flat buffers: lists of ints, of
// floats, and lists of lists of ints cut by offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame.hpp"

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

// A new list of offsets.size() - 1 lists: list r holds the ints
// items[offsets[r] .. offsets[r+1]).
template <class Off, class T>
Ref nested_int_list(std::span<const Off> offsets, std::span<const T> items) {
    const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t r = 0; r < n; ++r) {
        const auto b = static_cast<std::size_t>(offsets[r]), e = static_cast<std::size_t>(offsets[r + 1]);
        LODVEN_ENSURE(b <= e && e <= items.size(), "result offsets out of range");
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), int_list_of(items.subspan(b, e - b)).release());
    }
    return list;
}

}  // namespace lodven::py
