#include "harness/cancel_check.hpp"

#include <limits>
#include <utility>

namespace quva::harness {

namespace {

std::int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

ThrottledCancel::ThrottledCancel(std::function<bool()> look, std::chrono::steady_clock::duration interval)
    : look_(std::move(look)), interval_(interval.count()), nextLook_(std::numeric_limits<std::int64_t>::min()) {}

bool ThrottledCancel::operator()() {
    if (gone_.load(std::memory_order_acquire)) return true;
    const std::int64_t now = nowTicks();
    std::int64_t next = nextLook_.load(std::memory_order_relaxed);
    if (now < next) return false;
    // One thread wins the look for this interval; the others go on with
    // the last answer instead of looking at the same time.
    if (!nextLook_.compare_exchange_strong(next, now + interval_, std::memory_order_acq_rel))
        return gone_.load(std::memory_order_acquire);
    bool gone = true;  // a look that fails says the browser cannot be served
    try {
        gone = look_();
    } catch (...) {
    }
    if (gone) gone_.store(true, std::memory_order_release);
    return gone;
}

}  // namespace quva::harness
