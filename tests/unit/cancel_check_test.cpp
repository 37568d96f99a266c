/*
 * Tests for ThrottledCancel, which wraps a look function and an interval and is polled by calling
 * it. A poll takes a new look only once the interval since the last look has passed; otherwise it
 * answers as before. Once a look has answered true, or has thrown, every later poll answers true
 * and takes no look. The last test polls from eight threads at once, checking that the gone state
 * reaches each of them and stays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "harness/cancel_check.hpp"

using namespace std::chrono_literals;

// Case 2 traced: with a 0s interval, looks 1 to 4 answer false and look 5 answers true. The 995
// polls after that take no look, so looks stays at 5.
TEST(ThrottledCancel, LooksAtMostOncePerIntervalAndStaysGone) {
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration interval;
        int goneFromLook;  // the look answers true from this look on
        int polls;
        int wantLooks;
        bool wantGone;
    };
    const Case cases[] = {
        {"long interval: only the first poll looks", 1h, 100, 1000, 1, false},
        {"no interval: every poll looks until gone", 0s, 5, 1000, 5, true},
        {"gone at the first look", 1h, 1, 1000, 1, true},
    };
    for (const Case& c : cases) {
        int looks = 0;
        // The look counts its calls, and it answers true from call number goneFromLook on.
        quva::harness::ThrottledCancel check([&] { return ++looks >= c.goneFromLook; }, c.interval);
        bool last = false;
        for (int i = 0; i < c.polls; ++i) last = check();
        EXPECT_EQ(looks, c.wantLooks) << c.name;
        EXPECT_EQ(last, c.wantGone) << c.name;
    }
}

// A look that throws must end the work rather than let the exception escape the poll, and it stays
// ended.
TEST(ThrottledCancel, ALookThatThrowsCountsAsGone) {
    quva::harness::ThrottledCancel check([]() -> bool { throw 1; }, 0s);
    EXPECT_TRUE(check());
    EXPECT_TRUE(check());
}

// The HTTP client's caller and its watcher poll at once: every thread must
// see the hang-up once one look saw it, and polls after that take no look.
TEST(ThrottledCancel, ManyThreadsPollingAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kGoneFrom = 2000;
    std::atomic<int> looks{0};
    // fetch_add returns the count before the add, so +1 numbers the look. The 2000th look is the
    // first to answer true.
    quva::harness::ThrottledCancel check([&] { return looks.fetch_add(1) + 1 >= kGoneFrom; }, 0s);
    // Every thread spins on this flag so that all eight begin polling together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<int> sawGoneAt(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 1000000; ++i) {
                if (check()) {
                    sawGoneAt[t] = i;
                    // Once seen, it stays.
                    for (int k = 0; k < 1000; ++k) ASSERT_TRUE(check());
                    return;
                }
            }
        });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_GE(sawGoneAt[t], 0) << "thread " << t << " never saw the hang-up";
    // At least the 2000 looks that led up to the first true must have run.
    EXPECT_GE(looks.load(), kGoneFrom);
    // Gone has been seen by then, so a further 1000 polls must leave the look count unchanged.
    const int before = looks.load();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(check());
    EXPECT_EQ(looks.load(), before);
}
