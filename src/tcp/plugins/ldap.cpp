#include "tcp/plugins/ldap.hpp"

#include <chrono>

#include <fmt/format.h>

#include "codec/reader.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/read_error.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {

namespace {

constexpr std::string_view kProtocol = "ldap";

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kBindRequest = 0x60;
constexpr std::uint8_t kSimpleAuth = 0x80;

// A BER length in short form or the 0x81/0x82 long forms; any other form latches the reader as
// malformed, a field cut short as needing more.
std::size_t ber_length(codec::Reader& r) {
    const std::uint8_t first = r.u8();
    if (first < 0x80) return first;
    if (first == 0x81) return r.u8();
    if (first == 0x82) return r.u16be();
    r.fail("Unsupported BER length");
    return 0;
}

// Steps over the tag in front and reads the length behind it.
std::size_t tag_length(codec::Reader& r) {
    r.skip(1);
    return ber_length(r);
}

// The text of a string value, when it is UTF-8.
std::optional<std::string> utf8_text(Bytes b) {
    const std::string_view text = as_text(b);
    if (!codec::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

constexpr IdentityKeys kIdentity{.user = "username"};

}  // namespace

SessionResult<BerLength> read_ber_length(Bytes data) {
    codec::Reader r(data);
    const std::size_t value = ber_length(r);
    if (!r.ok()) return Unexpected(read_error(r));
    return BerLength{value, r.offset()};
}

SessionResult<LdapMessage> parse_ldap_message(Bytes data) {
    codec::Reader m(data);
    if (m.remaining() < 2) return Unexpected(SessionError::incomplete());
    if (m.u8() != kSequence) return Unexpected(SessionError::invalid("Not an LDAP message"));

    // The outer length is only stepped over: elements are looked for one behind the other, never
    // checked against an enclosing length.
    (void)ber_length(m);
    if (!m.ok()) return Unexpected(read_error(m));

    if (!m.next_is(kInteger)) return Unexpected(SessionError::invalid("Missing message ID"));
    const std::size_t id_length = tag_length(m);
    if (!m.ok()) return Unexpected(read_error(m));
    if (id_length > m.remaining()) return Unexpected(SessionError::incomplete());
    // Only the first content byte counts, even for a longer or zero-length INTEGER.
    const auto id = m.peek();
    if (!id) return Unexpected(SessionError::incomplete());
    const std::uint8_t message_id = *id;
    LdapParams params;
    params["message_id"] = std::to_string(message_id);
    auto message = [&] { return LdapMessage{message_id, std::move(params)}; };
    m.skip(id_length);

    const auto operation = m.peek();
    if (!operation) return Unexpected(SessionError::incomplete());
    if (*operation != kBindRequest) {
        params["operation"] = fmt::format("0x{:02X}", *operation);
        return message();
    }
    params["operation"] = "bind";
    (void)tag_length(m);
    if (!m.ok()) return Unexpected(read_error(m));
    // Each field from here on is optional; one that runs past the read ends the walk (the reader
    // latches and no later tag matches).
    if (m.empty()) return message();

    if (m.next_is(kInteger)) {
        const std::size_t length = tag_length(m);
        if (!m.ok()) return Unexpected(read_error(m));
        if (const auto version = m.peek()) params["ldap_version"] = std::to_string(*version);
        m.skip(length);
    }

    if (m.next_is(kOctetString)) {
        const std::size_t length = tag_length(m);
        if (!m.ok()) return Unexpected(read_error(m));
        if (length > m.remaining()) return message();
        if (auto name = utf8_text(m.bytes(length))) params["username"] = std::move(*name);
    }

    if (m.next_is(kSimpleAuth)) {
        const std::size_t length = tag_length(m);
        if (!m.ok()) return Unexpected(read_error(m));
        if (length <= m.remaining()) {
            if (auto password = utf8_text(m.bytes(length))) params["password"] = std::move(*password);
        }
    }
    return message();
}

std::array<std::uint8_t, 14> build_bind_response(std::uint8_t message_id) {
    return {0x30, 0x0C,                    // SEQUENCE, 12 bytes
            0x02, 0x01, message_id,        // messageID
            0x61, 0x07,                    // [APPLICATION 1] BindResponse, 7 bytes
            0x0A, 0x01, 0x31,              // resultCode invalidCredentials (49)
            0x04, 0x00,                    // matchedDN ""
            0x04, 0x00};                   // diagnosticMessage ""
}

boost::asio::awaitable<SessionResult<DetectionEvent>> LdapPlugin::handle(Stream stream, Peer peer) const {
    using namespace std::chrono_literals;
    Session session(std::move(stream), std::move(peer), SessionOptions{.timeout = 10s, .read_size = 4096});
    auto data = co_await session.read();
    if (!data) co_return Unexpected(data.error());
    auto message = parse_ldap_message(*data);
    if (!message) co_return Unexpected(message.error());
    DetectionEvent event = session.new_event(kProtocol, std::move(message->params), kIdentity);
    auto reply = build_bind_response(message->message_id);
    (void)co_await session.write_last(Bytes(reply));
    co_return event;
}

SessionResult<DetectionEvent> LdapPlugin::parse(Bytes data, std::string_view client_ip,
                                                std::uint16_t client_port) const {
    auto message = parse_ldap_message(data);
    if (!message) return Unexpected(message.error());
    return with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(message->params),
                       kIdentity);
}

PluginHandle make_ldap_plugin() { return std::make_shared<const LdapPlugin>(); }

}  // namespace lurk::tcp
