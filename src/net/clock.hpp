#pragma once
// The time source of the periodic tasks (the detection queue's waits, the shippers, the metrics
// publisher) and of the TCP sessions: production reads and waits on the steady clock; tests
// substitute a clock they move by hand, so schedules and time-outs are checked exactly.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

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

// A time-out that calls one fixed function when its time comes. Unlike TaskTimer it needs no
// coroutine per wait, so it suits a deadline moved for every read. Set and cancelled on its
// executor only; the function runs there, and only for the latest set() with no cancel() or
// set() after it.
class TaskAlarm {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TaskAlarm() = default;
    virtual void set(time_point t) = 0;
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
    virtual std::unique_ptr<TaskAlarm> make_alarm(const boost::asio::any_io_executor& executor,
                                                  std::function<void()> fire) = 0;
};

// The steady clock with Asio timers.
std::shared_ptr<TaskClock> steady_task_clock();

// The clock of the work on one execution context that is handed none of its own (the TCP
// sessions, which a plugin starts from a bare stream): the steady clock unless a test installed
// another before that work started.
const std::shared_ptr<TaskClock>& context_clock(boost::asio::execution_context& context);
const std::shared_ptr<TaskClock>& context_clock(const boost::asio::any_io_executor& executor);
void install_context_clock(boost::asio::execution_context& context, std::shared_ptr<TaskClock> clock);

}  // namespace lurk
