#include "tcp/plugins/elasticsearch.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "util/text.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "elasticsearch";

constexpr std::string_view kBody =
    R"({"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],)"
    R"("type":"security_exception","reason":"missing authentication credentials"},"status":401})";
static_assert(kBody.size() == 189);

constexpr std::string_view kReply =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"elasticsearch\"\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 189\r\n"
    "Connection: close\r\n"
    "\r\n"
    R"({"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],)"
    R"("type":"security_exception","reason":"missing authentication credentials"},"status":401})";
static_assert(kReply.size() == 337);

using ParamMap = std::unordered_map<std::string, std::string>;

// Decodes the code point starting at s[i] of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) return {b0, 1};
    if (b0 < 0xE0) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
    if (b0 < 0xF0) return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white-space run starting at i (0 when s[i] is not white space).
std::size_t space_at(std::string_view s, std::size_t i) {
    auto [c, len] = decode_at(s, i);
    return is_white_space(c) ? len : 0;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t n = space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = begin;  // one past the last byte that is not white space
    for (std::size_t i = begin; i < s.size();) {
        std::size_t n = space_at(s, i);
        if (n == 0) {
            n = decode_at(s, i).second;
            end = i + n;
        }
        i += n;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size()) {
            std::size_t n = space_at(s, i);
            if (n == 0) break;
            i += n;
        }
        const std::size_t start = i;
        while (i < s.size() && space_at(s, i) == 0) i += decode_at(s, i).second;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// "Basic <base64 of user:password>", scheme in any case; anything else captures nothing.
void capture_basic(std::string_view value, ParamMap& params) {
    if (!starts_with_nocase(value, "basic ")) return;
    auto decoded = base64_decode(value.substr(6));
    if (!decoded) return;
    std::string_view plain = as_text(*decoded);
    if (!is_valid_utf8(plain)) return;
    const std::size_t colon = plain.find(':');
    if (colon == std::string_view::npos) return;
    params["user"] = std::string(plain.substr(0, colon));
    params["password"] = std::string(plain.substr(colon + 1));
}

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

std::string_view elasticsearch_401_reply() { return kReply; }

SessionResult<ParamMap> parse_elasticsearch_request(Bytes data) {
    const std::string_view text = as_text(data);
    if (auto e = accumulated_utf8_error(text)) return Unexpected(std::move(*e));
    if (text.find("\r\n\r\n") == std::string_view::npos) return Unexpected(SessionError::incomplete());

    ParamMap params;
    bool first = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        if (first) {
            first = false;
            auto w = words(line);
            if (w.size() >= 2) {
                params["method"] = std::string(w[0]);
                params["path"] = std::string(w[1]);
            }
            continue;
        }
        // Every later line counts, the blank line and any body behind it included.
        if (starts_with_nocase(line, "authorization:")) {
            capture_basic(trim(line.substr(line.find(':') + 1)), params);
        } else if (starts_with_nocase(line, "user-agent:")) {
            params["user_agent"] = std::string(trim(line.substr(line.find(':') + 1)));
        }
    }
    if (!params.contains("user")) params["no_auth"] = "true";
    return params;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> ElasticsearchPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, SessionOptions{read_timeout_, 4096});
    auto params = co_await s.accumulate(parse_elasticsearch_request);
    if (!params) co_return Unexpected(params.error());
    DetectionEvent ev = s.new_event(kProtocol, std::move(*params), kIdentity);
    (void)co_await s.write_last(kReply);
    co_return ev;
}

SessionResult<DetectionEvent> ElasticsearchPlugin::parse(Bytes data, std::string_view client_ip,
                                                         std::uint16_t client_port) const {
    auto params = parse_elasticsearch_request(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params), kIdentity);
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

PluginHandle make_elasticsearch_plugin() { return std::make_shared<const ElasticsearchPlugin>(); }

}  // namespace lurk::tcp
