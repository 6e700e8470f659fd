#pragma once
// A Unix login prompt: the first line is the login name, the second the password.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

class Session;

// Telnet's in-band commands (RFC 854) taken out of what the client sends, so that only typed text
// reaches the lines. The state lasts across reads: a command split between two segments is
// completed by the second. Option requests are refused, each option once per direction, so that
// a client repeating its requests cannot keep the server answering; the server itself never asks
// for an option.
class TelnetDecoder {
public:
    // The most subnegotiation data taken in one subnegotiation: the ones clients send at login
    // (terminal type, window size, environment) are far shorter.
    static constexpr std::size_t kMaxSubnegotiation = 4096;

    // Appends the data bytes of `in` to `text` and the refusals to `replies`; an error for a
    // subnegotiation longer than kMaxSubnegotiation.
    SessionResult<void> feed(Bytes in, std::string& text, std::string& replies);

private:
    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationCommand };
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::size_t sub_length_ = 0;
    std::bitset<256> refused_do_, refused_will_;
};

// The first complete line of the text: up to a line feed (one carriage return before it is not
// part of the line) or up to a carriage return followed by NUL, the form in which RFC 854 sends a
// lone carriage return and in which hydra and medusa send the Enter key.
struct TelnetLine {
    std::string_view line;
    std::size_t consumed;  // the line and its end
};
std::optional<TelnetLine> find_telnet_line(std::string_view text);

[[nodiscard]] boost::asio::awaitable<SessionResult<DetectionEvent>> run_telnet_session(Session& session);

class TelnetPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "telnet"; }
    std::uint16_t default_port() const override { return 23; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
