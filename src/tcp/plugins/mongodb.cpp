#include "tcp/plugins/mongodb.hpp"

#include <chrono>
#include <string>

#include "codec/reader.hpp"
#include "log/log.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {
namespace {

static constinit log::Target kLog{"lurkmere_sink::tcp::plugins::mongodb"};

constexpr std::string_view kProtocol = "mongodb";

// {ismaster: true, maxWireVersion: 17, minWireVersion: 0, ok: 1.0} as a one-section OP_MSG.
constexpr std::array<std::uint8_t, 89> kHelloReply = {
    0x59, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xdd, 0x07, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x08, 0x69, 0x73, 0x6d, 0x61, 0x73, 0x74,
    0x65, 0x72, 0x00, 0x01, 0x10, 0x6d, 0x61, 0x78, 0x57, 0x69, 0x72, 0x65, 0x56, 0x65, 0x72, 0x73,
    0x69, 0x6f, 0x6e, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x6d, 0x69, 0x6e, 0x57, 0x69, 0x72, 0x65,
    0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x6f, 0x6b, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f, 0x00};

// {ok: 0.0, errmsg: "Authentication failed.", code: 18, codeName: "AuthenticationFailed"}.
constexpr std::array<std::uint8_t, 118> kAuthFailedReply = {
    0x76, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xdd, 0x07, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00, 0x01, 0x6f, 0x6b, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x65, 0x72, 0x72, 0x6d, 0x73, 0x67, 0x00, 0x17, 0x00, 0x00,
    0x00, 0x41, 0x75, 0x74, 0x68, 0x65, 0x6e, 0x74, 0x69, 0x63, 0x61, 0x74, 0x69, 0x6f, 0x6e, 0x20,
    0x66, 0x61, 0x69, 0x6c, 0x65, 0x64, 0x2e, 0x00, 0x10, 0x63, 0x6f, 0x64, 0x65, 0x00, 0x12, 0x00,
    0x00, 0x00, 0x02, 0x63, 0x6f, 0x64, 0x65, 0x4e, 0x61, 0x6d, 0x65, 0x00, 0x15, 0x00, 0x00, 0x00,
    0x41, 0x75, 0x74, 0x68, 0x65, 0x6e, 0x74, 0x69, 0x63, 0x61, 0x74, 0x69, 0x6f, 0x6e, 0x46, 0x61,
    0x69, 0x6c, 0x65, 0x64, 0x00, 0x00};

template <std::size_t N>
std::array<std::uint8_t, N> with_response_to(std::array<std::uint8_t, N> reply, std::int32_t response_to) {
    const auto v = static_cast<std::uint32_t>(response_to);
    for (std::size_t i = 0; i < 4; ++i) reply[8 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return reply;
}

bool is_handshake(std::string_view command) {
    return command == "hello" || command == "ismaster" || command == "isMaster";
}

const std::string* find(const ParamMap& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

constexpr IdentityKeys kIdentity{.user = "user", .database = "database"};

}  // namespace

SessionResult<MongoMessage> parse_mongodb_message(Bytes b) {
    codec::Reader header(b);
    const std::int64_t message_length = header.i32le();
    const std::int32_t request_id = header.i32le();
    header.skip(4);  // responseTo
    const std::int32_t op_code = header.i32le();
    if (!header.ok()) return Unexpected(SessionError::incomplete());
    // Widened with its sign and compared unsigned: a negative length is never complete, one
    // below 16 is complete at once.
    if (b.size() < static_cast<std::uint64_t>(message_length)) return Unexpected(SessionError::incomplete());

    MongoMessage msg;
    msg.request_id = request_id;
    msg.params["request_id"] = std::to_string(request_id);
    msg.params["op_code"] = std::to_string(op_code);

    SessionResult<void> walk;
    if (op_code == kMongoOpQuery) {
        header.skip(4);  // flags
        if (!header.ok()) return Unexpected(SessionError::incomplete());
        if (!header.has(0)) return msg;
        msg.params["collection"] = codec::utf8_lossy(header.cstring());
        // numberToSkip and numberToReturn sit between the name and the query document.
        header.skip(8);
        if (header.empty()) return msg;
        walk = read_bson_document(header.rest(), msg.params);
    } else if (op_code == kMongoOpMsg) {
        header.skip(4);  // flagBits are not looked at
        const std::uint8_t kind = header.u8();
        if (!header.ok()) return Unexpected(SessionError::incomplete());
        // Only a body section (kind 0) in first place is read.
        if (kind == 0) walk = read_bson_document(header.rest(), msg.params);
    } else {
        LURK_DEBUG(kLog, "Unknown MongoDB opcode", log::i64("op_code", op_code));
    }
    if (!walk) return Unexpected(walk.error());
    return msg;
}

std::array<std::uint8_t, 89> build_hello_reply(std::int32_t response_to) {
    return with_response_to(kHelloReply, response_to);
}

std::array<std::uint8_t, 118> build_auth_failed_reply(std::int32_t response_to) {
    return with_response_to(kAuthFailedReply, response_to);
}

boost::asio::awaitable<SessionResult<DetectionEvent>> MongodbPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, SessionOptions{std::chrono::seconds(10), 4096});
    std::int32_t last_request_id = 0;
    std::optional<DetectionEvent> pending;

    for (;;) {
        auto parsed = co_await s.accumulate([](Bytes b) { return parse_mongodb_message(b); });
        if (!parsed) {
            // The parser's only error is Incomplete, so this is the read's.
            const SessionError& e = parsed.error();
            // A driver that only did the handshake is still reported when it goes away or falls
            // silent; an I/O error drops what was held.
            if (pending && e.kind() == SessionError::Kind::InvalidProtocol) {
                if (e.is_read_timeout()) {
                    auto reply = build_auth_failed_reply(last_request_id);
                    (void)co_await s.write_last(Bytes(reply));
                }
                co_return std::move(*pending);
            }
            co_return Unexpected(e);
        }
        MongoMessage& msg = *parsed;
        last_request_id = msg.request_id;

        const std::string* command = find(msg.params, "command");
        if (find(msg.params, "user") || (command && (*command == "authenticate" || *command == "saslStart"))) {
            auto reply = build_auth_failed_reply(msg.request_id);
            DetectionEvent ev = s.new_event(kProtocol, std::move(msg.params), kIdentity);
            (void)co_await s.write_last(Bytes(reply));
            co_return ev;
        }
        if (command) {
            // Here command is one of the handshake names.
            if (is_handshake(*command)) {
                auto reply = build_hello_reply(msg.request_id);
                (void)co_await s.write(Bytes(reply));
            }
            pending = s.new_event(kProtocol, std::move(msg.params), {});
        }
        // Anything behind the message in the buffer goes with it.
        s.buffer().clear();
    }
}

SessionResult<DetectionEvent> MongodbPlugin::parse(Bytes data, std::string_view client_ip,
                                                   std::uint16_t client_port) const {
    auto parsed = parse_mongodb_message(data);
    if (!parsed) return Unexpected(parsed.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(parsed->params), kIdentity);
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

PluginHandle make_mongodb_plugin() { return std::make_shared<const MongodbPlugin>(); }

}  // namespace lurk::tcp
