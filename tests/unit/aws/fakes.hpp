/*
 * Test doubles for the CloudWatch Logs and Metrics clients and for the task clock, plus a sink
 * that parses every JSON log line. Each fake client appends what it was asked to do to public
 * vectors under its own mutex. Each one picks its outcome from a script indexed by how many puts
 * it has already recorded. Tests read copies through snapshot() while the code under test runs on
 * another thread. Both clients read times from, and wait on, a TaskClock: either the steady one or
 * a ManualClock that the test steps with advance(), which wakes sleepers by cancelling their
 * never-expiring timers.
 */
#pragma once
// Test doubles for the CloudWatch clients and a capture of the JSON log lines.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "aws/cloudwatch.hpp"
#include "log/log.hpp"
#include "net/clock.hpp"

namespace lurk::test {

using Clock = std::chrono::steady_clock;

// Hang is acted on only by FakeLogsClient, which waits an hour of its clock before answering;
// FakeMetricsClient treats Hang like Succeed.
enum class Behaviour { Succeed, Fail, Hang };

// A clock that moves only when told to. advance() steps from one waiter's due time to the next,
// running the context at each, so everything happens at the time it is due.
class ManualClock final : public TaskClock {
public:
    time_point now() const override { return now_; }
    boost::asio::awaitable<void> wait_until(time_point t) override {
        // Set to never expire, so this timer wakes only when advance() cancels it, and each wake
        // lets the loop recheck now_.
        boost::asio::steady_timer wake(co_await boost::asio::this_coro::executor, time_point::max());
        Waiter w{&wake, t};
        while (now_ < t) {
            (void)co_await wait(w);
            // advance() wakes the timer without setting w.cancelled, so a cancel of the caller
            // itself is read from the coroutine's cancellation state; a cancelled caller returns
            // before t.
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) break;
        }
    }
    std::unique_ptr<TaskTimer> make_timer(const boost::asio::any_io_executor& executor) override {
        return std::make_unique<Timer>(*this, executor);
    }
    // Steps through every waiter's due time up to now_ + d. Example: now_ at 1h, d of 10s, waiters
    // due at 1h+3s and 1h+7s: the clock stops at 1h+3s, then 1h+7s, then 1h+10s, running ready
    // work at each.
    void advance(Clock::duration d, boost::asio::io_context& io) {
        const time_point target = now_ + d;
        for (int step = 0; step < 100000; ++step) {
            time_point next = target;
            for (auto* w : waiters_) next = std::min(next, w->due);
            // max keeps the clock from moving backwards when a waiter's due time is already past.
            now_ = std::max(now_, next);
            // cancel only queues the completions; the waiters resume and unregister during poll()
            // below, so waiters_ is not changed while this loop walks it.
            for (auto* w : waiters_) w->wake->cancel();
            // A poll() that ran out of work leaves the context stopped, so it must be restarted
            // before each poll.
            io.restart();
            io.poll();
            if (next == target) break;
        }
    }

private:
    // The timer advance() cancels to wake a sleeper, and the time it waits for; cancelled is set
    // only by Timer::cancel.
    struct Waiter {
        boost::asio::steady_timer* wake;
        time_point due;
        bool cancelled = false;
    };
    // Sleeps until the clock moves (or the timer is cancelled); true when cancelled.
    boost::asio::awaitable<bool> wait(Waiter& w) {
        waiters_.push_back(&w);
        w.wake->expires_at(time_point::max());
        (void)co_await w.wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Unregisters on every wake, so waiters_ holds only sleepers that are suspended.
        std::erase(waiters_, &w);
        co_return w.cancelled;
    }
    // Per-task timer whose single Waiter is reused across waits; it holds a reference to the
    // clock, so it must not outlive it.
    class Timer final : public TaskTimer {
    public:
        Timer(ManualClock& clock, const boost::asio::any_io_executor& ex) : clock_(clock), wake_(ex) {}
        boost::asio::awaitable<bool> wait_until(time_point t) override {
            // Clears a cancel left over from an earlier wait, so only a cancel during this wait
            // counts.
            waiter_.cancelled = false;
            waiter_.due = t;
            while (clock_.now_ < t) {
                // A wake from advance() returns false here and just rechecks the time; true means
                // cancel() woke it, so the wait ends early with false.
                const bool cancelled = co_await clock_.wait(waiter_);
                if (cancelled) co_return false;
            }
            co_return true;
        }
        void cancel() override {
            waiter_.cancelled = true;
            wake_.cancel();
        }

    private:
        ManualClock& clock_;
        boost::asio::steady_timer wake_;
        // wake_ is declared above, so it is constructed before this pointer to it is stored.
        Waiter waiter_{&wake_, time_point::max()};
    };

    time_point now_{std::chrono::hours(1)};
    std::vector<Waiter*> waiters_;
};

