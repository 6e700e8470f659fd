/*
 * Drains the detection counters and telemetry stats once per interval and publishes them as
 * CloudWatch metric data in the "Lurkmere" namespace. take_counts reads and zeroes every atomic in
 * one exchange, so each increment lands in exactly one tick. build_metric_data turns the counts
 * into data, and run_metrics_publisher loops on a fixed time grid. start_cloudwatch_metrics builds
 * the client and spawns the loop on a strand.
 */
#include "shipping/metrics_publisher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "aws/client.hpp"
#include "log/log.hpp"
#include "net/task.hpp"

namespace asio = boost::asio;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::metrics"};
// Names the publisher task for report_escape when the coroutine ends with an exception.
static constinit TaskKind kPublisherTask{kLog, "metrics_publisher"};

MetricCounts take_counts(DetectionCounters& counters, TelemetryStats& stats) {
    constexpr auto relaxed = std::memory_order_relaxed;
    MetricCounts c;
    // exchange(0) reads and resets in one step, so an increment made between a read and a reset
    // cannot be lost; relaxed order is enough because each counter stands alone.
    c.tcp = counters.tcp.exchange(0, relaxed);
    c.dns = counters.dns.exchange(0, relaxed);
    c.http = counters.http.exchange(0, relaxed);
    c.rate_drops = counters.rate_drops.exchange(0, relaxed);
    c.dedup_drops = counters.dedup_drops.exchange(0, relaxed);
    c.events_shipped = stats.events_shipped.exchange(0, relaxed);
    c.flush_failures = stats.flush_failures.exchange(0, relaxed);
    c.queue_drops = stats.queue_drops.exchange(0, relaxed);
    return c;
}

std::vector<aws::MetricDatum> build_metric_data(const MetricCounts& c) {
    std::vector<aws::MetricDatum> data;
    // Eight is the most add can append: three telemetry data plus three detection data plus two
    // drop data.
    data.reserve(8);
    auto add = [&](const char* name, std::uint64_t v, const char* protocol) {
        aws::MetricDatum d;
        d.metric_name = name;
        if (protocol) d.dimensions.push_back({"Protocol", protocol});
        d.value = static_cast<double>(v);
        data.push_back(std::move(d));
    };
    // These three are sent even when zero, so each tick publishes a value for them.
    add("TelemetryEventsShipped", c.events_shipped, nullptr);
    add("TelemetryFlushFailures", c.flush_failures, nullptr);
    add("TelemetryQueueDrops", c.queue_drops, nullptr);
    // Every TCP emulator's detections are reported under one dimension value.
    if (c.tcp) add("DetectionCount", c.tcp, "postgres");
    if (c.dns) add("DetectionCount", c.dns, "dns");
    if (c.http) add("DetectionCount", c.http, "http");
    if (c.rate_drops) add("RateLimitDrops", c.rate_drops, nullptr);
    if (c.dedup_drops) add("DedupDrops", c.dedup_drops, nullptr);
    return data;
}

asio::awaitable<void> run_metrics_publisher(std::shared_ptr<aws::MetricsClient> client,
                                            std::shared_ptr<DetectionCounters> counters,
                                            std::shared_ptr<TelemetryStats> stats,
                                            std::chrono::steady_clock::duration interval,
                                            std::shared_ptr<TaskClock> clock) {
    // Ticks stay on the start + k * interval grid; a late one is delivered at once.
    auto due = clock->now();
    for (;;) {
        co_await clock->wait_until(due);
        due += interval;

        // Counts are taken after the wait, so each publish carries what accrued since the previous
        // take.
        const MetricCounts c = take_counts(*counters, *stats);
        auto result = co_await client->put_metric_data("Lurkmere", build_metric_data(c));
        if (result) {
            LURK_DEBUG(kLog, "Published metrics to CloudWatch", log::u64("tcp", c.tcp), log::u64("dns", c.dns),
                       log::u64("http", c.http), log::u64("rate_drops", c.rate_drops),
                       log::u64("dedup_drops", c.dedup_drops));
        } else {
            // A failed publish is only logged; the counts already taken for that tick are not
            // added back.
            const std::string e = result.error().debug();
            LURK_ERROR(kLog, "Failed to publish metrics to CloudWatch", log::debug("e", e));
        }
    }
}

asio::awaitable<std::expected<void, Error>> start_cloudwatch_metrics(std::shared_ptr<DetectionCounters> counters,
                                                                     std::shared_ptr<TelemetryStats> stats) {
    auto aws_config = co_await aws::load_default_config(aws::process_env());
    auto client = aws::make_metrics_client(aws_config);
    auto ex = co_await asio::this_coro::executor;
    // A strand of the caller's executor runs the publisher.
    asio::co_spawn(asio::make_strand(ex),
                   run_metrics_publisher(std::move(client), std::move(counters), std::move(stats),
                                         std::chrono::seconds(60)),
                   report_escape(kPublisherTask));
    co_return std::expected<void, Error>{};
}

}  // namespace lurk
