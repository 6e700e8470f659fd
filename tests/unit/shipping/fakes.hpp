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
#include "support/manual_clock.hpp"

namespace lurk::test {

using Clock = std::chrono::steady_clock;

enum class Behaviour { Succeed, Fail, Hang };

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
            b = script[std::min(puts.size(), script.size() - 1)];
            puts.push_back({clock->now(), std::move(events)});
        }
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
            b = script[std::min(puts.size(), script.size() - 1)];
            first = puts.empty();
        }
        auto start = clock->now();
        if (first && delay_first != Clock::duration{}) co_await clock->wait_until(start + delay_first);
        {
            std::lock_guard lock(mutex);
            puts.push_back({start, clock->now(), std::move(ns), std::move(data)});
        }
        if (on_put) on_put();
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
        log::set_writer([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(boost::json::parse(line).as_object());
        });
    }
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
