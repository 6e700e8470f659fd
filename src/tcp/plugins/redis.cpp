#include "tcp/plugins/redis.hpp"

#include <chrono>

#include "codec/decimal.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp {
namespace {

// An optional '+' and one or more ASCII digits (leading zeros allowed) that fit 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    const auto v = codec::parse_decimal<std::uint64_t>(s);
    if (!v) return std::nullopt;
    return *v;
}

// The line a buffer ends in has no "\r\n" yet and may still grow: "*", "$+" or "$12\r" are the
// start of valid count lines, "$-" or "$x" are not whatever follows.
bool may_become_count(std::string_view s) {
    if (s.ends_with('\r')) s.remove_suffix(1);
    return s.empty() || s == "+" || parse_count(s).has_value();
}

// Splits at every "\r\n"; a text ending in "\r\n" yields a last empty line.
std::vector<std::string_view> split_crlf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find("\r\n", start);
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

SessionResult<RedisParams> parse_resp(std::string_view text) {
    const auto lines = split_crlf(text);
    // A count line cut by the end of a read ("*", "*1", "*12\r") waits for the rest of it.
    if (lines.size() == 1 && may_become_count(lines[0].substr(1))) return Unexpected(SessionError::incomplete());
    const auto count = parse_count(lines[0].substr(1));
    if (!count) return Unexpected(SessionError::invalid("Invalid array length"));
    if (*count == 0) return Unexpected(SessionError::invalid("Empty command"));

    std::vector<std::string> elements;
    std::size_t i = 1;
    while (elements.size() < *count) {
        if (i >= lines.size()) return Unexpected(SessionError::incomplete());
        const std::string_view line = lines[i++];
        if (line.empty() || line.front() != '$') continue;
        const auto len = parse_count(line.substr(1));
        if (!len && i == lines.size() && may_become_count(line.substr(1))) return Unexpected(SessionError::incomplete());
        if (!len) return Unexpected(SessionError::invalid("Invalid bulk string length"));
        if (i >= lines.size() || lines[i].size() < *len) return Unexpected(SessionError::incomplete());
        const std::string_view element = lines[i++].substr(0, *len);
        // A length that cuts a character in two leaves no text to name.
        if (!codec::is_valid_utf8(element)) return Unexpected(SessionError::invalid("Bulk string splits a character"));
        elements.emplace_back(element);
    }
    return classify_redis_command(elements);
}

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

SessionResult<RedisParams> classify_redis_command(const std::vector<std::string>& elements) {
    RedisParams params;
    std::string command = to_upper_full(elements.front());
    const std::size_t args = elements.size() - 1;
    if (command == "AUTH") {
        if (args == 1) {
            params.emplace("user", elements[1]);
            params.emplace("password", elements[1]);
        } else if (args == 2) {
            params.emplace("user", elements[1]);
            params.emplace("password", elements[2]);
        } else {
            return Unexpected(SessionError::invalid("Invalid AUTH command"));
        }
    } else if (args > 0) {
        std::string joined = elements[1];
        for (std::size_t k = 2; k < elements.size(); ++k) {
            joined += ' ';
            joined += elements[k];
        }
        params.emplace("args", std::move(joined));
    }
    params.emplace("command", std::move(command));
    return params;
}

SessionResult<RedisParams> parse_redis_command(Bytes data) {
    const std::string_view text = as_text(data);
    if (auto e = accumulated_utf8_error(text)) return Unexpected(std::move(*e));
    if (!text.starts_with('*')) {
        const auto tokens = split_unicode_white_space(text);
        if (tokens.empty()) return Unexpected(SessionError::incomplete());
        return classify_redis_command(std::vector<std::string>(tokens.begin(), tokens.end()));
    }
    return parse_resp(text);
}

SessionResult<DetectionEvent> RedisPlugin::parse(Bytes data, std::string_view client_ip,
                                                 std::uint16_t client_port) const {
    auto params = parse_redis_command(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make("redis", std::string(client_ip), client_port), std::move(*params), kIdentity);
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> RedisPlugin::run_session(Stream stream, Peer peer) const {
    Session s(std::move(stream), std::move(peer), {std::chrono::seconds(10), 4096});
    for (;;) {
        auto params = co_await s.accumulate([](Bytes b) { return parse_redis_command(b); });
        if (!params) co_return Unexpected(params.error());
        if (params->at("command") != "AUTH") {
            // Whatever followed the command in the buffer goes with it. Clients and tools wait for
            // this answer (a PING, INFO or COMMAND first) before they send AUTH.
            s.buffer().clear();
            (void)co_await s.write(kRedisNoAuth);
            continue;
        }
        DetectionEvent ev = s.new_event("redis", std::move(*params), kIdentity);
        (void)co_await s.write_last(kRedisAuthRefusal);
        co_return ev;
    }
}

PluginHandle make_redis_plugin() { return std::make_shared<const RedisPlugin>(); }

}  // namespace lurk::tcp
