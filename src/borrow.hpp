// Overlapping use of one class instance: a method that reads the instance
// takes a shared borrow for the call, a method that changes it an exclusive
// one. Overlap raises RuntimeError "Already mutably borrowed" (shared while
// exclusive) or "Already borrowed" (exclusive while any). The flag is only
// touched with the interpreter lock held, so a plain counter suffices.
#pragma once

#include <cstdint>
#include <utility>

#include "common.hpp"

namespace lodven {

class BorrowFlag {
public:
    // -1: exclusively borrowed; 0: free; n > 0: n shared borrows.
    std::int64_t state = 0;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : flag_(&f) {
        if (f.state < 0) throw UserError(ErrorKind::Runtime, "Already mutably borrowed");
        ++f.state;
    }
    SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() {
        if (flag_) --flag_->state;
    }

private:
    BorrowFlag* flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : flag_(&f) {
        if (f.state != 0) throw UserError(ErrorKind::Runtime, "Already borrowed");
        f.state = -1;
    }
    ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() {
        if (flag_) flag_->state = 0;
    }

private:
    BorrowFlag* flag_;
};

}  // namespace lodven
