/*
 * Finds AWS credentials by walking a fixed chain and caches the result. resolve_credentials tries,
 * in order, environment variables, the shared profile, a web identity token exchanged with STS, a
 * container credentials endpoint and the instance metadata service. The first source that is
 * configured ends the search, with either its credentials or its error; a broken source never
 * falls through to the next. The *_settings functions only read configuration, and the fetch_*
 * coroutines do the HTTP work through http_send. CredentialsProvider::get reuses the last good
 * credentials and calls fetch only when they near expiry or none are held.
 */
#include "aws/credentials.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "aws/time.hpp"
#include "aws/xml.hpp"
#include "codec/decimal.hpp"

namespace lurk::aws {
namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Unlike the config reader, this reports an unopenable file as nullopt, so callers can tell an
// unreadable file from an empty one.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool is_true(const std::optional<std::string>& v) {
    if (!v) return false;
    std::string s(trim(*v));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
}

// A non-blank environment variable wins and is trimmed; the profile value comes already trimmed
// from parse_ini.
std::optional<std::string> env_or_profile(const Env& env, std::string_view var, const SharedConfig& shared,
                                          std::string_view key) {
    if (auto v = env_value(env, var)) return std::string(trim(*v));
    return shared.get(key);
}

// Plain-HTTP container endpoints are limited to "localhost", loopback addresses and the fixed
// addresses listed. Any other host name fails make_address and is refused, so no name lookup
// decides whether a host is allowed.
bool allowed_container_host(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return false;
    if (addr.is_loopback()) return true;
    if (addr.is_v4()) {
        auto s = addr.to_string();
        return s == "169.254.170.2" || s == "169.254.170.23";
    }
    return addr == asio::ip::make_address("fd00:ec2::23");
}

constexpr HttpTimeouts kContainerTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
constexpr HttpTimeouts kStsTimeouts{std::chrono::milliseconds(3000), std::chrono::milliseconds(5000)};

std::string describe_status(const HttpResponse& r) { return "HTTP status " + std::to_string(r.status); }

}  // namespace

// With both keys unset the source is absent and the chain goes on. With only one set, the result
// is an error that stops the chain. AWS_SESSION_TOKEN takes precedence over AWS_SECURITY_TOKEN.
Provided<Credentials> environment_credentials(const Env& env) {
    auto akid = env_value(env, "AWS_ACCESS_KEY_ID");
    auto secret = env_value(env, "AWS_SECRET_ACCESS_KEY");
    if (!akid && !secret) return std::nullopt;
    if (!akid || !secret)
        return std::unexpected(std::string("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"));
    Credentials c{std::string(trim(*akid)), std::string(trim(*secret)), {}, {}, "environment"};
    if (auto t = env_value(env, "AWS_SESSION_TOKEN")) c.session_token = std::string(trim(*t));
    else if (auto t2 = env_value(env, "AWS_SECURITY_TOKEN")) c.session_token = std::string(trim(*t2));
    // An unparsable expiration is an error rather than being dropped. Dropped, it would leave
    // expiration unset, and get would then keep the credentials forever.
    if (auto e = env_value(env, "AWS_CREDENTIAL_EXPIRATION")) {
        auto when = parse_iso8601(trim(*e));
        if (!when) return std::unexpected(std::string("AWS_CREDENTIAL_EXPIRATION is not an ISO 8601 time"));
        c.expiration = when;
    }
    return c;
}

namespace {

// A key of the profile that selects a source this client cannot use; nothing when there is none.
std::optional<std::string> unsupported_source_key(const SharedConfig& shared) {
    // role_arn alone is refused, but role_arn together with web_identity_token_file is the web
    // identity source handled later in the chain. Only non-empty sso_ keys count.
    if (shared.get("role_arn") && !shared.get("web_identity_token_file")) return "role_arn";
    if (shared.get("credential_process")) return "credential_process";
    for (const auto& [key, value] : shared.profile)
        if (key.starts_with("sso_") && !value.empty()) return key;
    return std::nullopt;
}

}  // namespace

