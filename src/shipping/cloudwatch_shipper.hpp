#pragma once
// The CloudWatch Logs shipper: batches detection events and sends each batch with one
// PutLogEvents call bounded in time.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aws/cloudwatch.hpp"
#include "telemetry/config.hpp"
#include "telemetry/queue.hpp"
#include "telemetry/sink.hpp"
#include "net/clock.hpp"
#include "util/error.hpp"

namespace lurk {

struct ShipperTiming {
    // A batch waiting this long with no new event is sent.
    std::chrono::milliseconds idle_tick{100};
    // A PutLogEvents call, the client's own retries included, is abandoned after this long.
    std::chrono::milliseconds flush_timeout{10000};
};

// Sends the batch and leaves it empty; every outcome is logged and counted here.
boost::asio::awaitable<void> flush_to_cloudwatch(aws::LogsClient& client, const std::string& log_group,
                                                 const std::string& log_stream,
                                                 std::vector<aws::InputLogEvent>& batch, TelemetryStats& stats,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                 std::shared_ptr<TaskClock> clock = steady_task_clock());

// Runs until the queue ends. Must be spawned on receiver.executor(); its timing is read from the
// receiver's clock.
boost::asio::awaitable<void> run_cloudwatch_shipper(DetectionReceiver receiver, std::shared_ptr<aws::LogsClient> client,
                                                    TelemetryConfig config, std::shared_ptr<TelemetryStats> stats,
                                                    ShipperTiming timing = {});

// CloudWatch Logs mode of start_telemetry: creates the log group and stream, starts the shipper.
boost::asio::awaitable<std::expected<void, Error>> start_cloudwatch_logs(const TelemetryConfig& config,
                                                                         DetectionReceiver receiver,
                                                                         std::shared_ptr<TelemetryStats> stats);

}  // namespace lurk
