// Top-N results as the tuples the recommenders return: (ids int32, scores
// float32) for one user or item, (user_ids, item_ids, scores) for all users.
#pragma once

#include "frame.hpp"
#include "topn.hpp"

namespace lodven::py {

inline Ref topn_result(TopNResult&& r) {
    Ref ids = array(std::move(r.ids));
    Ref scores = array(std::move(r.scores));
    return tuple_of(ids, scores);
}

inline Ref topn_batch_result(TopNBatchResult&& r) {
    Ref users = array(std::move(r.user_ids));
    Ref items = array(std::move(r.item_ids));
    Ref scores = array(std::move(r.scores));
    return tuple_of(users, items, scores);
}

}  // namespace lodven::py