Provided<Credentials> profile_credentials(const SharedConfig& shared) {
    // A profile the operator chose but that cannot be used ends the search here: going on would sign
    // with whatever identity the container or the instance has, one nobody chose.
    const std::string quoted = "profile \"" + shared.profile_name + "\"";
    // A section that exists but is empty still counts as found and passes this check; it then
    // falls through to the key checks.
    if (!shared.profile_found && !shared.profile_named_by.empty())
        return std::unexpected(quoted + " (named by " + shared.profile_named_by +
                               ") is in neither the config file nor the credentials file");
    // This is checked before the access keys, so a profile with static keys and also, for example,
    // credential_process is refused rather than signed with.
    if (auto key = unsupported_source_key(shared)) return std::unexpected(quoted + ": " + *key + " is not supported");
    auto akid = shared.get("aws_access_key_id");
    auto secret = shared.get("aws_secret_access_key");
    if (!akid && !secret) return std::nullopt;
    if (!akid || !secret)
        return std::unexpected("profile " + shared.profile_name +
                               " has only one of aws_access_key_id and aws_secret_access_key (like AWS_ACCESS_KEY_ID "
                               "and AWS_SECRET_ACCESS_KEY, they go together)");
    // The session token defaults to empty and the expiration stays unset, so get caches these keys
    // without ever refreshing them.
    Credentials c{*akid, *secret, shared.get("aws_session_token").value_or(""), {}, "profile"};
    return c;
}

// When the environment names a token file, the role ARN and session name also come only from the
// environment and are never mixed with the profile's. Without a session name, one is built from
// the fixed prefix and the seconds since the epoch.
Provided<WebIdentitySettings> web_identity_settings(const Env& env, const SharedConfig& shared,
                                                    std::chrono::sys_seconds now) {
    WebIdentitySettings s;
    auto file = env_value(env, "AWS_WEB_IDENTITY_TOKEN_FILE");
    std::optional<std::string> arn, name;
    if (file) {
        arn = env_value(env, "AWS_ROLE_ARN");
        name = env_value(env, "AWS_ROLE_SESSION_NAME");
    } else if ((file = shared.get("web_identity_token_file"))) {
        arn = shared.get("role_arn");
        name = shared.get("role_session_name");
    } else {
        return std::nullopt;
    }
    if (!arn) return std::unexpected(std::string("a web identity token file is configured without a role ARN"));
    s.token_file = std::string(trim(*file));
    s.role_arn = std::string(trim(*arn));
    s.session_name = name ? std::string(trim(*name))
                          : "lurkmere-sink-" + std::to_string(now.time_since_epoch().count());
    return s;
}

// Each value is percent-encoded with uri_encode. The token is trimmed first so that a trailing
// newline from the token file is not sent.
std::string web_identity_request_body(const WebIdentitySettings& s, std::string_view token) {
    return "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + uri_encode(s.role_arn, false) +
           "&RoleSessionName=" + uri_encode(s.session_name, false) +
           "&WebIdentityToken=" + uri_encode(trim(token), false);
}

// A non-200 answer becomes an error carrying the XML Code (or "unknown") and the Message. A 200
// answer must hold all four fields, with a non-empty key ID and secret, and an Expiration that
// parses.
std::expected<Credentials, std::string> parse_sts_response(unsigned status, std::string_view body) {
    if (status != 200) {
        auto code = xml_text(body, "Code").value_or("unknown");
        auto message = xml_text(body, "Message").value_or("");
        return std::unexpected("STS AssumeRoleWithWebIdentity failed with HTTP status " + std::to_string(status) +
                               ": " + code + (message.empty() ? "" : ": " + message));
    }
    auto creds = xml_text(body, "Credentials");
    if (!creds) return std::unexpected(std::string("STS answer holds no Credentials"));
    auto akid = xml_text(*creds, "AccessKeyId");
    auto secret = xml_text(*creds, "SecretAccessKey");
    auto token = xml_text(*creds, "SessionToken");
    auto exp = xml_text(*creds, "Expiration");
    if (!akid || !secret || !token || !exp || akid->empty() || secret->empty())
        return std::unexpected(std::string("STS answer lacks a credential field"));
    auto when = parse_iso8601(trim(*exp));
    if (!when) return std::unexpected(std::string("STS answer has an unreadable Expiration"));
    return Credentials{std::string(trim(*akid)), std::string(trim(*secret)), std::string(trim(*token)), when,
                       "web-identity"};
}

