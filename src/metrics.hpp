#pragma once
// Detection counters and the CloudWatch metrics publisher.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "telemetry.hpp"
#include "util/error.hpp"

namespace lurk {

struct DetectionCounters {
    std::atomic<std::uint64_t> tcp{0};
    std::atomic<std::uint64_t> dns{0};
    std::atomic<std::uint64_t> http{0};
    std::atomic<std::uint64_t> rate_drops{0};
    std::atomic<std::uint64_t> dedup_drops{0};
};

inline void count_one(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The "cloudwatch" metrics backend: loads the cloud configuration, builds the CloudWatch client and
// spawns run_metrics_publisher with a 60-second interval.
boost::asio::awaitable<std::expected<void, Error>> start_cloudwatch_metrics(std::shared_ptr<DetectionCounters> counters,
                                                                            std::shared_ptr<TelemetryStats> stats);

}  // namespace lurk
