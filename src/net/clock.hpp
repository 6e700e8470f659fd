#pragma once
// The time source of the periodic tasks (the detection queue's waits, the shippers, the metrics
// publisher): production reads and waits on the steady clock; tests substitute a clock they move by
// hand, so schedules are checked exactly.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lurk {

// A timer living on one executor: one wait at a time, cancelled only from that executor.
class TaskTimer {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TaskTimer() = default;
    // Completes when `t` comes (true) or when cancel() is called first (false).
    virtual boost::asio::awaitable<bool> wait_until(time_point t) = 0;
    virtual void cancel() = 0;
};

class TaskClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TaskClock() = default;
    virtual time_point now() const = 0;
    // Completes once `t` has come, on the calling coroutine's executor, or when the coroutine is
    // cancelled; a time that has passed completes at once.
    virtual boost::asio::awaitable<void> wait_until(time_point t) = 0;
    virtual std::unique_ptr<TaskTimer> make_timer(const boost::asio::any_io_executor& executor) = 0;
};

// The steady clock with Asio timers.
std::shared_ptr<TaskClock> steady_task_clock();

}  // namespace lurk