Provided<ContainerSettings> container_settings(const Env& env) {
    ContainerSettings s;
    if (auto rel = env_value(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        std::string path(trim(*rel));
        if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
        s.url = "http://169.254.170.2" + path;
    } else if (auto full = env_value(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        s.url = std::string(trim(*full));
        auto u = parse_url(s.url);
        if (!u) return std::unexpected("AWS_CONTAINER_CREDENTIALS_FULL_URI: " + u.error());
        if (!u->https && !allowed_container_host(u->host))
            return std::unexpected("AWS_CONTAINER_CREDENTIALS_FULL_URI host " + u->host +
                                   " is neither a loopback nor a container credentials address");
    } else {
        return std::nullopt;
    }
    std::optional<std::string> auth;
    // The token file takes precedence over the variable, and only its content is trimmed. Because
    // the token is placed into an HTTP header verbatim, one holding CR or LF is refused.
    if (auto file = env_value(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
        auto content = read_file(std::string(trim(*file)));
        if (!content) return std::unexpected(std::string("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE cannot be read"));
        auth = std::string(trim(*content));
    } else if (auto tok = env_value(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
        auth = *tok;
    }
    if (auth) {
        if (auth->find_first_of("\r\n") != std::string::npos)
            return std::unexpected(std::string("the container authorization token holds a line break"));
        s.authorization = *auth;
    }
    return s;
}

// An absent Code is accepted, but any Code other than "Success" fails. A field that is not a
// string counts as missing. Token defaults to empty, and Expiration is optional but must parse
// when present.
std::expected<Credentials, std::string> parse_credentials_json(std::string_view body, std::string source) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return std::unexpected(source + " answer is not a JSON object");
    const auto& o = v.as_object();
    auto field = [&](std::string_view k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->value().is_string()) return std::nullopt;
        return std::string(it->value().as_string());
    };
    if (auto code = field("Code"); code && *code != "Success")
        return std::unexpected(source + " answered with code " + *code);
    auto akid = field("AccessKeyId"), secret = field("SecretAccessKey");
    if (!akid || !secret || akid->empty() || secret->empty())
        return std::unexpected(source + " answer lacks AccessKeyId or SecretAccessKey");
    Credentials c{*akid, *secret, field("Token").value_or(""), {}, std::move(source)};
    if (auto exp = field("Expiration")) {
        auto when = parse_iso8601(trim(*exp));
        if (!when) return std::unexpected(c.source + " answer has an unreadable Expiration");
        c.expiration = when;
    }
    return c;
}

std::optional<ImdsSettings> imds_settings(const Env& env, const SharedConfig& shared) {
    // Only the environment variable can switch this source off; the profile cannot.
    if (is_true(env_value(env, "AWS_EC2_METADATA_DISABLED"))) return std::nullopt;
    ImdsSettings s;
    auto endpoint = env_or_profile(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT", shared, "ec2_metadata_service_endpoint");
    auto mode = env_or_profile(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", shared,
                               "ec2_metadata_service_endpoint_mode");
    // An explicit endpoint wins, then the mode spelled exactly "IPv6" or "ipv6", else the IPv4
    // default. Trailing slashes are dropped because imds_get appends paths that start with '/'.
    if (endpoint) {
        s.endpoint = *endpoint;
    } else if (mode && (*mode == "IPv6" || *mode == "ipv6")) {
        s.endpoint = "http://[fd00:ec2::254]";
    } else {
        s.endpoint = "http://169.254.169.254";
    }
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    // The timeout is in seconds as a fixed-notation decimal. It is used only when the whole text
    // parses and lies strictly between 0 and 3600: "1.5" gives 1500 ms, while "2s" or "1e1" keeps
    // the default.
    if (auto t = env_or_profile(env, "AWS_METADATA_SERVICE_TIMEOUT", shared, "metadata_service_timeout")) {
        double secs = 0;
        const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), secs, std::chars_format::fixed);
        if (ec == std::errc{} && end == t->data() + t->size() && secs > 0 && secs < 3600)
            s.timeout = std::chrono::milliseconds(static_cast<long>(secs * 1000));
    }
    if (auto n = env_or_profile(env, "AWS_METADATA_SERVICE_NUM_ATTEMPTS", shared, "metadata_service_num_attempts")) {
        // A value that parse_decimal rejects, or zero, keeps the default number of attempts.
        if (const auto k = codec::parse_decimal<unsigned>(*n, 10); k && *k >= 1) s.attempts = static_cast<int>(*k);
    }
    s.v1_fallback = !is_true(env_or_profile(env, "AWS_EC2_METADATA_V1_DISABLED", shared, "ec2_metadata_v1_disabled"));
    return s;
}

// Each attempt first PUTs for a session token. A 200 answer gives a token. A 403, 404 or 405
// status, or a timeout, leaves no token and allows a tokenless GET only when v1_fallback is set.
// Any other status ends the call at once, and other transport errors move on to the next attempt.
// The GET is retried only on transport errors, and any non-200 status there is final.
asio::awaitable<std::expected<std::string, std::string>> imds_get(const ImdsSettings& s, std::string path) {
    const HttpTimeouts timeouts{s.timeout, s.timeout};
    std::string last_error = "instance metadata unreachable";
    for (int attempt = 0; attempt < s.attempts; ++attempt) {
        auto token_url = parse_url(s.endpoint + "/latest/api/token");
        if (!token_url) co_return std::unexpected("instance metadata endpoint: " + token_url.error());
        HttpRequest put{"PUT", *token_url, {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, ""};
        auto tok = co_await http_send(std::move(put), timeouts);
        std::optional<std::string> token;
        if (tok && tok->status == 200) {
            token = tok->body;
        } else if (tok && tok->status != 403 && tok->status != 404 && tok->status != 405) {
            co_return std::unexpected("instance metadata token request: " + describe_status(*tok));
        } else if (!tok && tok.error().kind != HttpError::Kind::Timeout) {
            last_error = "instance metadata unreachable: " + tok.error().debug();
            continue;
        }
        if (!token && !s.v1_fallback)
            co_return std::unexpected(std::string("instance metadata token unavailable and IMDSv1 is disabled"));
        auto url = parse_url(s.endpoint + path);
        if (!url) co_return std::unexpected("instance metadata endpoint: " + url.error());
        HttpRequest get{"GET", *url, {}, ""};
        if (token) get.headers.emplace_back("X-aws-ec2-metadata-token", *token);
        auto res = co_await http_send(std::move(get), timeouts);
        if (!res) {
            last_error = "instance metadata unreachable: " + res.error().debug();
            continue;
        }
        if (res->status != 200) co_return std::unexpected("instance metadata " + path + ": " + describe_status(*res));
        co_return std::move(res->body);
    }
    co_return std::unexpected(last_error);
}

namespace {

// The token file is read once, so every attempt sends the same token. The STS endpoint is the
// configured override, else the regional endpoint without FIPS or dual-stack, else the global host
// when the region is missing or invalid.
asio::awaitable<std::expected<Credentials, std::string>> fetch_web_identity(const WebIdentitySettings& s,
                                                                            const ChainContext& ctx) {
    auto token = read_file(s.token_file);
    if (!token || trim(*token).empty())
        co_return std::unexpected("web identity token file " + s.token_file + " cannot be read");
    std::string endpoint;
    if (auto e = configured_endpoint(kStsService, ctx.env, ctx.shared)) endpoint = *e;
    else if (ctx.region) endpoint = regional_endpoint(kStsService, *ctx.region, false, false).value_or("");
    if (endpoint.empty()) endpoint = "https://sts.amazonaws.com/";
    auto url = parse_url(endpoint);
    if (!url) co_return std::unexpected("STS endpoint: " + url.error());
    std::string last = "STS unreachable";
    // There are at most two tries. Transport errors, 5xx answers and answers mentioning
    // IDPCommunicationError are retried; any other failure stops after the first try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpRequest req{"POST", *url,
                        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                        web_identity_request_body(s, *token)};
        auto res = co_await http_send(std::move(req), kStsTimeouts);
        if (!res) {
            last = "STS unreachable: " + res.error().debug();
            continue;
        }
        auto creds = parse_sts_response(res->status, res->body);
        if (creds) co_return creds;
        last = creds.error();
        if (res->status < 500 && res->body.find("IDPCommunicationError") == std::string::npos) break;
    }
    co_return std::unexpected(last);
}

// There are at most two tries. Transport errors and 5xx statuses retry, while other non-200
// statuses stop at once. A 200 answer is returned as parsed, even when parsing fails.
asio::awaitable<std::expected<Credentials, std::string>> fetch_container(const ContainerSettings& s) {
    auto url = parse_url(s.url);
    if (!url) co_return std::unexpected("container credentials URL: " + url.error());
    std::string last = "container credentials endpoint unreachable";
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpRequest req{"GET", *url, {{"Accept", "application/json"}}, ""};
        if (s.authorization) req.headers.emplace_back("Authorization", *s.authorization);
        auto res = co_await http_send(std::move(req), kContainerTimeouts);
        if (!res) {
            last = "container credentials endpoint unreachable: " + res.error().debug();
            continue;
        }
        if (res->status != 200) {
            last = "container credentials endpoint: " + describe_status(*res);
            if (res->status < 500) break;
            continue;
        }
        co_return parse_credentials_json(res->body, "container");
    }
    co_return std::unexpected(last);
}

