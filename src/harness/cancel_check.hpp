// A cancel signal made from a look that costs something (is the browser
// still there?). HTTP clients poll their cancel signal often, and a client
// may poll from more than one thread at once (its caller and a helper), so
// the look is taken at most once per interval, from whichever thread polls
// first, and a look that said "gone" stays the answer for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quva::harness {

class ThrottledCancel {
public:
    ThrottledCancel(std::function<bool()> look, std::chrono::steady_clock::duration interval);
    ThrottledCancel(const ThrottledCancel&) = delete;
    ThrottledCancel& operator=(const ThrottledCancel&) = delete;

    // Safe to call from any number of threads at once.
    bool operator()();

private:
    std::function<bool()> look_;
    const std::int64_t interval_;  // steady_clock ticks
    std::atomic<std::int64_t> nextLook_;
    std::atomic<bool> gone_{false};
};

}  // namespace quva::harness
