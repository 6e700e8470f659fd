#pragma once
// The time source of the periodic tasks (the metrics publisher): production reads and waits on the
// steady clock; tests substitute a clock they move by hand, so schedules are checked exactly.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace lurk {

class TaskClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TaskClock() = default;
    virtual time_point now() const = 0;
    // Completes once `t` has come, on the calling coroutine's executor; a time that has passed
    // completes at once.
    virtual boost::asio::awaitable<void> wait_until(time_point t) = 0;
};

// The steady clock with Asio timers.
std::shared_ptr<TaskClock> steady_task_clock();

}  // namespace lurk
