#pragma once
// A signed call to one service: credentials from the chain, SigV4, the standard retry policy.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "aws/config.hpp"
#include "aws/credentials.hpp"
#include "aws/http.hpp"

namespace lurk::aws {

struct AwsError {
    enum class Kind { Config, Credentials, Dispatch, Timeout, Service, Response };
    Kind kind;
    std::string code;     // the service's error code (Service), else empty
    std::string message;  // never holds a secret
    unsigned status = 0;  // HTTP status (Service)
    std::string debug() const;
};

enum class Protocol { Json, Query };

// Reads the error code and message of a failed answer.
AwsError parse_json_error(const HttpResponse& r);
AwsError parse_query_error(const HttpResponse& r);
// Whether the standard retry policy retries this failure.
bool is_retryable(const AwsError& e);

// Everything a client needs, resolved once: settings, region, credential chain.
struct AwsConfig {
    Env env;
    SharedConfig shared;
    std::optional<std::string> region;
    int max_attempts = 3;
};

// Loads the shared files and resolves the region (AWS_REGION, AWS_DEFAULT_REGION, the profile,
// instance metadata). Never fails: a missing region makes every later call fail.
boost::asio::awaitable<AwsConfig> load_default_config(Env env);

struct ServiceCall {
    std::string content_type;
    std::optional<std::string> target;  // X-Amz-Target
    std::string body;
};

// The request a call puts on the wire before signing (Host, X-Amz-Target, Content-Type).
SignableRequest build_signable(const Url& url, const ServiceCall& call);

class AwsClient {
public:
    AwsClient(const AwsConfig& config, ServiceInfo service, Protocol protocol,
              std::shared_ptr<CredentialsProvider> credentials);

    // Success is a 2xx answer; everything else comes back as an error.
    boost::asio::awaitable<std::expected<HttpResponse, AwsError>> call(ServiceCall call);

    HttpTimeouts timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(30000)};

private:
    boost::asio::awaitable<std::expected<HttpResponse, AwsError>> attempt(const ServiceCall& call);

    ServiceInfo service_;
    Protocol protocol_;
    std::optional<std::string> region_;
    std::expected<Url, std::string> endpoint_;
    std::shared_ptr<CredentialsProvider> credentials_;
    int max_attempts_;
    int retry_tokens_ = 500;
    std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace lurk::aws