asio::awaitable<std::expected<Credentials, std::string>> fetch_imds(const ImdsSettings& s) {
    auto role = co_await imds_get(s, "/latest/meta-data/iam/security-credentials/");
    if (!role) co_return std::unexpected(role.error());
    // Only the first line of the role listing is used as the role name.
    std::string name(trim(std::string_view(*role).substr(0, role->find('\n'))));
    if (name.empty()) co_return std::unexpected(std::string("instance metadata lists no instance profile role"));
    auto body = co_await imds_get(s, "/latest/meta-data/iam/security-credentials/" + name);
    if (!body) co_return std::unexpected(body.error());
    auto creds = parse_credentials_json(*body, "instance-metadata");
    if (creds && creds->expiration) {
        // Rides out a metadata outage: expired credentials are kept a little longer, and the
        // service decides whether they still work.
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        if (*creds->expiration <= now) {
            // The extension is 10 minutes plus 0 to 300 random seconds, so expired credentials are
            // kept for 10 to 15 more minutes. The generator is per thread, so threads never share
            // its state.
            static thread_local std::mt19937 rng{std::random_device{}()};
            creds->expiration = now + std::chrono::minutes(10) +
                                std::chrono::seconds(std::uniform_int_distribution<int>(0, 300)(rng));
        }
    }
    co_return creds;
}

}  // namespace

