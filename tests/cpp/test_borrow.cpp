#include <gtest/gtest.h>

#include <string>

#include "borrow.hpp"

namespace {

std::string runtime_text(auto&& fn) {
    try {
        fn();
    } catch (const lodven::UserError& e) {
        EXPECT_EQ(e.kind(), lodven::ErrorKind::Runtime);
        return e.what();
    }
    return "";
}

TEST(Borrow, SharedBorrowsCoexistAndExcludeMutation) {
    lodven::BorrowFlag flag;
    {
        lodven::SharedBorrow a(flag), b(flag);
        EXPECT_EQ(flag.state, 2);
        EXPECT_EQ(runtime_text([&] { lodven::ExclusiveBorrow c(flag); }), "Already borrowed");
        EXPECT_EQ(flag.state, 2);
    }
    EXPECT_EQ(flag.state, 0);
    {
        lodven::ExclusiveBorrow m(flag);
        EXPECT_EQ(runtime_text([&] { lodven::SharedBorrow s(flag); }), "Already mutably borrowed");
        EXPECT_EQ(runtime_text([&] { lodven::ExclusiveBorrow s(flag); }), "Already borrowed");
    }
    EXPECT_EQ(flag.state, 0);
    lodven::ExclusiveBorrow again(flag);  // released borrows leave the instance usable
    EXPECT_EQ(flag.state, -1);
}

}  // namespace
