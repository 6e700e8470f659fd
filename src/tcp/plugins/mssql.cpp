#include "tcp/plugins/mssql.hpp"

#include <chrono>

#include "codec/hex.hpp"
#include "codec/reader.hpp"
#include "codec/utf16.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "mssql";

// The option table real servers send: clients read THREADID's presence and take the
// ENCRYPTION answer by its place in the data, so both the set of options and their order matter.
constexpr std::array<std::uint8_t, 37> kPreloginResponse = {
    0x04, 0x01, 0x00, 0x25, 0x00, 0x00, 0x00, 0x00,  // header: tabular response, end of message, 37 bytes
    0x00, 0x00, 0x15, 0x00, 0x06,                    // VERSION at 21, 6 bytes
    0x01, 0x00, 0x1B, 0x00, 0x01,                    // ENCRYPTION at 27, 1 byte
    0x02, 0x00, 0x1C, 0x00, 0x01,                    // INSTOPT at 28, 1 byte
    0x03, 0x00, 0x1D, 0x00, 0x00,                    // THREADID at 29, no data
    0xFF,                                            // end of options
    0x10, 0x00, 0x03, 0xE8, 0x00, 0x06,              // 16.0.1000.6
    0x02,                                            // encryption not supported
    0x00,                                            // the instance name matched
};

constexpr std::array<std::uint8_t, 82> kLoginFailedResponse = [] {
    std::array<std::uint8_t, 82> r{};
    std::size_t i = 0;
    auto put = [&](std::initializer_list<std::uint8_t> bytes) {
        for (auto b : bytes) r[i++] = b;
    };
    put({0x04, 0x01, 0x00, 0x52, 0x00, 0x00, 0x01, 0x00});
    put({0xAA, 0x3A, 0x00});              // ERROR token, 58 bytes follow
    put({0x18, 0x48, 0x00, 0x00});        // number 18456
    put({0x01, 0x0E});                    // state 1, class 14
    put({0x16, 0x00});                    // 22 UTF-16 units of text
    for (char c : std::string_view("Login failed for user.")) put({static_cast<std::uint8_t>(c), 0x00});
    put({0x00, 0x00});                    // no server name, no procedure name
    put({0x01, 0x00, 0x00, 0x00});        // line 1
    put({0xFD, 0x02, 0x00, 0x00, 0x00});  // DONE, status error, command 0
    put({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return r;
}();

std::string type_text(std::uint8_t type) {
    std::string text = "0x";
    codec::append_hex_byte(text, type, codec::HexCase::Upper);
    return text;
}

// One LOGIN7 (offset, length) pair: the offset counts from the LOGIN7 data, after the header; the
// field must lie within the bytes read.
std::optional<std::string> login7_field(Bytes packet, std::size_t pair_at) {
    codec::Reader pair(packet);
    pair.skip(pair_at);
    const std::size_t offset = pair.u16le();
    const std::size_t units = pair.u16le();
    if (!pair.ok() || units == 0) return std::nullopt;
    codec::Reader field(packet);
    field.skip(8 + offset);
    const Bytes text = field.bytes(2 * units);
    if (!field.ok()) return std::nullopt;
    return codec::utf16le_to_utf8(text);
}

constexpr IdentityKeys kIdentity{.user = "username"};

}  // namespace

SessionResult<TdsPacket> parse_tds_packet(Bytes data) {
    codec::Reader header(data);
    const std::uint8_t type = header.u8();
    header.skip(1);  // status
    const std::uint16_t length = header.u16be();
    header.skip(4);  // SPID, packet id, window
    if (!header.ok() || data.size() < length) return Unexpected(SessionError::incomplete());

    std::unordered_map<std::string, std::string> params;
    params["tds_packet_type"] = type_text(type);
    if (type == kTdsPrelogin) {
        params["phase"] = "prelogin";
        return TdsPacket{type, std::move(params)};
    }
    if (type != kTdsLogin7) return Unexpected(SessionError::invalid("Unknown TDS packet type: " + type_text(type)));

    // Field bounds are measured against what was read, not the header's length.
    if (data.size() >= 56) {
        if (auto user = login7_field(data, 48)) params["username"] = std::move(*user);
    }
    if (data.size() >= 60) {
        if (auto app = login7_field(data, 56)) params["app_name"] = std::move(*app);
    }
    return TdsPacket{type, std::move(params)};
}

const std::array<std::uint8_t, 37>& build_prelogin_response() { return kPreloginResponse; }
const std::array<std::uint8_t, 82>& build_login_failed_response() { return kLoginFailedResponse; }

boost::asio::awaitable<SessionResult<DetectionEvent>> MssqlPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, SessionOptions{std::chrono::seconds(10), 4096});

    auto first = co_await s.read();
    if (!first) co_return Unexpected(first.error());
    auto packet = parse_tds_packet(*first);
    if (!packet) co_return Unexpected(packet.error());

    if (packet->type == kTdsPrelogin) {
        if (auto w = co_await s.write_required(Bytes(kPreloginResponse)); !w) co_return Unexpected(w.error());
        auto second = co_await s.read();
        if (!second) {
            if (second.error().is_read_timeout()) co_return Unexpected(SessionError::invalid("Login7 timeout"));
            co_return Unexpected(second.error());
        }
        packet = parse_tds_packet(*second);
        if (!packet) co_return Unexpected(packet.error());
    }

    (void)co_await s.write_last(Bytes(kLoginFailedResponse));
    co_return s.new_event(kProtocol, std::move(packet->params), kIdentity);
}

SessionResult<DetectionEvent> MssqlPlugin::parse(Bytes data, std::string_view client_ip,
                                                 std::uint16_t client_port) const {
    auto packet = parse_tds_packet(data);
    if (!packet) return Unexpected(packet.error());
    return with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(packet->params),
                       kIdentity);
}

PluginHandle make_mssql_plugin() { return std::make_shared<const MssqlPlugin>(); }

}  // namespace lurk::tcp
