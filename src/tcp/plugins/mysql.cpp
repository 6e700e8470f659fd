#include "tcp/plugins/mysql.hpp"

#include <chrono>
#include <cstdio>

#include "codec/reader.hpp"
#include "log/log.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "net/text.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {
namespace {

static constinit log::Target kLog{"lurkmere_sink::tcp::plugins::mysql"};

constexpr std::string_view kServerVersion = "5.7.42-tripwire";
constexpr std::string_view kAuthPlugin = "mysql_native_password";
// Protocol 4.1, secure connection and connect-with-database: without the last, clients that are
// asked for a database set the flag in their answer but leave the database out.
constexpr std::uint16_t kCapabilitiesLow = 0x8208;
constexpr std::uint16_t kCapabilitiesHigh = 0x0008;  // plugin authentication
constexpr std::uint8_t kCharset = 45;

using Params = std::unordered_map<std::string, std::string>;

void put_u16le(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put_u24_header(std::vector<std::uint8_t>& out, std::size_t payload, std::uint8_t seq) {
    out[0] = static_cast<std::uint8_t>(payload & 0xff);
    out[1] = static_cast<std::uint8_t>((payload >> 8) & 0xff);
    out[2] = static_cast<std::uint8_t>((payload >> 16) & 0xff);
    out[3] = seq;
}

// The database of a HandshakeResponse41, read from just after the user name's NUL: the auth
// response comes first, framed as the client's flags say.
std::optional<std::string> read_database(codec::Reader r, std::uint32_t flags) {
    if (flags & kMysqlLenencClientData) {
        const std::uint8_t len = r.u8();
        if (len >= 251) return std::nullopt;  // a multi-byte length: not followed here
        r.skip(len);
    } else if (flags & kMysqlSecureConnection) {
        (void)r.prefixed8();
    } else {
        (void)r.cstring();
    }
    if (r.empty()) return std::nullopt;
    const Bytes name = r.cstring();
    if (!r.ok()) return std::nullopt;
    std::string db = codec::utf8_lossy(name);
    if (db.empty()) return std::nullopt;
    return db;
}

constexpr IdentityKeys kIdentity{.user = "user", .database = "database"};

}  // namespace

std::vector<std::uint8_t> build_mysql_greeting() {
    std::vector<std::uint8_t> g(4, 0);
    g.push_back(10);  // protocol version
    put_text(g, kServerVersion);
    g.push_back(0);
    g.insert(g.end(), {1, 0, 0, 0});  // connection id
    g.insert(g.end(), kMysqlChallenge, kMysqlChallenge + 8);
    g.push_back(0);  // filler
    put_u16le(g, kCapabilitiesLow);
    g.push_back(kCharset);
    put_u16le(g, 0);  // status
    put_u16le(g, kCapabilitiesHigh);
    g.push_back(21);  // auth-plugin-data length
    g.insert(g.end(), 10, 0);
    g.insert(g.end(), kMysqlChallenge + 8, kMysqlChallenge + 20);
    g.push_back(0);
    put_text(g, kAuthPlugin);
    g.push_back(0);
    put_u24_header(g, g.size() - 4, 0);
    return g;
}

std::vector<std::uint8_t> build_mysql_access_denied(std::string_view user) {
    // Header placeholder, then the ERR marker, error code 1045 and the SQL-state marker.
    std::vector<std::uint8_t> p{0, 0, 0, 0, 0xFF, 0x15, 0x04, '#'};
    put_text(p, "28000");
    put_text(p, "Access denied for user '");
    put_text(p, user);
    put_text(p, "'@'honeypot'");
    put_u24_header(p, p.size() - 4, 2);
    return p;
}

SessionResult<Params> parse_handshake_response(Bytes data) {
    codec::Reader frame(data);
    const std::uint32_t length = frame.u24le();
    frame.skip(1);  // sequence id
    codec::Reader payload = frame.sub(length);
    if (!frame.ok()) return Unexpected(SessionError::incomplete());
    if (length < 32) return Unexpected(SessionError::invalid("Payload too short"));

    const std::uint32_t flags = payload.u32le();
    payload.skip(28);  // max packet size, character set, filler
    const Bytes user = payload.cstring();
    if (!payload.ok()) return Unexpected(SessionError::invalid("Username not null-terminated"));

    Params params;
    params.emplace("user", codec::utf8_lossy(user));
    char caps[11];
    std::snprintf(caps, sizeof caps, "0x%08x", flags);
    params.emplace("capabilities", caps);
    if ((flags & kMysqlConnectWithDb) && !payload.empty()) {
        if (auto db = read_database(payload, flags)) params.emplace("database", std::move(*db));
    }
    return params;
}

SessionResult<DetectionEvent> MysqlPlugin::parse(Bytes data, std::string_view client_ip,
                                                 std::uint16_t client_port) const {
    auto params = parse_handshake_response(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make("mysql", std::string(client_ip), client_port), std::move(*params), kIdentity);
    ev.evidence_depth = "attribution";
    return ev;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> MysqlPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), std::move(peer), {std::chrono::seconds(5), 4096});
    LURK_DEBUG(kLog, "Sending MySQL greeting", log::display("peer_addr", endpoint_text(s.peer())));
    if (auto w = co_await s.write_required(Bytes(greeting)); !w) co_return Unexpected(w.error());

    auto params = co_await s.accumulate([](Bytes b) { return parse_handshake_response(b); });
    if (!params) co_return Unexpected(params.error());

    const auto reply = build_mysql_access_denied(params->at("user"));
    DetectionEvent ev = s.new_event("mysql", std::move(*params), kIdentity);
    (void)co_await s.write_last(Bytes(reply));
    co_return ev;
}

PluginHandle make_mysql_plugin() { return std::make_shared<const MysqlPlugin>(); }

}  // namespace lurk::tcp
