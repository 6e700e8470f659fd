#pragma once
// ESMTP server that insists on AUTH: takes one AUTH PLAIN or AUTH LOGIN exchange and refuses it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

class Session;

// The name the server calls itself in its greeting and its EHLO/HELO replies.
inline constexpr std::string_view kSmtpHost = "mail.example.com";

struct SmtpCredentials {
    std::string user;
    std::string password;
    bool operator==(const SmtpCredentials&) const = default;
};

// An AUTH PLAIN response (Base64 of [authzid] NUL user NUL password): the user name and password,
// or nothing when it does not decode or names no user.
std::optional<SmtpCredentials> decode_auth_plain(std::string_view response);

[[nodiscard]] boost::asio::awaitable<SessionResult<DetectionEvent>> run_smtp_session(Session& session);

class SmtpPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "smtp"; }
    std::uint16_t default_port() const override { return 25; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
