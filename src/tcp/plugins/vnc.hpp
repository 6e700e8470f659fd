#pragma once
// "vnc": an RFB 3.8 server on port 5900 that offers VNC Authentication with a fixed challenge, so
// a given password always yields the same captured response.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

using VncParams = std::unordered_map<std::string, std::string>;

// The client's 12-byte ProtocolVersion: client_version, or Incomplete / "Invalid UTF-8" /
// "Not RFB protocol".
[[nodiscard]] SessionResult<VncParams> parse_vnc_version(Bytes data);

inline constexpr std::string_view kVncServerVersion = "RFB 003.008\n";
inline constexpr std::array<std::uint8_t, 2> kVncSecurityTypes{0x01, 0x02};
// Never changes between sessions: the captured response then identifies the password.
inline constexpr std::array<std::uint8_t, 16> kVncChallenge{0x4c, 0x75, 0x72, 0x6b, 0x9e, 0x21, 0xd3, 0x07,
                                                            0x5a, 0xc8, 0x3f, 0x16, 0xb4, 0x60, 0xe9, 0x8d};
inline constexpr std::string_view kVncAuthFailed{"\x00\x00\x00\x01\x00\x00\x00\x15" "Authentication failed", 29};

class VncPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "vnc"; }
    std::uint16_t default_port() const override { return 5900; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;

private:
    boost::asio::awaitable<SessionResult<DetectionEvent>> run_session(Stream stream, Peer peer) const;
};

}  // namespace lurk::tcp
