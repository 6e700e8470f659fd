#pragma once
// Spawned tasks whose end nobody awaits. Connection paths return errors as values, but an exception
// can still escape a task (memory running out, a fault in a library); asio::detached would drop it
// without a word. Each kind of task is named once:
//
//   static constinit lurk::TaskKind kConnectionTask{kLog, "tcp_connection"};
//   asio::co_spawn(ex, handle(...), lurk::report_escape(kConnectionTask));
//
// An escaped exception is logged at ERROR "Task ended by an exception" with `task` and `e` (its
// text), at most once a second per kind (with `repeated`, as RepeatLimiter counts); the task ends
// and everything else goes on. A task ended by cancellation is no fault and gets no ERROR line.
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "net/backoff.hpp"

namespace lurk {

class TaskKind {
public:
    using Clock = RepeatLimiter::Clock;
    // `now` is where an escape reported without a time reads it: the steady clock, unless a test
    // keeps the once-a-second line on a clock of its own.
    constexpr TaskKind(const log::Target& target, std::string_view name, Clock::time_point (*now)() = &Clock::now)
        : target_(target), name_(name), now_(now) {}
    TaskKind(const TaskKind&) = delete;
    TaskKind& operator=(const TaskKind&) = delete;

    std::string_view name() const { return name_; }
    void escaped(std::exception_ptr ep, RepeatLimiter::Clock::time_point now) noexcept;
    void escaped(std::exception_ptr ep) noexcept { escaped(ep, now_()); }
    // The DEBUG line of a task that ended by cancellation, for a task that returns on it rather
    // than throwing; an escaped cancellation logs the same.
    void cancelled() noexcept;

private:
    const log::Target& target_;
    std::string_view name_;
    Clock::time_point (*now_)();
    std::mutex mutex_;
    RepeatLimiter limiter_;
};

// An exception that only says the task was cancelled (operation aborted or cancelled): the task
// ended on purpose, which is logged at DEBUG only.
bool is_cancellation(std::exception_ptr ep) noexcept;

// The text of an exception for a log line.
std::string exception_text(std::exception_ptr ep);

// The completion handler of a task nobody awaits, in place of asio::detached.
struct ReportEscape {
    TaskKind* kind;
    template <class... Result>
    void operator()(std::exception_ptr ep, Result&&...) const noexcept {
        if (ep) [[unlikely]]
            kind->escaped(ep);
    }
};

inline ReportEscape report_escape(TaskKind& kind) { return ReportEscape{&kind}; }

}  // namespace lurk
