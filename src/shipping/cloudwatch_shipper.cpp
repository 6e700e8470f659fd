/*
 * Ships detection events to a CloudWatch Logs stream. One coroutine reads events from a receiver,
 * turns each into JSON and batches them. A batch is sent when it reaches its event count or byte
 * budget, when the flush interval has passed at an event's arrival, on an idle tick, or when the
 * receiver ends. Each send races PutLogEvents against a deadline on the receiver's task clock, and
 * the outcome goes to shared stats and the log. A batch that fails or times out is dropped, not
 * retried. start_cloudwatch_logs loads the AWS config, creates the group and stream, and spawns
 * the shipper unawaited.
 */
#include "shipping/cloudwatch_shipper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "aws/client.hpp"
#include "log/log.hpp"
#include "net/task.hpp"
#include "util/time.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::telemetry"};
static constinit TaskKind kShipperTask{kLog, "cloudwatch_shipper"};

asio::awaitable<void> flush_to_cloudwatch(aws::LogsClient& client, const std::string& log_group,
                                          const std::string& log_stream, std::vector<aws::InputLogEvent>& batch,
                                          TelemetryStats& stats, std::chrono::milliseconds timeout,
                                          std::shared_ptr<TaskClock> clock) {
    // An empty batch sends no request and leaves the stats unchanged.
    if (batch.empty()) co_return;
    std::vector<aws::InputLogEvent> entries;
    entries.swap(batch);
    // The swap leaves the caller's vector empty. The reserve gives it back the capacity of the
    // batch just sent.
    batch.reserve(entries.capacity());
    // The count is taken before the events are moved into the request.
    const std::uint64_t count = entries.size();

    const auto deadline = clock->now() + timeout;
    std::variant<std::expected<void, aws::AwsError>, std::monostate> outcome;
    try {
        // The || operator returns whichever operation finishes first and cancels the other: index
        // 0 holds the send's result, index 1 the deadline.
        outcome = co_await (client.put_log_events(log_group, log_stream, std::move(entries)) ||
                            clock->wait_until(deadline));
    } catch (const std::exception& e) {
        // An exception from the send becomes a Dispatch error, so it is logged and counted like
        // any failed send and the shipper keeps running.
        outcome = std::expected<void, aws::AwsError>(
            std::unexpected(aws::AwsError{aws::AwsError::Kind::Dispatch, {}, e.what()}));
    }
    // On timeout the events have already been moved into the cancelled request, so the batch is
    // lost and counted as one failure.
    if (outcome.index() == 1) {
        LURK_ERROR(kLog, "Telemetry flush to CloudWatch timed out (batch dropped)", log::u64("count", count),
                   log::u64("timeout_s", static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
        stats.flush_failures.fetch_add(1, std::memory_order_relaxed);
        co_return;
    }
    const auto& result = std::get<0>(outcome);
    if (result) {
        LURK_INFO(kLog, "Flushed telemetry events to CloudWatch", log::u64("count", count));
        stats.events_shipped.fetch_add(count, std::memory_order_relaxed);
    } else {
        const std::string e = result.error().debug();
        LURK_ERROR(kLog, "Failed to send telemetry to CloudWatch (batch dropped)", log::debug("e", e),
                   log::u64("count", count));
        stats.flush_failures.fetch_add(1, std::memory_order_relaxed);
    }
}

// PutLogEvents refuses a whole batch whose messages, counted with 26 bytes each, pass 1 MiB; 100
// events of long captured texts can, so a batch also goes before it would grow past that.
constexpr std::size_t kMaxBatchBytes = 1'048'576;
// For example, 100 events of 10,000 bytes cost 1,002,600 bytes and fit, while 100 events of 11,000
// bytes would not.
constexpr std::size_t kBatchBytesPerEvent = 26;

asio::awaitable<void> run_cloudwatch_shipper(DetectionReceiver receiver, std::shared_ptr<aws::LogsClient> client,
                                             TelemetryConfig config, std::shared_ptr<TelemetryStats> stats,
                                             ShipperTiming timing) {
    using Clock = std::chrono::steady_clock;
    // The receiver's clock times both the flush interval and each flush deadline.
    const std::shared_ptr<TaskClock> clock = receiver.clock();
    std::vector<aws::InputLogEvent> batch;
    batch.reserve(config.batch_size);
    std::size_t batch_bytes = 0;
    auto last_flush = clock->now();
    const auto interval = std::chrono::milliseconds(config.flush_interval_ms);
    auto flush = [&]() -> asio::awaitable<void> {
        co_await flush_to_cloudwatch(*client, config.log_group, config.log_stream, batch, *stats,
                                     timing.flush_timeout, clock);
        // The byte count and the interval both restart after every flush, whether or not the send
        // succeeded.
        batch_bytes = 0;
        last_flush = clock->now();
    };

    for (;;) {
        DetectionEvent event;
        auto status = co_await receiver.receive(event, timing.idle_tick);
        // A quiet receiver still sends a partial batch once per idle tick.
        if (status == DetectionReceiver::Status::Timeout) {
            if (!batch.empty()) co_await flush();
            continue;
        }
        if (status == DetectionReceiver::Status::Ended) {
            // Sends whatever remains when the receiver ends, then stops the shipper.
            if (!batch.empty()) co_await flush_to_cloudwatch(*client, config.log_group, config.log_stream, batch,
                                                             *stats, timing.flush_timeout, clock);
            co_return;
        }
        std::string message = event.to_json();
        const std::size_t cost = message.size() + kBatchBytesPerEvent;
        // Sends the batch first if this event would push it past 1 MiB. An event that is too large
        // on its own still goes out as a batch of one.
        if (!batch.empty() && batch_bytes + cost > kMaxBatchBytes) co_await flush();
        batch.push_back({unix_millis_now(), std::move(message)});
        batch_bytes += cost;
        const auto now = clock->now();
        // A clock reading earlier than the last flush counts as no time elapsed.
        const auto elapsed = now < last_flush ? Clock::duration::zero() : now - last_flush;
        // The interval is checked only when an event arrives; idle periods are covered by the
        // Timeout branch.
        if (batch.size() >= config.batch_size || elapsed > interval) co_await flush();
    }
}

asio::awaitable<std::expected<void, Error>> start_cloudwatch_logs(const TelemetryConfig& config,
                                                                  DetectionReceiver receiver,
                                                                  std::shared_ptr<TelemetryStats> stats) {
    // Copied before the first suspension: the caller's config need not outlive the set-up.
    TelemetryConfig settings = config;
    auto aws_config = co_await aws::load_default_config(aws::process_env());
    std::shared_ptr<aws::LogsClient> client = aws::make_logs_client(aws_config);
    // Outcomes ignored: an existing group or stream is the usual case, and without credentials or
    // network every later flush reports the failure.
    (void)co_await client->create_log_group(settings.log_group);
    (void)co_await client->create_log_stream(settings.log_group, settings.log_stream);
    auto ex = receiver.executor();
    // Runs on the receiver's executor. report_escape logs any exception that escapes the shipper
    // instead of dropping it.
    asio::co_spawn(ex, run_cloudwatch_shipper(std::move(receiver), std::move(client), std::move(settings), std::move(stats)),
                   report_escape(kShipperTask));
    // Success here means only that the shipper was started; failed credentials or network show up
    // later as failed flushes.
    co_return std::expected<void, Error>{};
}

}  // namespace lurk
