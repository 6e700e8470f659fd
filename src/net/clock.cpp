/*
 * Supplies the production TaskClock, built on std::chrono::steady_clock and asio::steady_timer,
 * plus one clock per execution context. Each context gets a ContextClock service on first lookup,
 * holding the shared steady clock unless install_context_clock replaced it; context_clock finds it
 * from a context or an executor. Each timer and alarm made by the steady clock wraps its own Asio
 * timer, bound to the executor it was given.
 */
#include "net/clock.hpp"

#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace lurk {

namespace {

class SteadyTaskTimer final : public TaskTimer {
public:
    explicit SteadyTaskTimer(const asio::any_io_executor& executor) : timer_(executor) {}
    // expires_at cancels any wait still pending on this timer, which then completes with false.
    asio::awaitable<bool> wait_until(time_point t) override {
        timer_.expires_at(t);
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Any error, including operation_aborted from cancel(), maps to false.
        co_return !ec;
    }
    void cancel() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// One Asio timer; a wait whose expiry was already queued when the alarm moved or was cancelled
// finds a newer generation and does nothing. The handler shares the state, as it can run after
// the alarm is gone.
class SteadyTaskAlarm final : public TaskAlarm {
public:
    SteadyTaskAlarm(const asio::any_io_executor& executor, std::function<void()> fire)
        : timer_(executor), state_(std::make_shared<State>(State{std::move(fire), 0})) {}
    void set(time_point t) override {
        // Bumping the generation first makes the wait that expires_at cancels, or an expiry
        // already queued, see a stale number and skip fire.
        const std::uint64_t generation = ++state_->generation;
        timer_.expires_at(t);
        timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
            if (!ec && state->generation == generation) state->fire();
        });
    }
    void cancel() override {
        // timer_.cancel() alone cannot stop an expiry already queued to run without error; the
        // generation bump is what stops it.
        ++state_->generation;
        timer_.cancel();
    }

private:
    struct State {
        std::function<void()> fire;
        std::uint64_t generation;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

class SteadyTaskClock final : public TaskClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> wait_until(time_point t) override {
        // A fresh timer per call on the coroutine's executor keeps concurrent waits apart; its
        // error, including cancellation, is ignored and simply ends the wait.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(t);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::unique_ptr<TaskTimer> make_timer(const asio::any_io_executor& executor) override {
        return std::make_unique<SteadyTaskTimer>(executor);
    }
    std::unique_ptr<TaskAlarm> make_alarm(const asio::any_io_executor& executor, std::function<void()> fire) override {
        return std::make_unique<SteadyTaskAlarm>(executor, std::move(fire));
    }
};

// An Asio service keyed by its own type: use_service creates one per execution context on first
// lookup, so every context starts on the steady clock.
class ContextClock final : public asio::execution_context::service {
public:
    using key_type = ContextClock;
    static asio::execution_context::id id;
    explicit ContextClock(asio::execution_context& context) : service(context), clock(steady_task_clock()) {}
    void shutdown() override {}
    std::shared_ptr<TaskClock> clock;
};

asio::execution_context::id ContextClock::id;

}  // namespace

std::shared_ptr<TaskClock> steady_task_clock() {
    // A function-local static, built once on first call, is the one steady clock shared by every
    // context that has none installed.
    static const std::shared_ptr<TaskClock> clock = std::make_shared<SteadyTaskClock>();
    return clock;
}

const std::shared_ptr<TaskClock>& context_clock(asio::execution_context& context) {
    // The reference points into a service owned by the context, so it stays valid while the
    // context lives.
    return asio::use_service<ContextClock>(context).clock;
}

const std::shared_ptr<TaskClock>& context_clock(const asio::any_io_executor& executor) {
    return context_clock(asio::query(executor, asio::execution::context));
}

void install_context_clock(asio::execution_context& context, std::shared_ptr<TaskClock> clock) {
    // Creates the service if it does not exist yet, then replaces its clock.
    asio::use_service<ContextClock>(context).clock = std::move(clock);
}

}  // namespace lurk
