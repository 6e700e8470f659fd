// The four operations' requests, built and signed by our client, against the bytes and
// signatures botocore produced for the same inputs.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "aws/client.hpp"
#include "aws/cloudwatch.hpp"
#include "aws/time.hpp"

namespace fs = std::filesystem;
using namespace lurk::aws;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path vectors() { return fs::path(LURK_SOURCE_DIR) / "tests/unit/aws/vectors"; }

std::string body_of(const std::string& request_text) {
    // The head is split from the body at the first blank line written with bare newlines; without
    // one the body is empty.
    auto pos = request_text.find("\n\n");
    return pos == std::string::npos ? "" : request_text.substr(pos + 2);
}

// Rebuilds the events from the expected body, so the call is made from the same inputs and its
// serialisation can be compared byte for byte.
std::vector<InputLogEvent> events_from(const std::string& json_body) {
    std::vector<InputLogEvent> out;
    auto v = boost::json::parse(json_body).as_object();
    for (const auto& e : v.at("logEvents").as_array())
        out.push_back({e.at("timestamp").to_number<std::int64_t>(), std::string(e.at("message").as_string())});
    return out;
}

// Covers repeated metric names told apart by a dimension value, and metrics with no dimensions.
const std::vector<MetricDatum> kBusyMinute = {
    {"TelemetryEventsShipped", {}, 12},
    {"TelemetryFlushFailures", {}, 0},
    {"TelemetryQueueDrops", {}, 0},
    {"DetectionCount", {{"Protocol", "postgres"}}, 7},
    {"DetectionCount", {{"Protocol", "dns"}}, 5},
    {"RateLimitDrops", {}, 1},
};
const std::vector<MetricDatum> kQuietMinute = {
    {"TelemetryEventsShipped", {}, 12},
    {"TelemetryFlushFailures", {}, 0},
    {"TelemetryQueueDrops", {}, 0},
};
// A namespace-style name with a space and slash, a dimension with reserved and non-ASCII bytes, a
// fractional value and a unit, to exercise query encoding.
const std::vector<MetricDatum> kOddNames = {
    {"Odd Name/1", {{"Key~*", "a b+c&d=e/f\xc3\xbc"}}, 0.5, "Count/Second"},
};

struct Case {
    std::string folder;
    // build gets the expected body; only the put-log-events cases use it.
    std::function<ServiceCall(const std::string& expected_body)> build;
};

class BotocoreRequest : public ::testing::TestWithParam<Case> {};

