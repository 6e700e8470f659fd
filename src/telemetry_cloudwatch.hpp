#pragma once
// CloudWatch Logs mode of start_telemetry: creates the log group and stream, starts the shipper.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "telemetry.hpp"

namespace lurk {

boost::asio::awaitable<std::expected<void, Error>> start_cloudwatch_logs(const TelemetryConfig& config,
                                                                         DetectionReceiver receiver,
                                                                         std::shared_ptr<TelemetryStats> stats);

}  // namespace lurk
