#pragma once
// The CloudWatch metrics publisher: one PutMetricData per tick with the counts since the last one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aws/cloudwatch.hpp"
#include "net/clock.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/stats.hpp"
#include "util/error.hpp"

namespace lurk {

struct MetricCounts {
    std::uint64_t tcp = 0, dns = 0, http = 0, rate_drops = 0, dedup_drops = 0;
    std::uint64_t events_shipped = 0, flush_failures = 0, queue_drops = 0;
};

// Exchanges every counter with zero, in the fixed order.
MetricCounts take_counts(DetectionCounters& counters, TelemetryStats& stats);
// Three telemetry data always, then the non-zero detection and drop data.
std::vector<aws::MetricDatum> build_metric_data(const MetricCounts& c);

// Never returns. The first tick is due at once; overdue ticks are delivered back to back. Ticks
// are read from and waited for on `clock`.
boost::asio::awaitable<void> run_metrics_publisher(std::shared_ptr<aws::MetricsClient> client,
                                                   std::shared_ptr<DetectionCounters> counters,
                                                   std::shared_ptr<TelemetryStats> stats,
                                                   std::chrono::steady_clock::duration interval,
                                                   std::shared_ptr<TaskClock> clock = steady_task_clock());

// The "cloudwatch" metrics backend: loads the cloud configuration, builds the CloudWatch client and
// spawns run_metrics_publisher with a 60-second interval.
boost::asio::awaitable<std::expected<void, Error>> start_cloudwatch_metrics(std::shared_ptr<DetectionCounters> counters,
                                                                            std::shared_ptr<TelemetryStats> stats);

}  // namespace lurk
