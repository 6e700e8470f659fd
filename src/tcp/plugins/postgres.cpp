/*
 * Parses a PostgreSQL client's start-up packet and runs a session that declines TLS, records the
 * StartupMessage parameters and refuses the login with a fixed error. parse_postgres_startup reads
 * the length and code, bounds the length and builds a DetectionEvent from the body. run_session
 * hands that parser to Session::accumulate until a whole packet is buffered. It then reads the
 * code again from the session buffer to choose the reply: an SSLRequest gets "N" and the loop
 * reads on, a CancelRequest ends with an error, and a StartupMessage gets the error response and
 * its event is returned.
 */
#include "tcp/plugins/postgres.hpp"

#include <chrono>

#include "codec/reader.hpp"
#include "log/log.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "net/text.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {
namespace {

static constinit log::Target kLog{"lurkmere_sink::tcp::plugins::postgres"};

constexpr std::size_t kSslRequestSize = 8;

// Parameter pairs (name NUL value NUL ... NUL) of a StartupMessage body.
void read_parameters(codec::Reader r, std::unordered_map<std::string, std::string>& out) {
    while (!r.empty()) {
        if (!r.has(0)) return;
        std::string name = codec::utf8_lossy(r.cstring());
        if (name.empty()) return;  // the terminating NUL
        // insert_or_assign keeps the last value of a repeated name; a value with no NUL after it
        // runs to the end of the body.
        out.insert_or_assign(std::move(name), codec::utf8_lossy(r.until_or_rest(0)));
    }
}

// The Code of a start-up packet the parser has already accepted.
std::uint32_t packet_code(Bytes packet) {
    codec::Reader r(packet);
    // The first word is the length, so the code is the second big-endian word.
    r.skip(4);
    return r.u32be();
}

}  // namespace

SessionResult<DetectionEvent> parse_postgres_startup(Bytes data, std::string_view client_ip,
                                                     std::uint16_t client_port) {
    codec::Reader r(data);
    const std::uint32_t length = r.u32be();
    const std::uint32_t code = r.u32be();
    // Both words are read before one check, so any input under 8 bytes asks for more.
    if (!r.ok()) return Unexpected(SessionError::incomplete());
    // The length counts itself and the code, so 8 is an empty body; the upper bound limits how
    // much a client can make the session buffer.
    if (length < kPgMinLength || length > kPgMaxLength)
        return Unexpected(SessionError::invalid("Invalid message length"));
    // For example, length 40 needs 32 body bytes; with only 30 after the header the sub-reader
    // fails r and the check below answers Incomplete.
    const codec::Reader body = r.sub(length - kPgMinLength);
    if (!r.ok()) return Unexpected(SessionError::incomplete());

    DetectionEvent ev = DetectionEvent::make("postgresql", std::string(client_ip), client_port);
    switch (code) {
        case kPgProtocol3:
            read_parameters(body, ev.raw_params);
            break;
        case kPgCancelRequest:
            // Marker packets return before with_params, so they carry no user, database or
            // application.
            ev.raw_params.emplace("cancel_request", "true");
            return ev;
        case kPgSslRequest:
            ev.raw_params.emplace("ssl_request", "true");
            return ev;
        default:
            // Any other code, including a protocol version other than 3.0, is answered as not this
            // protocol.
            return Unexpected(SessionError::not_this_protocol());
    }
    EventParams params = std::move(ev.raw_params);
    ev = with_params(std::move(ev), std::move(params),
                     {.user = "user", .database = "database", .application = "application_name"});
    // Only a StartupMessage with a "user" parameter is marked as attribution.
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> PostgresPlugin::run_session(Stream stream, Peer peer) const {
    Session s(std::move(stream), std::move(peer), {std::chrono::seconds(5), 4096});
    const std::string ip = s.client_ip();
    const std::uint16_t port = s.peer().port();
    for (;;) {
        // accumulate calls the parser on the whole buffer as it grows; ip and port are captured by
        // reference and outlive each call.
        auto ev = co_await s.accumulate([&](Bytes b) { return parse_postgres_startup(b, ip, port); });
        if (!ev) co_return Unexpected(ev.error());
        // Decided by the packet's code, not the map: a StartupMessage may carry a parameter of any name.
        const std::uint32_t code = packet_code(s.buffer());
        if (code == kPgSslRequest) {
            LURK_DEBUG(kLog, "SSL request received, declining", log::display("peer_addr", endpoint_text(s.peer())));
            // A single "N" tells the client TLS is not on offer, and it goes on in plain text.
            if (auto w = co_await s.write_required(std::string_view("N")); !w) co_return Unexpected(w.error());
            // Only the request itself goes; a StartupMessage sent right behind it is read next.
            s.consume(kSslRequestSize);
            // The loop parses again from the bytes left behind the consumed request.
            continue;
        }
        if (code == kPgCancelRequest) co_return Unexpected(SessionError::invalid("Cancel request"));
        (void)co_await s.write_last(Bytes(kPgErrorResponse));
        co_return std::move(*ev);
    }
}

PluginHandle make_postgres_plugin() { return std::make_shared<const PostgresPlugin>(); }

}  // namespace lurk::tcp
