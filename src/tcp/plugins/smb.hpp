#pragma once
// SMB over direct TCP up to the session set-up: a fixed NEGOTIATE response, then a fixed
// SESSION_SETUP logon failure; what the two client messages reveal (version, command, NTLMSSP).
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
