/*
 * Sends signed POST calls to one AWS service and retries failed ones under a shared token budget.
 * The constructor resolves the endpoint once from the config, or stores why it could not. call()
 * refuses to run without both a region and an endpoint, then loops over attempt(), which fetches
 * credentials, builds and signs the request, sends it, and turns transport failures and non-2xx
 * answers into AwsError through parse_json_error or parse_query_error, chosen by the protocol.
 * is_retryable, the token bucket and a jittered sleep decide whether and when the next attempt
 * runs.
 */
#include "aws/client.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "aws/xml.hpp"
#include "codec/decimal.hpp"

namespace lurk::aws {
namespace asio = boost::asio;

namespace {

// Token bucket for retries: a retry after a timeout takes 10 tokens, after any other failure 5,
// and the bucket never holds more than 500.
constexpr int kRetryCost = 5;
constexpr int kTimeoutRetryCost = 10;
constexpr int kRetryBucket = 500;

// Escapes only quote and backslash with a backslash and a newline as \n; other bytes pass
// unchanged, e.g. say "hi" becomes "say \"hi\"" with the outer quotes added.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// "com.amazon...#Code", "Code:http://..." -> "Code".
std::string bare_code(std::string_view s) {
    // The colon cut comes before the hash cut, so "a#B:c" becomes "a#B" and then "B"; a string
    // with neither is returned whole.
    if (auto colon = s.find(':'); colon != std::string_view::npos) s = s.substr(0, colon);
    if (auto hash = s.rfind('#'); hash != std::string_view::npos) s = s.substr(hash + 1);
    return std::string(s);
}

}  // namespace

// Indexes kKinds by the enum's position, so the array must follow the order of AwsError::Kind;
// only Service errors show code and status, e.g. ServiceError { code: "Throttling", status: 400,
// message: "..." }.
std::string AwsError::debug() const {
    static constexpr const char* kKinds[] = {"ConfigError", "CredentialsError", "DispatchFailure",
                                             "TimeoutError", "ServiceError", "ResponseError"};
    std::string out = kKinds[static_cast<int>(kind)];
    out += " { ";
    if (kind == Kind::Service) {
        out += "code: " + quoted(code) + ", status: " + std::to_string(status) + ", ";
    }
    out += "message: " + quoted(message) + " }";
    return out;
}

// The x-amzn-ErrorType header wins; the body's "code" and then "__type" are tried only while the
// code is still empty. A body that is not a JSON object leaves the message empty, and with no code
// found at all it becomes "HTTP <status>", e.g. "HTTP 400".
AwsError parse_json_error(const HttpResponse& r) {
    AwsError e{AwsError::Kind::Service, {}, {}, r.status};
    if (auto h = r.header("x-amzn-ErrorType")) e.code = bare_code(*h);
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (!ec && v.is_object()) {
        const auto& o = v.as_object();
        for (auto key : {"code", "__type"}) {
            if (!e.code.empty()) break;
            if (auto it = o.find(key); it != o.end() && it->value().is_string())
                e.code = bare_code(it->value().as_string());
        }
        for (auto key : {"message", "Message", "errorMessage"}) {
            if (auto it = o.find(key); it != o.end() && it->value().is_string()) {
                e.message = it->value().as_string();
                break;
            }
        }
    }
    if (e.code.empty()) e.code = "HTTP " + std::to_string(r.status);
    return e;
}

// Same result shape as the JSON reader, but code and message come from the XML body's Code and
// Message elements, with the same "HTTP <status>" fallback.
AwsError parse_query_error(const HttpResponse& r) {
    AwsError e{AwsError::Kind::Service, {}, {}, r.status};
    e.code = xml_text(r.body, "Code").value_or("");
    e.message = xml_text(r.body, "Message").value_or("");
    if (e.code.empty()) e.code = "HTTP " + std::to_string(r.status);
    return e;
}

// Transport failures and timeouts are always retried; service errors are retried on status 500,
// 502, 503 or 504 or when the code matches the list exactly; config, credential and response
// errors never are.
bool is_retryable(const AwsError& e) {
    switch (e.kind) {
        case AwsError::Kind::Dispatch:
        case AwsError::Kind::Timeout:
            return true;
        case AwsError::Kind::Service:
            break;
        default:
            return false;
    }
    if (e.status == 500 || e.status == 502 || e.status == 503 || e.status == 504) return true;
    static constexpr std::array<std::string_view, 20> kCodes = {
        "RequestTimeout", "RequestTimeoutException", "PriorRequestNotComplete", "Throttling",
        "ThrottlingException", "ThrottledException", "RequestThrottledException", "TooManyRequestsException",
        "ProvisionedThroughputExceededException", "TransactionInProgressException", "RequestLimitExceeded",
        "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled", "SlowDown",
        "EC2ThrottledException", "ServiceUnavailableException", "ServiceUnavailable", "InternalFailure",
        "InternalServiceError"};
    return std::find(kCodes.begin(), kCodes.end(), e.code) != kCodes.end();
}

// Instance metadata is asked only when no configured region was found and metadata settings exist;
// trailing newlines, carriage returns and spaces are trimmed, and an empty or failed answer leaves
// the region unset.
asio::awaitable<AwsConfig> load_default_config(Env env) {
    AwsConfig c;
    c.env = env;
    c.shared = load_shared_config(env);
    c.region = configured_region(env, c.shared);
    if (!c.region) {
        if (auto imds = imds_settings(env, c.shared)) {
            auto r = co_await imds_get(*imds, "/latest/meta-data/placement/region");
            if (r) {
                std::string_view v = *r;
                while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
                if (!v.empty()) c.region = std::string(v);
            }
        }
    }
    // The environment value shadows the profile's even when it does not parse; a value that is not
    // decimal or is below 1 keeps the default.
    auto attempts = env_value(env, "AWS_MAX_ATTEMPTS");
    if (!attempts) attempts = c.shared.get("max_attempts");
    if (attempts) {
        if (const auto n = codec::parse_decimal<unsigned>(*attempts, 10); n && *n >= 1) c.max_attempts = static_cast<int>(*n);
    }
    co_return c;
}

// Headers go in the order Host, X-Amz-Target when the call has one, Content-Type; signing then
// works on this request.
SignableRequest build_signable(const Url& url, const ServiceCall& call) {
    SignableRequest r;
    r.method = "POST";
    r.path = url.path;
    r.query = url.query;
    r.headers.emplace_back("Host", url.host_header);
    if (call.target) r.headers.emplace_back("X-Amz-Target", *call.target);
    r.headers.emplace_back("Content-Type", call.content_type);
    r.body = call.body;
    return r;
}

// endpoint_ starts as the no-region error and is replaced by the parsed URL, by a parse failure
// naming the endpoint, or, when a region was set but no endpoint resolved, by an invalid-region
// message.
AwsClient::AwsClient(const AwsConfig& config, ServiceInfo service, Protocol protocol,
                     std::shared_ptr<CredentialsProvider> credentials)
    : service_(service),
      protocol_(protocol),
      region_(config.region),
      endpoint_(std::unexpected(std::string("no region configured (AWS_REGION, AWS_DEFAULT_REGION, profile "
                                            "region, instance metadata)"))),
      credentials_(std::move(credentials)),
      max_attempts_(config.max_attempts) {
    if (auto e = resolve_endpoint(service, config.region, config.env, config.shared)) {
        endpoint_ = parse_url(*e);
        if (!endpoint_) endpoint_ = std::unexpected("endpoint " + *e + ": " + endpoint_.error());
    } else if (config.region) {
        endpoint_ = std::unexpected("region " + *config.region + " is not a valid region name");
    }
}

// Requires region_ and endpoint_ to hold values, which call() checks first; credentials are
// fetched again on every attempt and the signing time is floored to whole seconds.
asio::awaitable<std::expected<HttpResponse, AwsError>> AwsClient::attempt(const ServiceCall& call) {
    auto creds = co_await credentials_->get();
    if (!creds) co_return std::unexpected(AwsError{AwsError::Kind::Credentials, {}, creds.error()});
    SignableRequest req = build_signable(*endpoint_, call);
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    sign_request(req, {creds->access_key_id, creds->secret_access_key, creds->session_token, *region_,
                       service_.endpoint_prefix, now});
    HttpRequest http{"POST", *endpoint_, std::move(req.headers), std::move(req.body)};
    auto res = co_await http_send(std::move(http), timeouts);
    if (!res) {
        const auto& he = res.error();
        if (he.kind == HttpError::Kind::Timeout) co_return std::unexpected(AwsError{AwsError::Kind::Timeout, {}, he.debug()});
        co_return std::unexpected(AwsError{AwsError::Kind::Dispatch, {}, he.debug()});
    }
    if (res->status >= 200 && res->status < 300) co_return std::move(*res);
    co_return std::unexpected(protocol_ == Protocol::Json ? parse_json_error(*res) : parse_query_error(*res));
}

asio::awaitable<std::expected<HttpResponse, AwsError>> AwsClient::call(ServiceCall call) {
    // Reports the endpoint's stored reason when there is one, else the missing region.
    if (!region_ || !endpoint_) {
        co_return std::unexpected(AwsError{AwsError::Kind::Config, {},
                                           endpoint_ ? std::string("no region configured") : endpoint_.error()});
    }
    // Cost taken for the latest retry: a success refunds it, or 1 token when no retry was needed,
    // capped at 500; e.g. a timeout leaves 490 and the next attempt's success restores 500.
    int retry_cost = 0;
    for (int attempt_no = 1;; ++attempt_no) {
        auto result = co_await attempt(call);
        if (result) {
            retry_tokens_ = std::min(kRetryBucket, retry_tokens_ + (retry_cost ? retry_cost : 1));
            co_return result;
        }
        // Gives up with the last failure once max_attempts_ is reached or the failure is not
        // retryable.
        if (attempt_no >= max_attempts_ || !is_retryable(result.error())) co_return result;
        // An abandoned call stops here instead of sleeping towards another attempt.
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) co_return result;
        int cost = result.error().kind == AwsError::Kind::Timeout ? kTimeoutRetryCost : kRetryCost;
        // An empty enough bucket ends the call with the last failure, so widespread failures stop
        // retrying.
        if (retry_tokens_ < cost) co_return result;
        retry_tokens_ -= cost;
        retry_cost = cost;
        // Full jitter: a random delay below min(20 s, 1 s * 2^(attempt-1)).
        double cap = std::min(20.0, static_cast<double>(1u << (attempt_no - 1)));
        double delay = std::uniform_real_distribution<double>(0.0, cap)(rng_);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(delay)));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A failed or cancelled wait returns the last failure instead of trying again.
        if (ec) co_return result;
    }
}

}  // namespace lurk::aws
