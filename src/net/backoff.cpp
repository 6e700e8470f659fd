/*
 * Implements the pacing pieces. is_resource_error classifies an error, Backoff turns that into a
 * wait, and RepeatLimiter decides whether the error gets a log line. RepeatedErrorLine puts that
 * decision behind a mutex for loops on several threads, and LoopPacer ties them together for one
 * loop.
 */
#include "net/backoff.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "net/clock.hpp"
#include "net/text.hpp"

namespace lurk {

bool is_resource_error(const boost::system::error_code& ec) {
    // Only system and generic errno values are compared, so an error of another category whose
    // number happens to equal EMFILE is not a resource error.
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

Backoff::Duration Backoff::failed(bool resource) {
    if (!resource) return Duration::zero();
    // Trace of a long run: 5, 10, 20, 40, 80, 160, 320, 640, then min(1280, 1000) = 1000, which
    // then holds.
    next_ = next_ == Duration::zero() ? kFirst : std::min(next_ * 2, kMax);
    return next_;
}

std::optional<std::uint64_t> RepeatLimiter::failed(Clock::time_point now) {
    const bool first_of_run = !in_run_;
    in_run_ = true;
    // An error within a second of the last line is only counted, to be reported by the next line.
    if (last_line_ && now - *last_line_ < kInterval) {
        ++held_;
        return std::nullopt;
    }
    last_line_ = now;
    const std::uint64_t count = held_ + 1;
    held_ = 0;
    // Example: a failure 3 s after the last line, right after a success and with nothing held,
    // gets 0; the same failure inside an ongoing run reports 1.
    if (first_of_run && count == 1) return 0;
    return count;
}

void RepeatedErrorLine::failed(const boost::system::error_code& ec, RepeatLimiter::Clock::time_point now) {
    std::optional<std::uint64_t> line;
    {
        std::lock_guard lock(mutex_);
        line = limiter_.failed(now);
    }
    if (!line || !target_.enabled(level_)) return;
    const std::string e = debug_io_error(ec);
    if (*line == 0) {
        log::emit(target_, level_, message_, log::debug("e", e));
    } else {
        log::emit(target_, level_, message_, log::debug("e", e), log::u64("repeated", *line));
    }
}

void RepeatedErrorLine::succeeded() {
    std::lock_guard lock(mutex_);
    limiter_.succeeded();
}

void LoopPacer::recover() {
    failing_ = false;
    backoff_.succeeded();
    line_->succeeded();
}

boost::asio::awaitable<void> LoopPacer::failed(boost::system::error_code ec) {
    failing_ = true;
    const auto& clock = context_clock(co_await boost::asio::this_coro::executor);
    const auto now = clock->now();
    // The line and the wait share one `now`, so a slow log call does not lengthen the pause.
    line_->failed(ec, now);
    const auto wait = backoff_.failed(is_resource_error(ec));
    if (wait == Backoff::Duration::zero()) co_return;
    co_await clock->wait_until(now + wait);
}

}  // namespace lurk
