#include "tcp/plugins/ldap.hpp"

#include <chrono>

#include <fmt/format.h>

#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "util/text.hpp"

namespace lurk::tcp {

namespace {

constexpr std::string_view kProtocol = "ldap";

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kBindRequest = 0x60;
constexpr std::uint8_t kSimpleAuth = 0x80;

SessionError unsupported_length() { return SessionError::invalid("Unsupported BER length"); }

// The tag at `at` (which must lie inside data) and the length field behind it.
SessionResult<BerLength> length_after_tag(Bytes data, std::size_t at) {
    return read_ber_length(data.subspan(at + 1));
}

std::string utf8_or_empty(Bytes b, bool& ok) {
    std::string_view text = as_text(b);
    ok = is_valid_utf8(text);
    return ok ? std::string(text) : std::string();
}

constexpr IdentityKeys kIdentity{.user = "username"};

}  // namespace

SessionResult<BerLength> read_ber_length(Bytes data) {
    ByteReader r(data);
    if (r.empty()) return Unexpected(SessionError::incomplete());
    std::uint8_t first = r.u8();
    if (first < 0x80) return BerLength{first, 1};
    std::size_t value = 0;
    if (first == 0x81) {
        value = r.u8();
    } else if (first == 0x82) {
        value = r.u16be();
    } else {
        return Unexpected(unsupported_length());
    }
    if (!r.ok()) return Unexpected(SessionError::incomplete());
    return BerLength{value, r.offset()};
}

SessionResult<LdapMessage> parse_ldap_message(Bytes data) {
    const std::size_t size = data.size();
    if (size < 2) return Unexpected(SessionError::incomplete());
    if (data[0] != kSequence) return Unexpected(SessionError::invalid("Not an LDAP message"));

    // The outer length is only stepped over: elements are looked for one behind the other, never
    // checked against an enclosing length.
    auto outer = read_ber_length(data.subspan(1));
    if (!outer) return Unexpected(outer.error());
    std::size_t p = 1 + outer->field_size;

    if (p >= size || data[p] != kInteger) return Unexpected(SessionError::invalid("Missing message ID"));
    auto id_len = length_after_tag(data, p);
    if (!id_len) return Unexpected(id_len.error());
    std::size_t id_start = p + 1 + id_len->field_size;
    if (id_len->value > size - id_start) return Unexpected(SessionError::incomplete());
    // Only the first content byte counts, even for a longer or zero-length INTEGER.
    if (id_start >= size) return Unexpected(SessionError::incomplete());
    const std::uint8_t message_id = data[id_start];
    LdapParams params;
    params["message_id"] = std::to_string(message_id);
    auto message = [&] { return LdapMessage{message_id, std::move(params)}; };

    std::size_t q = id_start + id_len->value;
    if (q >= size) return Unexpected(SessionError::incomplete());
    if (data[q] != kBindRequest) {
        params["operation"] = fmt::format("0x{:02X}", data[q]);
        return message();
    }
    params["operation"] = "bind";
    auto bind_len = length_after_tag(data, q);
    if (!bind_len) return Unexpected(bind_len.error());
    // Offsets may run past the read from here on; each step checks before it looks.
    std::size_t r = q + 1 + bind_len->field_size;
    if (r >= size) return message();

    if (data[r] == kInteger) {
        auto len = length_after_tag(data, r);
        if (!len) return Unexpected(len.error());
        std::size_t start = r + 1 + len->field_size;
        if (start < size) params["ldap_version"] = std::to_string(data[start]);
        r = start + len->value;
    }

    if (r < size && data[r] == kOctetString) {
        auto len = length_after_tag(data, r);
        if (!len) return Unexpected(len.error());
        std::size_t start = r + 1 + len->field_size;
        if (start > size || len->value > size - start) return message();
        bool ok = false;
        std::string name = utf8_or_empty(data.subspan(start, len->value), ok);
        if (ok) params["username"] = std::move(name);
        r = start + len->value;
    }

    if (r < size && data[r] == kSimpleAuth) {
        auto len = length_after_tag(data, r);
        if (!len) return Unexpected(len.error());
        std::size_t start = r + 1 + len->field_size;
        if (start <= size && len->value <= size - start) {
            bool ok = false;
            std::string password = utf8_or_empty(data.subspan(start, len->value), ok);
            if (ok) params["password"] = std::move(password);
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
