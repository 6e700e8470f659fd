#include "telemetry_cloudwatch.hpp"

namespace lurk {

// CloudWatch Logs shipping is not available in this build; start-up reports it instead of
// accepting detections that would never leave the node.
boost::asio::awaitable<std::expected<void, Error>> start_cloudwatch_logs(const TelemetryConfig&, DetectionReceiver,
                                                                         std::shared_ptr<TelemetryStats>) {
    co_return std::unexpected(Error{"Unsupported(\"CloudWatch Logs shipping is not available in this build; "
                                    "use --ingest-url\")"});
}

}  // namespace lurk
