#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "binding/borrow.hpp"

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
        EXPECT_EQ(flag.state.load(), 2);
        EXPECT_EQ(runtime_text([&] { lodven::ExclusiveBorrow c(flag); }), "Already borrowed");
        EXPECT_EQ(flag.state.load(), 2);
    }
    EXPECT_EQ(flag.state.load(), 0);
    {
        lodven::ExclusiveBorrow m(flag);
        EXPECT_EQ(runtime_text([&] { lodven::SharedBorrow s(flag); }), "Already mutably borrowed");
        EXPECT_EQ(runtime_text([&] { lodven::ExclusiveBorrow s(flag); }), "Already borrowed");
    }
    EXPECT_EQ(flag.state.load(), 0);
    lodven::ExclusiveBorrow again(flag);  // released borrows leave the instance usable
    EXPECT_EQ(flag.state.load(), -1);
}

// Readers take shared borrows in tight loops while one thread keeps trying
// to take the instance exclusively: a borrow is never granted while the other
// kind is held, refusals carry their texts, and no increment or decrement is
// lost (the flag is free again at the end). Each reader keeps trying until
// it has held a shared borrow at least once: on a loaded machine the writer
// can otherwise hold the flag at every one of a reader's attempts.
TEST(Borrow, ConcurrentBorrowsNeverOverlapAndLoseNoCount) {
    lodven::BorrowFlag flag;
    constexpr int kReaders = 6, kRounds = 20000;
    std::atomic<bool> go{false}, writer_holds{false}, wrong{false};
    std::atomic<int> readers_hold{0}, readers_done{0};
    std::atomic<std::int64_t> shared_taken{0}, exclusive_taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            std::int64_t mine = 0;
            for (int i = 0; i < kRounds || mine == 0; ++i) {
                try {
                    lodven::SharedBorrow b(flag);
                    readers_hold.fetch_add(1);
                    if (writer_holds.load()) wrong = true;
                    shared_taken.fetch_add(1);
                    ++mine;
                    readers_hold.fetch_sub(1);
                } catch (const lodven::UserError& e) {
                    if (std::string(e.what()) != "Already mutably borrowed") wrong = true;
                }
            }
            readers_done.fetch_add(1);
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        while (readers_done.load() < kReaders) {
            try {
                lodven::ExclusiveBorrow b(flag);
                writer_holds = true;
                if (readers_hold.load() != 0) wrong = true;
                exclusive_taken.fetch_add(1);
                writer_holds = false;
            } catch (const lodven::UserError& e) {
                if (std::string(e.what()) != "Already borrowed") wrong = true;
            }
            std::this_thread::yield();  // let a starved reader in
        }
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(flag.state.load(), 0);
    EXPECT_GE(shared_taken.load(), kReaders);
    { lodven::ExclusiveBorrow after(flag); }  // free: an exclusive borrow is granted
    EXPECT_EQ(flag.state.load(), 0);
}

}  // namespace
