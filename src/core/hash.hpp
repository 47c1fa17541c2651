// The module's hash maps and sets: abseil's Swiss tables over the module's
// allocator. abseil seeds its hash per process from entropy, so iteration
// order changes from run to run; code whose output could depend on that
// order fixes the order itself (sorts, or visits in input order).
#pragma once

#include <functional>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "common.hpp"

namespace lodven {

template <class K>
using HashSet = absl::flat_hash_set<K, absl::Hash<K>, std::equal_to<K>, MiAllocator<K>>;

template <class K, class V>
using HashMap = absl::flat_hash_map<K, V, absl::Hash<K>, std::equal_to<K>,
                                    MiAllocator<std::pair<const K, V>>>;

}  // namespace lodven
