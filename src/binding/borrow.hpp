// Overlapping use of one class instance: a method that reads the instance
// takes a shared borrow for the call, a method that changes it an exclusive
// one. Overlap raises RuntimeError "Already mutably borrowed" (shared while
// exclusive) or "Already borrowed" (exclusive while any). The module declares
// that it runs without the interpreter lock, so two threads may take borrows
// of one instance at the same moment: the flag changes only by
// compare-exchange, and a refused borrow never changes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "common.hpp"

namespace lodven {

class BorrowFlag {
public:
    // -1: exclusively borrowed; 0: free; n > 0: n shared borrows.
    std::atomic<std::int64_t> state{0};
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : flag_(&f) {
        std::int64_t seen = f.state.load(std::memory_order_relaxed);
        do {
            if (seen < 0) throw UserError(ErrorKind::Runtime, "Already mutably borrowed");
        } while (!f.state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed));
    }
    SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() {
        if (flag_) flag_->state.fetch_sub(1, std::memory_order_release);
    }

private:
    BorrowFlag* flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : flag_(&f) {
        std::int64_t free_state = 0;
        if (!f.state.compare_exchange_strong(free_state, -1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            throw UserError(ErrorKind::Runtime, "Already borrowed");
    }
    ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() {
        if (flag_) flag_->state.store(0, std::memory_order_release);
    }

private:
    BorrowFlag* flag_;
};

}  // namespace lodven
