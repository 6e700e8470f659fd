#pragma once
// A clock that moves only when told to, for everything that takes a TaskClock: the periodic tasks
// and, installed on an io_context, the TCP sessions.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/clock.hpp"

namespace lurk::test {

// advance() steps from one waiter's due time to the next, running the context at each, so
// everything happens at the time it is due. A driver that runs the context itself moves the clock
// with next_due() and move_to().
class ManualClock final : public TaskClock {
public:
    using Clock = std::chrono::steady_clock;

    time_point now() const override { return now_; }
    boost::asio::awaitable<void> wait_until(time_point t) override {
        boost::asio::steady_timer wake(co_await boost::asio::this_coro::executor, time_point::max());
        Waiter w{&wake, t};
        while (now_ < t) {
            (void)co_await wait(w);
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) break;
        }
    }
    std::unique_ptr<TaskTimer> make_timer(const boost::asio::any_io_executor& executor) override {
        return std::make_unique<Timer>(*this, executor);
    }
    std::unique_ptr<TaskAlarm> make_alarm(const boost::asio::any_io_executor& executor,
                                          std::function<void()> fire) override {
        return std::make_unique<Alarm>(*this, executor, std::move(fire));
    }

    void advance(Clock::duration d, boost::asio::io_context& io) {
        const time_point target = now_ + d;
        for (int step = 0; step < 100000; ++step) {
            const time_point next = std::min(target, next_due().value_or(target));
            move_to(next);
            io.restart();
            io.poll();
            if (next == target) break;
        }
    }

    // The earliest time a waiter or an alarm waits for.
    std::optional<time_point> next_due() const {
        std::optional<time_point> next;
        auto take = [&](time_point t) { next = next ? std::min(*next, t) : t; };
        for (const auto* w : waiters_) take(w->due);
        for (const auto* a : alarms_) take(a->due_);
        return next;
    }

    // Sets the time (never backwards) and wakes what is due: the waiters recheck the time and
    // the due alarms' calls are queued on their executors. Nothing runs until the context does.
    void move_to(time_point t) {
        now_ = std::max(now_, t);
        for (auto* w : waiters_) w->wake->cancel();
        for (auto it = alarms_.begin(); it != alarms_.end();) {
            if ((*it)->due_ <= now_) {
                (*it)->queue_call();
                it = alarms_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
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
        std::erase(waiters_, &w);
        co_return w.cancelled;
    }
    class Timer final : public TaskTimer {
    public:
        Timer(ManualClock& clock, const boost::asio::any_io_executor& ex) : clock_(clock), wake_(ex) {}
        boost::asio::awaitable<bool> wait_until(time_point t) override {
            waiter_.cancelled = false;
            waiter_.due = t;
            while (clock_.now_ < t) {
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
        Waiter waiter_{&wake_, time_point::max()};
    };
    // Its call is posted when the clock reaches its time; a newer set() or a cancel() makes a
    // call still queued do nothing, as the steady alarm's does.
    class Alarm final : public TaskAlarm {
    public:
        Alarm(ManualClock& clock, boost::asio::any_io_executor ex, std::function<void()> fire)
            : clock_(clock), ex_(std::move(ex)), state_(std::make_shared<State>(State{std::move(fire), 0})) {}
        ~Alarm() override { std::erase(clock_.alarms_, this); }
        void set(time_point t) override {
            ++state_->generation;
            due_ = t;
            std::erase(clock_.alarms_, this);
            if (t <= clock_.now_) {
                queue_call();
            } else {
                clock_.alarms_.push_back(this);
            }
        }
        void cancel() override {
            ++state_->generation;
            std::erase(clock_.alarms_, this);
        }

    private:
        friend class ManualClock;
        struct State {
            std::function<void()> fire;
            std::uint64_t generation;
        };
        void queue_call() {
            boost::asio::post(ex_, [state = state_, generation = state_->generation] {
                if (state->generation == generation) state->fire();
            });
        }
        ManualClock& clock_;
        boost::asio::any_io_executor ex_;
        std::shared_ptr<State> state_;
        time_point due_{};
    };

    time_point now_{std::chrono::hours(1)};
    std::vector<Waiter*> waiters_;
    std::vector<Alarm*> alarms_;
};

}  // namespace lurk::test
