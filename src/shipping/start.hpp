#pragma once
// Start-up of detection shipping.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "telemetry/config.hpp"
#include "telemetry/sink.hpp"
#include "util/error.hpp"

namespace lurk {

// Creates the queue and the stats, starts the one shipper (CloudWatch Logs, or ingest when
// ingest_url is present) and returns the sink. Fails only when the ingest client cannot be built.
boost::asio::awaitable<std::expected<TelemetrySink, Error>> start_telemetry(TelemetryConfig config);

}  // namespace lurk
