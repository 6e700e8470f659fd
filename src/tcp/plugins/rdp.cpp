/*
 * Parses the first packet of a Remote Desktop connection into a string map: the TPKT header, the
 * X.224 Connection Request code, the mstshash cookie as username and the protocols asked for in an
 * RDP_NEG_REQ. run_rdp_session reads once, parses, sends the fixed Connection Confirm and builds
 * the event with "username" as the identity key. RdpPlugin::handle wraps the stream in a Session
 * for that run, while RdpPlugin::parse feeds stored bytes through the same parser without writing
 * anything.
 */
#include "tcp/plugins/rdp.hpp"

#include <chrono>

#include "codec/hex.hpp"
#include "codec/reader.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "rdp";

// TPKT + X.224 Connection Confirm carrying an RDP_NEG_RSP that selects standard RDP security.
constexpr std::array<std::uint8_t, 19> kConnectionConfirm = {
    0x03, 0x00, 0x00, 0x13,        // TPKT version 3, reserved, length 19
    0x0E, 0xD0,                    // X.224 length indicator 14, Connection Confirm
    0x00, 0x00, 0x00, 0x00, 0x00,  // destination and source references, class 0
    0x02, 0x00, 0x08, 0x00,        // RDP_NEG_RSP, flags 0, length 8
    0x00, 0x00, 0x00, 0x00,        // selected protocol: standard RDP security
};

constexpr std::string_view kCookie = "Cookie: mstshash=";

constexpr IdentityKeys kIdentity{.user = "username"};

}  // namespace

SessionResult<RdpParams> parse_rdp_connection_request(Bytes b) {
    const std::size_t len = b.size();
    // Four bytes are needed before the TPKT version and length can be read.
    if (len < 4) return Unexpected(SessionError::incomplete());
    codec::Reader header(b);
    const std::uint8_t version = header.u8();
    header.skip(1);
    const std::uint16_t tpkt_length = header.u16be();
    if (version != 3) return Unexpected(SessionError::invalid("Not a TPKT packet"));
    // The whole TPKT must have arrived: a tpkt_length of 43 with 20 bytes read answers Incomplete.
    if (len < tpkt_length) return Unexpected(SessionError::incomplete());
    if (header.empty()) return Unexpected(SessionError::incomplete());
    const std::uint8_t length_indicator = header.u8();
    // The length indicator counts the X.224 bytes after itself, so that many must remain.
    if (header.remaining() < length_indicator) return Unexpected(SessionError::incomplete());
    // The code is checked only when a byte follows the indicator.
    if (!header.empty()) {
        const std::uint8_t code = header.u8();
        // 0xE0 is the X.224 Connection Request; any other code ends the parse.
        if (code != 0xE0) {
            std::string message = "Not a Connection Request: 0x";
            // A code of 0xD0 yields "Not a Connection Request: 0xD0".
            codec::append_hex_byte(message, code, codec::HexCase::Upper);
            return Unexpected(SessionError::invalid(std::move(message)));
        }
    }

    RdpParams params;
    params["x224_type"] = "connection_request";

    const std::string_view text = as_text(b);
    if (len >= 17) {
        // The cookie may sit anywhere in the packet; its value runs up to the first '\r' after it.
        if (auto at = text.find(kCookie); at != std::string_view::npos) {
            const std::size_t start = at + kCookie.size();
            if (auto cr = text.find('\r', start); cr != std::string_view::npos) {
                std::string_view value = text.substr(start, cr - start);
                // A value that is not valid UTF-8, or has no '\r' after it, leaves no username.
                if (codec::is_valid_utf8(value)) params["username"] = std::string(value);
            }
        }
    }

    // The RDP_NEG_REQ (type 1, flags 0, length 8) wherever it starts after the TPKT header.
    for (std::size_t p = 4;; ++p) {
        // Each start p reads eight bytes; once fewer than eight remain, the reader fails and the
        // search ends with no requested_protocols.
        codec::Reader neg(b);
        neg.skip(p);
        const std::uint8_t type = neg.u8();
        const std::uint8_t flags = neg.u8();
        const std::uint8_t length = neg.u8();
        neg.skip(1);
        const std::uint8_t requested = neg.u8();
        neg.skip(3);
        if (!neg.ok()) break;
        // The first position whose type, flags and length match is taken.
        if (type != 0x01 || flags != 0x00 || length != 0x08) continue;
        std::string names;
        for (auto [bit, name] : {std::pair<std::uint8_t, std::string_view>{0x01, "TLS"},
                                 {0x02, "CredSSP"},
                                 {0x04, "RDSTLS"}}) {
            if (!(requested & bit)) continue;
            if (!names.empty()) names += ',';
            names += name;
        }
        // Requested 0x03 gives "TLS,CredSSP"; 0 gives "Standard RDP".
        params["requested_protocols"] = names.empty() ? std::string("Standard RDP") : names;
        break;
    }
    return params;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> run_rdp_session(Session& s) {
    // Only one read is parsed: a request split over two reads ends the session with Incomplete.
    auto data = co_await s.read();
    if (!data) co_return Unexpected(data.error());
    auto params = parse_rdp_connection_request(*data);
    if (!params) co_return Unexpected(params.error());
    // The confirm's write result is not checked; the event is built either way.
    co_await s.write_last(Bytes(kConnectionConfirm));
    co_return s.new_event(kProtocol, std::move(*params), kIdentity);
}

boost::asio::awaitable<SessionResult<DetectionEvent>> RdpPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, {std::chrono::seconds(10), 4096});
    co_return co_await run_rdp_session(s);
}

SessionResult<DetectionEvent> RdpPlugin::parse(Bytes data, std::string_view client_ip,
                                               std::uint16_t client_port) const {
    auto params = parse_rdp_connection_request(data);
    if (!params) return Unexpected(params.error());
    // The offline path has no Session, so it builds the event from the given address and port
    // directly.
    return with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params), kIdentity);
}

PluginHandle make_rdp_plugin() { return std::make_shared<const RdpPlugin>(); }

}  // namespace lurk::tcp
