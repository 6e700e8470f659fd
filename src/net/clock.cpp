#include "net/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace lurk {

namespace {

class SteadyTaskTimer final : public TaskTimer {
public:
    explicit SteadyTaskTimer(const asio::any_io_executor& executor) : timer_(executor) {}
    asio::awaitable<bool> wait_until(time_point t) override {
        timer_.expires_at(t);
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    void cancel() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

class SteadyTaskClock final : public TaskClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> wait_until(time_point t) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(t);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::unique_ptr<TaskTimer> make_timer(const asio::any_io_executor& executor) override {
        return std::make_unique<SteadyTaskTimer>(executor);
    }
};

}  // namespace

std::shared_ptr<TaskClock> steady_task_clock() {
    static const std::shared_ptr<TaskClock> clock = std::make_shared<SteadyTaskClock>();
    return clock;
}

}  // namespace lurk
