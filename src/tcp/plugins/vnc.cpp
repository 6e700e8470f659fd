#include "tcp/plugins/vnc.hpp"

#include <chrono>

#include "codec/hex.hpp"
#include "codec/reader.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp {

namespace {

constexpr std::string_view kProtocol = "vnc";
constexpr std::uint8_t kVncAuthentication = 2;

// The RFB parameters name no identity field: the user name is made from the captured response.
constexpr IdentityKeys kNoIdentity{};

}  // namespace

SessionResult<VncParams> parse_vnc_version(Bytes data) {
    codec::Reader r(data);
    Bytes head = r.bytes(12);
    if (!r.ok()) return Unexpected(SessionError::incomplete());
    std::string_view text = as_text(head);
    if (!codec::is_valid_utf8(text)) return Unexpected(SessionError::invalid("Invalid UTF-8"));
    if (!text.starts_with("RFB ")) return Unexpected(SessionError::invalid("Not RFB protocol"));
    VncParams params;
    params["client_version"] = std::string(trim_unicode_white_space(text));
    return params;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> VncPlugin::handle(Stream stream, Peer peer) const {
    return run_session(std::move(stream), std::move(peer));
}

boost::asio::awaitable<SessionResult<DetectionEvent>> VncPlugin::run_session(Stream stream, Peer peer) const {
    using namespace std::chrono_literals;
    Session session(std::move(stream), std::move(peer), SessionOptions{.timeout = 10s, .read_size = 256});

    if (auto w = co_await session.write_required(kVncServerVersion); !w) co_return Unexpected(w.error());

    // Each step reads once and looks only at that read; bytes beyond what it needs are dropped.
    auto version = co_await session.read();
    if (!version) co_return Unexpected(version.error());
    auto parsed = parse_vnc_version(*version);
    if (!parsed) co_return Unexpected(parsed.error());
    VncParams params = std::move(*parsed);

    if (auto w = co_await session.write_required(Bytes(kVncSecurityTypes)); !w) co_return Unexpected(w.error());

    auto choice = co_await session.read();
    if (!choice) {
        if (choice.error().is_read_timeout()) co_return Unexpected(SessionError::invalid("Security type timeout"));
        if (choice.error().is_connection_closed())
            co_return session.new_event(kProtocol, std::move(params), kNoIdentity);
        co_return Unexpected(choice.error());
    }
    const std::uint8_t type = choice->front();
    params["selected_security_type"] = std::to_string(type);
    if (type != kVncAuthentication) {
        (void)co_await session.write_last(kVncAuthFailed);
        co_return session.new_event(kProtocol, std::move(params), kNoIdentity);
    }

    if (auto w = co_await session.write_required(Bytes(kVncChallenge)); !w) co_return Unexpected(w.error());

    // Whatever goes wrong from here on, what was captured so far is still a detection.
    auto response = co_await session.read();
    if (!response || response->size() < 16) co_return session.new_event(kProtocol, std::move(params), kNoIdentity);
    std::string digits = codec::hex_encode(response->first(16));
    DetectionEvent event = session.new_event(kProtocol);
    event.username = "tw_vnc_" + digits;
    event.evidence_depth = "attribution";
    params["auth_response"] = std::move(digits);
    event.raw_params = std::move(params);
    (void)co_await session.write_last(kVncAuthFailed);
    co_return event;
}

SessionResult<DetectionEvent> VncPlugin::parse(Bytes data, std::string_view client_ip,
                                               std::uint16_t client_port) const {
    auto params = parse_vnc_version(data);
    if (!params) return Unexpected(params.error());
    return with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params),
                       kNoIdentity);
}

PluginHandle make_vnc_plugin() { return std::make_shared<const VncPlugin>(); }

}  // namespace lurk::tcp
