#pragma once
// Credentials and the standard provider chain: environment, shared files, web identity (STS),
// container endpoint, instance metadata (IMDSv2, falling back to v1). Nothing here is ever logged
// beyond the access key id and the source's name.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "aws/config.hpp"
#include "aws/http.hpp"

namespace lurk::aws {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty: none
    std::optional<std::chrono::sys_seconds> expiration;
    std::string source;  // "environment", "profile", "web-identity", "container", "instance-metadata"
};

// Provider outcome: nothing (not configured: try the next), credentials, or a failure that ends
// the chain (configured but unusable).
template <class T>
using Provided = std::optional<std::expected<T, std::string>>;

Provided<Credentials> environment_credentials(const Env& env);
Provided<Credentials> profile_credentials(const SharedConfig& shared);

struct WebIdentitySettings {
    std::string token_file;
    std::string role_arn;
    std::string session_name;
};
// From AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN/AWS_ROLE_SESSION_NAME, else the profile's keys.
Provided<WebIdentitySettings> web_identity_settings(const Env& env, const SharedConfig& shared,
                                                    std::chrono::sys_seconds now);
std::string web_identity_request_body(const WebIdentitySettings& s, std::string_view token);
// The AssumeRoleWithWebIdentity XML answer (success or Query error envelope).
std::expected<Credentials, std::string> parse_sts_response(unsigned status, std::string_view body);

struct ContainerSettings {
    std::string url;
    std::optional<std::string> authorization;  // header value
};
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (wins) or _FULL_URI (https, or an allowed host), with
// AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (read now) or AWS_CONTAINER_AUTHORIZATION_TOKEN.
Provided<ContainerSettings> container_settings(const Env& env);
// The JSON of the container endpoint and of IMDS ({"AccessKeyId", "SecretAccessKey", "Token", "Expiration"}).
std::expected<Credentials, std::string> parse_credentials_json(std::string_view body, std::string source);

struct ImdsSettings {
    std::string endpoint;  // base URL without trailing slash
    std::chrono::milliseconds timeout{1000};
    int attempts = 1;
    bool v1_fallback = true;
};
// Nothing when AWS_EC2_METADATA_DISABLED=true.
std::optional<ImdsSettings> imds_settings(const Env& env, const SharedConfig& shared);

// Settings the chain's network sources need.
struct ChainContext {
    Env env;
    SharedConfig shared;
    std::optional<std::string> region;  // for the STS endpoint
};

// GET the IMDS path (token-protected when possible); used for credentials and for the region.
boost::asio::awaitable<std::expected<std::string, std::string>> imds_get(const ImdsSettings& s, std::string path);

// Runs the chain; every network source bounds its own requests.
boost::asio::awaitable<std::expected<Credentials, std::string>> resolve_credentials(const ChainContext& ctx);

// Caches credentials and refreshes them shortly before they expire. One user at a time.
class CredentialsProvider {
public:
    explicit CredentialsProvider(ChainContext ctx) : ctx_(std::move(ctx)) {}
    virtual ~CredentialsProvider() = default;
    virtual boost::asio::awaitable<std::expected<Credentials, std::string>> get();

    // Credentials expiring sooner than this are refreshed before use.
    static constexpr std::chrono::minutes kRefreshAhead{5};

protected:
    virtual boost::asio::awaitable<std::expected<Credentials, std::string>> fetch() {
        return resolve_credentials(ctx_);
    }

private:
    ChainContext ctx_;
    std::optional<Credentials> cached_;
};

}  // namespace lurk::aws
