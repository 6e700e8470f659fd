/*
 * Builds the request bodies for the CloudWatch logs service (JSON protocol) and the metrics
 * service (form-encoded query protocol) and sends them through AwsClient. The body builders
 * produce the wire text, the call builders add the content type and, for logs, the X-Amz-Target
 * operation, and the two private clients hand each call to AwsClient::call and keep only success
 * or the AwsError. The clients are reached only through make_logs_client and make_metrics_client,
 * and each builds its own credential chain from the config.
 */
#include "aws/cloudwatch.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "codec/percent.hpp"

namespace lurk::aws {
namespace asio = boost::asio;

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid one yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // Lead byte 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; a continuation byte or
    // anything from 0xF8 up gives 0 and is invalid.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the lead byte's payload bits: mask 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
    char32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        // Only the lead byte is consumed, so the bytes after it are decoded again on their own.
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below the 2-byte minimum 0x80), values past
    // U+10FFFF and surrogates.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void append_u16(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
}

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
            append_u16(out, static_cast<unsigned>(cp));
        } else if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            append_u16(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            append_u16(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char>(cp));
        }
    }
    out.push_back('"');
}

// Form encoding: spaces become '+', other characters are left to the percent encoder.
void append_form(std::string& out, std::string_view s) {
    codec::append_percent_encoded(out, s, {.space_as_plus = true});
}

// Pairs are joined with '&', the first one without a leading separator.
void add_field(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) out.push_back('&');
    append_form(out, key);
    out.push_back('=');
    append_form(out, value);
}

constexpr std::string_view kJsonType = "application/x-amz-json-1.1";

// Each operation keeps only success or the AwsError; the response body is discarded.
class AwsLogsClient final : public LogsClient {
public:
    explicit AwsLogsClient(const AwsConfig& config)
        : client_(config, kLogsService, Protocol::Json,
                  std::make_shared<CredentialsProvider>(ChainContext{config.env, config.shared, config.region})) {}

    asio::awaitable<std::expected<void, AwsError>> create_log_group(std::string group) override {
        co_return check(co_await client_.call(create_log_group_call(group)));
    }
    asio::awaitable<std::expected<void, AwsError>> create_log_stream(std::string group, std::string stream) override {
        co_return check(co_await client_.call(create_log_stream_call(group, stream)));
    }
    asio::awaitable<std::expected<void, AwsError>> put_log_events(std::string group, std::string stream,
                                                                  std::vector<InputLogEvent> events) override {
        co_return check(co_await client_.call(put_log_events_call(group, stream, events)));
    }

private:
    static std::expected<void, AwsError> check(const std::expected<HttpResponse, AwsError>& r) {
        if (!r) return std::unexpected(r.error());
        return {};
    }
    AwsClient client_;
};

class AwsMetricsClient final : public MetricsClient {
public:
    explicit AwsMetricsClient(const AwsConfig& config)
        : client_(config, kMonitoringService, Protocol::Query,
                  std::make_shared<CredentialsProvider>(ChainContext{config.env, config.shared, config.region})) {}

    asio::awaitable<std::expected<void, AwsError>> put_metric_data(std::string ns,
                                                                   std::vector<MetricDatum> data) override {
        auto r = co_await client_.call(put_metric_data_call(ns, data));
        if (!r) co_return std::unexpected(r.error());
        co_return std::expected<void, AwsError>{};
    }

private:
    AwsClient client_;
};

}  // namespace

// Whole numbers below 1e16 in magnitude print in fixed form with ".0", e.g. 3 gives "3.0"; larger
// whole numbers use scientific form, e.g. 1e20 gives "1e+20"; fractions and non-finite values use
// the shortest round-trip form, e.g. 0.5 gives "0.5".
std::string format_double(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f.0", v);
        return buf;
    }
    char buf[64];
    auto [end, ec] = std::isfinite(v) && v == std::floor(v)
                         ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                         : std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return std::string(buf, end);
}

std::string create_log_group_body(std::string_view group) {
    std::string out = "{\"logGroupName\": ";
    append_json_string(out, group);
    out += "}";
    return out;
}

std::string create_log_stream_body(std::string_view group, std::string_view stream) {
    std::string out = "{\"logGroupName\": ";
    append_json_string(out, group);
    out += ", \"logStreamName\": ";
    append_json_string(out, stream);
    out += "}";
    return out;
}

// Events are written in the order given, each timestamp as a decimal integer.
std::string put_log_events_body(std::string_view group, std::string_view stream,
                                const std::vector<InputLogEvent>& events) {
    std::string out = "{\"logGroupName\": ";
    append_json_string(out, group);
    out += ", \"logStreamName\": ";
    append_json_string(out, stream);
    out += ", \"logEvents\": [";
    bool first = true;
    for (const auto& e : events) {
        if (!first) out += ", ";
        first = false;
        out += "{\"timestamp\": " + std::to_string(e.timestamp) + ", \"message\": ";
        append_json_string(out, e.message);
        out += "}";
    }
    out += "]}";
    return out;
}

// Members and dimensions are numbered from 1, e.g. MetricData.member.1.MetricName,
// MetricData.member.1.Dimensions.member.1.Name and .Value, then member.1.Value and member.1.Unit;
// keys and values alike pass through the form encoding.
std::string put_metric_data_body(std::string_view ns, const std::vector<MetricDatum>& data) {
    std::string out;
    add_field(out, "Action", "PutMetricData");
    add_field(out, "Version", "2010-08-01");
    add_field(out, "Namespace", ns);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::string p = "MetricData.member." + std::to_string(i + 1) + ".";
        add_field(out, p + "MetricName", data[i].metric_name);
        for (std::size_t d = 0; d < data[i].dimensions.size(); ++d) {
            const std::string dp = p + "Dimensions.member." + std::to_string(d + 1) + ".";
            add_field(out, dp + "Name", data[i].dimensions[d].name);
            add_field(out, dp + "Value", data[i].dimensions[d].value);
        }
        add_field(out, p + "Value", format_double(data[i].value));
        add_field(out, p + "Unit", data[i].unit);
    }
    return out;
}

ServiceCall create_log_group_call(std::string_view group) {
    return {std::string(kJsonType), "Logs_20140328.CreateLogGroup", create_log_group_body(group)};
}
ServiceCall create_log_stream_call(std::string_view group, std::string_view stream) {
    return {std::string(kJsonType), "Logs_20140328.CreateLogStream", create_log_stream_body(group, stream)};
}
ServiceCall put_log_events_call(std::string_view group, std::string_view stream,
                                const std::vector<InputLogEvent>& events) {
    return {std::string(kJsonType), "Logs_20140328.PutLogEvents", put_log_events_body(group, stream, events)};
}
// The metrics call sends no X-Amz-Target; the body's Action field names the operation instead.
ServiceCall put_metric_data_call(std::string_view ns, const std::vector<MetricDatum>& data) {
    return {"application/x-www-form-urlencoded; charset=utf-8", std::nullopt, put_metric_data_body(ns, data)};
}

// Each client made here owns a separate credential provider built from this config.
std::shared_ptr<LogsClient> make_logs_client(const AwsConfig& config) {
    return std::make_shared<AwsLogsClient>(config);
}
std::shared_ptr<MetricsClient> make_metrics_client(const AwsConfig& config) {
    return std::make_shared<AwsMetricsClient>(config);
}

}  // namespace lurk::aws
