#pragma once
// "ldap": a directory server on port 389 that answers every message with invalidCredentials.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

struct BerLength {
    std::size_t value;
    std::size_t field_size;  // bytes the length field itself takes
};
// A BER length field in short form or the 0x81/0x82 long forms; Incomplete when cut off,
// InvalidProtocol("Unsupported BER length") for anything else.
[[nodiscard]] SessionResult<BerLength> read_ber_length(Bytes data);

using LdapParams = std::unordered_map<std::string, std::string>;
struct LdapMessage {
    std::uint8_t message_id;  // the first content byte of the messageID, which the answer echoes
    // raw_params: message_id and operation always; ldap_version, username and password from a
    // simple BindRequest.
    LdapParams params;
};
[[nodiscard]] SessionResult<LdapMessage> parse_ldap_message(Bytes data);

// The 14-byte BindResponse with resultCode invalidCredentials (49).
std::array<std::uint8_t, 14> build_bind_response(std::uint8_t message_id);

class LdapPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "ldap"; }
    std::uint16_t default_port() const override { return 389; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;

};

}  // namespace lurk::tcp
