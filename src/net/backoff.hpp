#pragma once
// Pacing for loops that may fail over and over (accepting, receiving): how long to wait before the
// next attempt, and which of the failures get a log line. A process out of descriptors fails every
// accept at once; without a pause and a cap on lines such a loop spins on every core and floods
// the log, and the servers that still could answer starve.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "log/log.hpp"

namespace lurk {

// The process or the system has run out of something (descriptors, socket buffers, memory):
// trying again at once cannot succeed.
bool is_resource_error(const boost::system::error_code& ec);

// The wait before the next attempt: 5 ms after the first resource error, doubling up to 1 s while
// they go on, none after a success. Other errors wait nothing and leave the schedule as it is, so
// a peer that resets its connections neither slows the loop nor cuts a pause short.
class Backoff {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kFirst{5};
    static constexpr Duration kMax{1000};

    Duration failed(bool resource);
    void succeeded() { next_ = Duration::zero(); }

private:
    Duration next_{0};
};

// Which errors of a loop get a line: the first of a run (a run ends with a success) as soon as it
// happens, then at most one line a second. Each line carries how many errors it stands for: itself
// and those left without a line since the previous one. The one-second spacing holds across runs,
// so a loop that alternates failures and successes cannot log faster either.
class RepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);

    // nullopt: no line for this error. 0: a line without a count (the first error of a run, none
    // held back). n > 0: a line with `repeated` = n.
    constexpr RepeatLimiter() = default;
    std::optional<std::uint64_t> failed(Clock::time_point now);
    void succeeded() { in_run_ = false; }

private:
    std::optional<Clock::time_point> last_line_;
    std::uint64_t held_ = 0;
    bool in_run_ = false;
};

// The log line of one failing loop, shared by the loops of a listening group, which run on
// different threads: the Part's message with `e` and, past the first error of a run, `repeated`.
class RepeatedErrorLine {
public:
    RepeatedErrorLine(const log::Target& target, log::Level level, std::string_view message)
        : target_(target), level_(level), message_(message) {}

    void failed(const boost::system::error_code& ec, RepeatLimiter::Clock::time_point now);
    void succeeded();
    const log::Target& target() const { return target_; }

private:
    const log::Target& target_;
    log::Level level_;
    std::string_view message_;
    std::mutex mutex_;
    RepeatLimiter limiter_;
};

// One loop's side of the pacing: its own backoff, the group's line.
class LoopPacer {
public:
    explicit LoopPacer(std::shared_ptr<RepeatedErrorLine> line) : line_(std::move(line)) {}

    // Costs one test on the path of every success unless the loop has been failing.
    void succeeded() {
        if (failing_) [[unlikely]]
            recover();
    }
    // Logs the error as the line allows, then waits as the backoff says, both on the clock of the
    // executor's context. A cancelled wait returns early; the caller looks at its cancellation state.
    boost::asio::awaitable<void> failed(boost::system::error_code ec);

private:
    void recover();
    std::shared_ptr<RepeatedErrorLine> line_;
    Backoff backoff_;
    bool failing_ = false;
};

}  // namespace lurk
