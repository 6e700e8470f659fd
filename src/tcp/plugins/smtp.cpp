#include "tcp/plugins/smtp.hpp"

#include <chrono>
#include <unordered_map>

#include "tcp/line_session.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"
#include "codec/base64.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "smtp";
constexpr IdentityKeys kIdentity{.user = "user"};
constexpr std::string_view kAuthPlainPrompt = "334\r\n";
constexpr std::string_view kUsernamePrompt = "334 VXNlcm5hbWU6\r\n";
constexpr std::string_view kPasswordPrompt = "334 UGFzc3dvcmQ6\r\n";
constexpr std::string_view kAuthInvalid = "535 5.7.8 Authentication credentials invalid\r\n";
constexpr std::string_view kNoTls = "454 4.7.0 TLS not available\r\n";
constexpr std::string_view kAuthRequired = "530 5.7.1 Authentication required\r\n";
constexpr std::string_view kBye = "221 Bye\r\n";
constexpr std::string_view kUnrecognized = "502 5.5.2 Command not recognized\r\n";

enum class Step { Command, PlainResponse, LoginUser, LoginPassword };

std::string greeting() { return "220 " + std::string(kSmtpHost) + " ESMTP ready\r\n"; }

std::string ehlo_reply(std::string_view domain) {
    std::string r = "250-";
    r += kSmtpHost;
    r += " Hello ";
    r += domain;
    r += "\r\n250-SIZE 35882577\r\n250-8BITMIME\r\n250-AUTH LOGIN PLAIN\r\n250-STARTTLS\r\n250 OK\r\n";
    return r;
}

// The client domain of an EHLO/HELO line: its second word, or "unknown".
std::string client_domain(std::string_view line) {
    auto words = split_unicode_white_space(line);
    return words.size() >= 2 ? std::string(words[1]) : std::string("unknown");
}

bool is_hello(std::string_view upper) { return upper.starts_with("EHLO ") || upper.starts_with("HELO "); }

// An AUTH LOGIN line: Base64 of UTF-8 text, strictly.
std::optional<std::string> decode_login_line(std::string_view line) {
    auto bytes = codec::base64_decode(line);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!codec::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<SmtpCredentials> decode_auth_plain(std::string_view response) {
    auto bytes = codec::base64_decode(trim_unicode_white_space(response));
    if (!bytes) return std::nullopt;
    std::vector<Bytes> parts;
    Bytes all(*bytes);
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == 0) {
            parts.push_back(all.subspan(start, i - start));
            start = i + 1;
        }
    }
    if (parts.empty()) return std::nullopt;  // no NUL at all
    parts.push_back(all.subspan(start));
    Bytes user = parts.size() == 2 ? parts[0] : parts[1];
    Bytes password = parts.size() == 2 ? parts[1] : parts[2];
    if (user.empty()) return std::nullopt;
    return SmtpCredentials{codec::utf8_lossy(user), codec::utf8_lossy(password)};
}

boost::asio::awaitable<SessionResult<DetectionEvent>> run_smtp_session(Session& s) {
    const std::string hello = greeting();
    Step step = Step::Command;
    std::unordered_map<std::string, std::string> params;
    auto logged_in = [&] { return params.contains("user"); };
    auto finish = [&]() -> SessionResult<DetectionEvent> {
        return s.new_event(kProtocol, std::move(params), kIdentity);
    };
    auto refuse = [&](SmtpCredentials creds) {
        params["user"] = std::move(creds.user);
        params["password"] = std::move(creds.password);
        return LineAnswer::last(kAuthInvalid, finish());
    };

    LineProtocol protocol{.greeting = hello};
    protocol.on_line = [&](std::string raw) {
        const std::string decoded = codec::utf8_lossy(raw);
        const std::string_view line = trim_unicode_white_space(decoded);
        switch (step) {
            case Step::PlainResponse:
                step = Step::Command;
                if (auto creds = decode_auth_plain(line)) return refuse(std::move(*creds));
                return LineAnswer::none();
            case Step::LoginUser:
                step = Step::Command;
                if (auto name = decode_login_line(line)) {
                    params["user"] = std::move(*name);
                    step = Step::LoginPassword;
                    return LineAnswer::write(kPasswordPrompt);
                }
                return LineAnswer::none();
            case Step::LoginPassword:
                step = Step::Command;
                if (auto password = decode_login_line(line)) {
                    params["password"] = std::move(*password);
                    return LineAnswer::last(kAuthInvalid, finish());
                }
                return LineAnswer::none();
            case Step::Command:
                break;
        }
        const std::string upper = to_upper_full(line);
        if (is_hello(upper)) {
            std::string domain = client_domain(line);
            std::string reply =
                upper.starts_with("EHLO") ? ehlo_reply(domain) : "250 " + std::string(kSmtpHost) + "\r\n";
            params["client_domain"] = std::move(domain);
            return LineAnswer{std::move(reply), std::nullopt};
        }
        if (upper.size() >= 11 && upper.starts_with("AUTH PLAIN ")) {
            auto words = split_unicode_white_space(line);
            if (auto creds = decode_auth_plain(words.size() >= 3 ? words[2] : std::string_view{}))
                return refuse(std::move(*creds));
            return LineAnswer::none();
        }
        if (upper == "AUTH PLAIN") {
            step = Step::PlainResponse;
            return LineAnswer::write(kAuthPlainPrompt);
        }
        if (upper == "AUTH LOGIN") {
            step = Step::LoginUser;
            return LineAnswer::write(kUsernamePrompt);
        }
        if (upper.starts_with("MAIL FROM:")) return LineAnswer::write(kAuthRequired);
        if (upper == "STARTTLS") return LineAnswer::write(kNoTls);
        if (upper == "QUIT") {
            if (!logged_in()) return LineAnswer::last(kBye, Unexpected(SessionError::invalid("Client quit without auth")));
            return LineAnswer::last(kBye, finish());
        }
        return LineAnswer::write(kUnrecognized);
    };
    // A client that named a user and then fell silent is still reported.
    protocol.on_read_error = report_named_client(SilentEnd::Timeout, logged_in, finish);
    co_return co_await run_line_session(s, protocol);
}

boost::asio::awaitable<SessionResult<DetectionEvent>> SmtpPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, {std::chrono::seconds(30), 4096});
    co_return co_await run_smtp_session(s);
}

SessionResult<DetectionEvent> SmtpPlugin::parse(Bytes data, std::string_view client_ip,
                                                std::uint16_t client_port) const {
    auto lines = captured_lines(data);
    if (!lines) return Unexpected(lines.error());

    std::unordered_map<std::string, std::string> params;
    for (const std::string_view line : *lines) {
        const std::string upper = to_upper_full(line);
        if (is_hello(upper)) {
            params["client_domain"] = client_domain(line);
        } else if (upper.size() >= 11 && upper.starts_with("AUTH PLAIN ")) {
            auto words = split_unicode_white_space(line);
            if (auto creds = decode_auth_plain(words.size() >= 3 ? words[2] : std::string_view{})) {
                params["user"] = std::move(creds->user);
                params["password"] = std::move(creds->password);
            }
        }
    }
    if (params.empty()) return Unexpected(SessionError::invalid("No SMTP commands found"));

    DetectionEvent ev =
        with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(params), kIdentity);
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

PluginHandle make_smtp_plugin() { return std::make_shared<const SmtpPlugin>(); }

}  // namespace lurk::tcp