// The current time is used only for the default web identity session name. Only the instance
// metadata failure message includes the underlying error.
asio::awaitable<std::expected<Credentials, std::string>> resolve_credentials(const ChainContext& ctx) {
    if (auto env = environment_credentials(ctx.env)) co_return *env;
    if (auto profile = profile_credentials(ctx.shared)) co_return *profile;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (auto web = web_identity_settings(ctx.env, ctx.shared, now)) {
        if (!*web) co_return std::unexpected(web->error());
        co_return co_await fetch_web_identity(**web, ctx);
    }
    if (auto container = container_settings(ctx.env)) {
        if (!*container) co_return std::unexpected(container->error());
        co_return co_await fetch_container(**container);
    }
    if (auto imds = imds_settings(ctx.env, ctx.shared)) {
        auto creds = co_await fetch_imds(*imds);
        if (creds) co_return creds;
        co_return std::unexpected("no credentials found (environment, profile " + ctx.shared.profile_name +
                                  ", web identity, container, instance metadata: " + creds.error() + ")");
    }
    co_return std::unexpected("no credentials found (environment, profile " + ctx.shared.profile_name +
                              ", web identity, container; instance metadata disabled)");
}

// Credentials with no expiration are returned forever. Others are reused until they come within
// kRefreshAhead of expiring. When a refresh fails, cached credentials with more than 30 seconds
// left are returned in place of the error. Otherwise the error is returned and the cache is left
// unchanged.
asio::awaitable<std::expected<Credentials, std::string>> CredentialsProvider::get() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (cached_ && (!cached_->expiration || *cached_->expiration - now > kRefreshAhead)) co_return *cached_;
    auto fresh = co_await fetch();
    if (fresh) {
        cached_ = *fresh;
        co_return fresh;
    }
    // A failed refresh keeps credentials that are still valid for a while.
    if (cached_ && cached_->expiration && *cached_->expiration - now > std::chrono::seconds(30)) co_return *cached_;
    co_return fresh;
}

}  // namespace lurk::aws
