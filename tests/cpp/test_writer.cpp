// Number texts of the verbose tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "writer.hpp"

namespace {

TEST(Writer, ShortestRoundTripWithoutExponent) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1"},
        {0.0, "0"},
        {-2.0, "-2"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {1e20, "100000000000000000000"},
        {1.5e-7, "0.00000015"},
        {-2.5e-10, "-0.00000000025"},
        {123456.789, "123456.789"},
        {1e-5, "0.00001"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(lodven::num_shortest(c.v), c.text) << c.v;
    // float32 values print their own shortest digits, not those of the widened double.
    EXPECT_EQ(lodven::num_shortest(0.1f), "0.1");
    EXPECT_EQ(lodven::num_shortest(1e-7f), "0.0000001");
    EXPECT_EQ(lodven::num_shortest(3.0f), "3");
}

TEST(Writer, FixedDecimalsRoundToNearest) {
    EXPECT_EQ(lodven::num_fixed(0.04, 1), "0.0");
    EXPECT_EQ(lodven::num_fixed(0.06, 1), "0.1");
    EXPECT_EQ(lodven::num_fixed(12.345, 2), "12.35");  // 12.3450000000000006394884621841
    EXPECT_EQ(lodven::num_fixed(2.5, 0), "2");          // ties to even, as printf does
    EXPECT_EQ(lodven::num_fixed(std::nan(""), 1), "NaN");
    EXPECT_EQ(lodven::num_fixed(-INFINITY, 3), "-inf");
    EXPECT_EQ(lodven::pad_left("1.5", 10), "       1.5");
    EXPECT_EQ(lodven::pad_left("12345678901", 10), "12345678901");
}

}  // namespace