TEST_P(BotocoreRequest, SameBytesSameSignature) {
    const fs::path dir = vectors() / GetParam().folder;
    auto ctx = boost::json::parse(slurp(dir / "context.json")).as_object();
    const auto& creds = ctx.at("credentials").as_object();
    // With no token in the context an empty string is passed; the session-token folders supply
    // one.
    std::string token = creds.contains("token") ? std::string(creds.at("token").as_string()) : "";
    const std::string expected_body = body_of(slurp(dir / "request.txt"));

    ServiceCall call = GetParam().build(expected_body);
    // The body is compared first, since the signature covers it and a wrong body would only show
    // as a signature mismatch.
    EXPECT_EQ(call.body, expected_body);

    auto url = parse_url(std::string(ctx.at("endpoint").as_string()));
    ASSERT_TRUE(url);
    SignableRequest req = build_signable(*url, call);
    // The timestamp comes from the context, so the signature is reproducible.
    auto out = sign_request(req, {std::string_view(creds.at("access_key_id").as_string()),
                                  std::string_view(creds.at("secret_access_key").as_string()), token,
                                  std::string_view(ctx.at("region").as_string()),
                                  std::string_view(ctx.at("service").as_string()),
                                  *parse_iso8601(std::string(ctx.at("timestamp").as_string()))});
    EXPECT_EQ(out.canonical_request, slurp(dir / "header-canonical-request.txt"));
    EXPECT_EQ(out.signature, slurp(dir / "header-signature.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, BotocoreRequest,
    ::testing::Values(
        Case{"botocore-logs-create-log-group",
             [](const std::string&) { return create_log_group_call("/lurkmere/detections"); }},
        Case{"botocore-logs-create-log-stream",
             [](const std::string&) { return create_log_stream_call("/lurkmere/detections", "sink"); }},
        Case{"botocore-logs-put-log-events",
             [](const std::string& b) { return put_log_events_call("/lurkmere/detections", "sink", events_from(b)); }},
        Case{"botocore-logs-put-log-events-session-token",
             [](const std::string& b) { return put_log_events_call("/lurkmere/detections", "sink", events_from(b)); }},
        Case{"botocore-monitoring-put-metric-data-query",
             [](const std::string&) { return put_metric_data_call("Lurkmere", kBusyMinute); }},
        Case{"botocore-monitoring-put-metric-data-query-session-token",
             [](const std::string&) { return put_metric_data_call("Lurkmere", kQuietMinute); }},
        Case{"botocore-monitoring-put-metric-data-query-encoding",
             [](const std::string&) { return put_metric_data_call("Lurk mere/Test", kOddNames); }}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so other characters become
        // '_'; the cast avoids undefined behaviour for negative char values in isalnum.
        std::string n = info.param.folder;
        for (auto& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(RequestBodies, JsonStringEscapingTable) {
    struct Case {
        std::string_view message;
        std::string_view encoded;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string_view("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"\xc3\xbc", R"("\u00fc")"},
        {"\xe2\x80\x94", R"("\u2014")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"\xff", R"("\ufffd")"},           // invalid byte
        {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong
        {"/", R"("/")"},
    };
    for (const auto& c : cases) {
        std::string body = create_log_group_body(c.message);
        EXPECT_EQ(body, "{\"logGroupName\": " + std::string(c.encoded) + "}") << c.encoded;
        // Whatever we write must be JSON that reads back.
        EXPECT_NO_THROW((void)boost::json::parse(body));
    }
}

TEST(RequestBodies, PutLogEventsKeepsBatchOrderAndTimestamps) {
    // Timestamps are deliberately out of order; the output keeps input order rather than sorting.
    std::vector<InputLogEvent> events = {{3, "c"}, {1, "a"}, {2, "b"}};
    auto v = boost::json::parse(put_log_events_body("g", "s", events)).as_object();
    EXPECT_EQ(v.at("logGroupName").as_string(), "g");
    EXPECT_EQ(v.at("logStreamName").as_string(), "s");
    // No sequence token is sent with a batch.
    EXPECT_FALSE(v.contains("sequenceToken"));
    const auto& arr = v.at("logEvents").as_array();
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[0].at("message").as_string(), "c");
    EXPECT_EQ(arr[0].at("timestamp").as_int64(), 3);
    EXPECT_EQ(arr[2].at("message").as_string(), "b");
}

TEST(RequestBodies, DoubleFormattingTable) {
    struct Case {
        double v;
        std::string_view text;
    } cases[] = {
        {0, "0.0"}, {7, "7.0"}, {0.5, "0.5"}, {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e+16"}, {18446744073709551615.0, "1.8446744073709552e+19"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text);
}

TEST(RequestBodies, OperationHeaders) {
    // Each JSON target is the service prefix joined to the operation name by a dot.
    EXPECT_EQ(create_log_group_call("g").target, "Logs_20140328.CreateLogGroup");
    EXPECT_EQ(create_log_stream_call("g", "s").target, "Logs_20140328.CreateLogStream");
    EXPECT_EQ(put_log_events_call("g", "s", {}).target, "Logs_20140328.PutLogEvents");
    EXPECT_EQ(put_log_events_call("g", "s", {}).content_type, "application/x-amz-json-1.1");
    auto m = put_metric_data_call("Lurkmere", {});
    // The metrics call carries no target header; its parameters travel in the form-encoded body.
    EXPECT_FALSE(m.target);
    EXPECT_EQ(m.content_type, "application/x-www-form-urlencoded; charset=utf-8");
}

TEST(ErrorParsing, CodesFromEachProtocol) {
    // The code is the part of __type after '#'.
    HttpResponse r1{400, {}, R"({"__type":"com.amazonaws.logs#ResourceNotFoundException","message":"no group"})"};
    auto e1 = parse_json_error(r1);
    EXPECT_EQ(e1.code, "ResourceNotFoundException");
    EXPECT_EQ(e1.message, "no group");
    EXPECT_EQ(e1.status, 400u);
    EXPECT_FALSE(is_retryable(e1));

    // With no __type in the body, the code is taken from this header up to the first ':'.
    HttpResponse r2{400, {{"x-amzn-ErrorType", "ThrottlingException:http://internal/"}}, "{}"};
    auto e2 = parse_json_error(r2);
    EXPECT_EQ(e2.code, "ThrottlingException");
    EXPECT_TRUE(is_retryable(e2));

    // Query-protocol errors come as XML; the Code element is the code, and the entity in Message
    // is decoded.
    HttpResponse r3{403, {},
                    "<ErrorResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><Error><Type>Sender</Type>"
                    "<Code>InvalidClientTokenId</Code><Message>bad &amp; wrong</Message></Error>"
                    "<RequestId>x</RequestId></ErrorResponse>"};
    auto e3 = parse_query_error(r3);
    EXPECT_EQ(e3.code, "InvalidClientTokenId");
    EXPECT_EQ(e3.message, "bad & wrong");
    EXPECT_FALSE(is_retryable(e3));

    // A body that does not parse falls back to "HTTP <status>". A 503, dispatch and time-out
    // errors are retryable; credential and config errors are not.
    HttpResponse r4{503, {}, "not json"};
    auto e4 = parse_json_error(r4);
    EXPECT_EQ(e4.code, "HTTP 503");
    EXPECT_TRUE(is_retryable(e4));
    EXPECT_TRUE(is_retryable(AwsError{AwsError::Kind::Dispatch, {}, "refused"}));
    EXPECT_TRUE(is_retryable(AwsError{AwsError::Kind::Timeout, {}, "timed out"}));
    EXPECT_FALSE(is_retryable(AwsError{AwsError::Kind::Credentials, {}, "none"}));
    EXPECT_FALSE(is_retryable(AwsError{AwsError::Kind::Config, {}, "no region"}));
}

TEST(Urls, HostHeaderAndPortTable) {
    struct Case {
        std::string_view url;
        bool ok;
        std::string_view host_header, port, path;
        bool https;
    } cases[] = {
        {"https://logs.us-east-1.amazonaws.com/", true, "logs.us-east-1.amazonaws.com", "443", "/", true},
        {"https://logs.us-east-1.amazonaws.com", true, "logs.us-east-1.amazonaws.com", "443", "/", true},
        {"http://127.0.0.1:4566", true, "127.0.0.1:4566", "4566", "/", false},
        {"http://LOCALHOST:80/", true, "localhost", "80", "/", false},
        {"https://host:443/base", true, "host", "443", "/base", true},
        {"http://[::1]:8080/", true, "[::1]:8080", "8080", "/", false},
        {"ftp://host/", false, "", "", "", false},
        {"not a url", false, "", "", "", false},
        {"", false, "", "", "", false},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.url);
        // ASSERT stops the test at the first wrong parse outcome; fields are then checked only for
        // URLs that parsed.
        ASSERT_EQ(u.has_value(), c.ok) << c.url;
        if (!u) continue;
        EXPECT_EQ(u->host_header, c.host_header) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
        EXPECT_EQ(u->https, c.https) << c.url;
    }
}

}  // namespace
