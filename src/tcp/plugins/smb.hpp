#pragma once
// SMB over direct TCP up to the session set-up: a fixed NEGOTIATE response, then a SESSION_SETUP
// logon failure, repeated for each further attempt on the connection; what the first two client
// messages reveal (version, command, NTLMSSP).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

class Session;

using SmbParams = std::unordered_map<std::string, std::string>;

// One read's bytes (NetBIOS header first): smb_version, command, ntlmssp_type, domain, username;
// Incomplete below 8 bytes, InvalidProtocol("Not an SMB packet") without an SMB1/SMB2 signature.
SessionResult<SmbParams> parse_smb_message(Bytes data);

// The logon failure in SMB1 form (SESSION_SETUP_ANDX, STATUS_LOGON_FAILURE, no words or bytes),
// echoing the request's Flags2, TID, PID, UID and MID; for a second message that is SMB1.
inline constexpr std::size_t kSmb1SessionSetupResponseSize = 4 + 32 + 1 + 2;
std::array<std::uint8_t, kSmb1SessionSetupResponseSize> build_smb1_session_setup_response(Bytes request);

boost::asio::awaitable<SessionResult<DetectionEvent>> run_smb_session(Session& session);

class SmbPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "smb"; }
    std::uint16_t default_port() const override { return 445; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
};

}  // namespace lurk::tcp
