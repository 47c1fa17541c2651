// Number texts of the verbose tables, and the write loop under them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "common.hpp"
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

std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

// A signal caught without SA_RESTART interrupts a blocked write (EINTR, or a
// partial write once some bytes went through): write_all resumes each time,
// and the reader gets every byte, in order.
TEST(WriteAll, ResumesAfterSignalsAndPartialWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Fill the pipe first, so the write below blocks with nothing written.
    const int flags = ::fcntl(fds[1], F_GETFL);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t prefill = 0;
    const char filler[4096] = {};
    for (ssize_t w; (w = ::write(fds[1], filler, sizeof filler)) > 0;) prefill += static_cast<std::size_t>(w);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);

    struct sigaction sa {}, old {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the blocked write returns early
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    g_signals = 0;

    std::string text(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread writer([&] {
        ok = lodven::write_all(fds[1], text);
        done = true;
    });
    const pthread_t target = writer.native_handle();
    for (int i = 0; i < 5; ++i) {  // while the pipe is full
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::pthread_kill(target, SIGUSR1);
    }
    // Reads wait at most 5 s: a writer that gave up leaves the reader short.
    std::string got;
    char buf[8192];
    for (std::size_t reads = 0; got.size() < prefill + text.size(); ++reads) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) break;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (reads % 16 == 0 && !done) ::pthread_kill(target, SIGUSR1);
    }
    if (!done) {  // only on failure: closing the read end ends the write
        ::signal(SIGPIPE, SIG_IGN);
        ::close(fds[0]);
        fds[0] = ::open("/dev/null", O_RDONLY);
    }
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_GE(g_signals.load(), 5);
    ASSERT_EQ(got.size(), prefill + text.size());
    EXPECT_TRUE(got.compare(prefill, std::string::npos, text) == 0);

    // A descriptor that refuses the text (a read end): false, at once.
    EXPECT_FALSE(lodven::write_all(fds[0], "x"));
    EXPECT_TRUE(lodven::write_all(fds[1], ""));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
