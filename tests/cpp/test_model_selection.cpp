// Train/test split engines at sizes the Python tests do not reach.
#include <gtest/gtest.h>

#include <algorithm>

#include "model_selection.hpp"

namespace {

TEST(TrainTestSplit, SizeIsTakenInFloat32AboveTwoToTheTwentyFour) {
    // float32(16777217) is 16777216: one position stays in train at ratio 1.
    const auto s = lodven::train_test_split(16777217, 1.0f);
    EXPECT_EQ(s.test.size(), 16777216u);
    EXPECT_EQ(s.train.size(), 1u);
}

TEST(TrainTestSplit, PermutationCoversEveryPosition) {
    const auto s = lodven::train_test_split(1000, 0.3f);
    EXPECT_EQ(s.test.size(), 300u);
    lodven::Vec<std::uint64_t> all(s.test.begin(), s.test.end());
    all.insert(all.end(), s.train.begin(), s.train.end());
    std::sort(all.begin(), all.end());
    for (std::uint64_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

}  // namespace