// Records each call as a text line and each PutLogEvents batch with its time; the two create calls
// always succeed.
class FakeLogsClient : public aws::LogsClient {
public:
    struct Put {
        Clock::time_point at;
        std::vector<aws::InputLogEvent> events;
    };
    std::vector<Put> snapshot() {
        std::lock_guard lock(mutex);
        return puts;
    }
    std::vector<std::string> calls_snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<Put> puts;
    std::vector<std::string> calls;
    // Behaviour of each PutLogEvents in turn; the last one repeats.
    std::vector<Behaviour> script{Behaviour::Succeed};
    // Where call times are read and a hanging call waits.
    std::shared_ptr<TaskClock> clock = steady_task_clock();

    boost::asio::awaitable<std::expected<void, aws::AwsError>> create_log_group(std::string g) override {
        std::lock_guard lock(mutex);
        calls.push_back("CreateLogGroup " + g);
        co_return std::expected<void, aws::AwsError>{};
    }
    boost::asio::awaitable<std::expected<void, aws::AwsError>> create_log_stream(std::string g,
                                                                                  std::string s) override {
        std::lock_guard lock(mutex);
        calls.push_back("CreateLogStream " + g + " " + s);
        co_return std::expected<void, aws::AwsError>{};
    }
    boost::asio::awaitable<std::expected<void, aws::AwsError>> put_log_events(
        std::string g, std::string s, std::vector<aws::InputLogEvent> events) override {
        Behaviour b;
        {
            std::lock_guard lock(mutex);
            calls.push_back("PutLogEvents " + g + " " + s);
            // Indexed by the number of earlier puts, clamped to the last entry: with {Fail,
            // Succeed} the first put fails and all later ones succeed. script must not be empty.
            b = script[std::min(puts.size(), script.size() - 1)];
            // Recorded before the behaviour is applied, so failed and hung batches also appear,
            // timed at the call's start.
            puts.push_back({clock->now(), std::move(events)});
        }
        // The lock was released before this await, so snapshot() can run while the call hangs; if
        // the wait completes, the call then succeeds.
        if (b == Behaviour::Hang) co_await clock->wait_until(clock->now() + std::chrono::hours(1));
        if (b == Behaviour::Fail)
            co_return std::unexpected(aws::AwsError{aws::AwsError::Kind::Service, "ResourceNotFoundException",
                                                    "The specified log group does not exist.", 400});
        co_return std::expected<void, aws::AwsError>{};
    }
};

class FakeMetricsClient : public aws::MetricsClient {
public:
    struct Put {
        Clock::time_point start, end;
        std::string ns;
        std::vector<aws::MetricDatum> data;
    };
    std::vector<Put> snapshot() {
        std::lock_guard lock(mutex);
        return puts;
    }
    std::mutex mutex;
    std::vector<Put> puts;
    std::vector<Behaviour> script{Behaviour::Succeed};
    Clock::duration delay_first{};
    std::function<void()> on_put;
    // Where call times are read and the first call's delay is waited out.
    std::shared_ptr<TaskClock> clock = steady_task_clock();

    boost::asio::awaitable<std::expected<void, aws::AwsError>> put_metric_data(
        std::string ns, std::vector<aws::MetricDatum> data) override {
        Behaviour b;
        bool first;
        {
            std::lock_guard lock(mutex);
            // Both the script index and the first-call flag come from puts recorded before this
            // call, which is appended only after any delay.
            b = script[std::min(puts.size(), script.size() - 1)];
            first = puts.empty();
        }
        // start is read before the first call's delay and end after it, so the recorded pair spans
        // the delay.
        auto start = clock->now();
        if (first && delay_first != Clock::duration{}) co_await clock->wait_until(start + delay_first);
        {
            std::lock_guard lock(mutex);
            puts.push_back({start, clock->now(), std::move(ns), std::move(data)});
        }
        // Called after the lock is released, so the callback may itself call snapshot().
        if (on_put) on_put();
        // The put is recorded whether or not it fails; Fail returns a credentials error.
        if (b == Behaviour::Fail)
            co_return std::unexpected(
                aws::AwsError{aws::AwsError::Kind::Credentials, {}, "no credentials found"});
        co_return std::expected<void, aws::AwsError>{};
    }
};

// Installs JSON logging for the given filter and keeps every line, parsed.
class LogCapture {
public:
    explicit LogCapture(std::string filter) {
        log::install({std::move(filter), true, false}, {});
        // Each line must parse as a JSON object; as_object throws otherwise.
        log::set_writer([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(boost::json::parse(line).as_object());
        });
    }
    // Clears the writer so no later line reaches a destroyed capture.
    ~LogCapture() { log::set_writer({}); }

    // Lines whose message is `message`, with the event's fields flattened into one object.
    std::vector<boost::json::object> with_message(std::string_view message) {
        std::lock_guard lock(mutex_);
        std::vector<boost::json::object> out;
        for (const auto& l : lines_) {
            boost::json::object flat = l;
            if (auto it = l.find("fields"); it != l.end() && it->value().is_object())
                for (const auto& kv : it->value().as_object()) flat[kv.key()] = kv.value();
            if (auto m = flat.find("message"); m != flat.end() && m->value().is_string() && m->value().as_string() == message)
                out.push_back(flat);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<boost::json::object> lines_;
};

}  // namespace lurk::test
