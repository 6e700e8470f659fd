#pragma once
// FTP control connection up to the login: greeting, a few pre-login commands, USER and PASS.
#include <optional>
#include <string>
#include <string_view>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

class Session;

struct FtpCommand {
    std::string word;      // upper-cased
    std::string argument;  // as sent, "" when there is none
    bool operator==(const FtpCommand&) const = default;
};

// One command line (UTF-8 text without its line feed); nothing for a line that is blank.
std::optional<FtpCommand> parse_ftp_command(std::string_view line);

// The session over an already accepted connection; handle() runs it with the production options.
[[nodiscard]] boost::asio::awaitable<SessionResult<DetectionEvent>> run_ftp_session(Session& session);

class FtpPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "ftp"; }
    std::uint16_t default_port() const override { return 21; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
