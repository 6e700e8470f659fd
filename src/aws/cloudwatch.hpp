#pragma once
// The four calls the sink makes: CloudWatch Logs CreateLogGroup, CreateLogStream, PutLogEvents
// (awsJson1_1) and CloudWatch PutMetricData (AWS Query, which every model version accepts).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aws/client.hpp"

namespace lurk::aws {

struct InputLogEvent {
    std::int64_t timestamp = 0;  // milliseconds since the epoch
    std::string message;
};

struct Dimension {
    std::string name;
    std::string value;
};

struct MetricDatum {
    std::string metric_name;
    std::vector<Dimension> dimensions;
    double value = 0;
    std::string unit = "Count";
};

class LogsClient {
public:
    virtual ~LogsClient() = default;
    virtual boost::asio::awaitable<std::expected<void, AwsError>> create_log_group(std::string group) = 0;
    virtual boost::asio::awaitable<std::expected<void, AwsError>> create_log_stream(std::string group,
                                                                                     std::string stream) = 0;
    virtual boost::asio::awaitable<std::expected<void, AwsError>> put_log_events(std::string group, std::string stream,
                                                                                  std::vector<InputLogEvent> events) = 0;
};

class MetricsClient {
public:
    virtual ~MetricsClient() = default;
    virtual boost::asio::awaitable<std::expected<void, AwsError>> put_metric_data(std::string ns,
                                                                                   std::vector<MetricDatum> data) = 0;
};

// Request bodies: JSON written as botocore writes it (", " and ": " separators, non-ASCII as
// \uXXXX), form fields encoded as its Query serialiser does (space as '+').
std::string create_log_group_body(std::string_view group);
std::string create_log_stream_body(std::string_view group, std::string_view stream);
std::string put_log_events_body(std::string_view group, std::string_view stream,
                                const std::vector<InputLogEvent>& events);
std::string put_metric_data_body(std::string_view ns, const std::vector<MetricDatum>& data);
// Python's repr of a float: "7.0", "0.5", "1e+16".
std::string format_double(double v);

ServiceCall create_log_group_call(std::string_view group);
ServiceCall create_log_stream_call(std::string_view group, std::string_view stream);
ServiceCall put_log_events_call(std::string_view group, std::string_view stream,
                                const std::vector<InputLogEvent>& events);
ServiceCall put_metric_data_call(std::string_view ns, const std::vector<MetricDatum>& data);

// Real clients over the default configuration; each has its own credential cache.
std::shared_ptr<LogsClient> make_logs_client(const AwsConfig& config);
std::shared_ptr<MetricsClient> make_metrics_client(const AwsConfig& config);

}  // namespace lurk::aws
