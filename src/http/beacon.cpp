/*
 * Turns one beacon request head into a reply and, for a valid token, one detection event, with no
 * I/O of its own. evaluate_beacon_request splits the target, reads the token and redirect kind
 * from the path segments, and builds the event from the peer, the User-Agent and the decoded query
 * pairs. handle_beacon_request then logs, sends and counts that event, and make_beacon_reply picks
 * a pixel, a redirect or the fingerprint page. Only the pixel image, built once, is kept between
 * calls.
 */
#include "http/beacon.hpp"

#include <array>
#include <unordered_map>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "codec/percent.hpp"
#include "log/log.hpp"
#include "net/text.hpp"
#include "codec/text.hpp"
#include "codec/utf8.hpp"
#include "codec/base64.hpp"
#include "util/time.hpp"

namespace lurk::http {
namespace {

namespace bhttp = boost::beast::http;

static constinit lurk::log::Target kLog{"lurkmere_sink::http::server"};

constexpr std::string_view kPixelBase64 = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

// The page measures the browser, reports back through an image request under its own path and
// then moves on; the noscript refresh covers browsers without scripting.
constexpr std::string_view kPageTemplate =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><title>Loading...</title></head>\n"
    "<body>\n"
    "<script>\n"
    "(function(){\n"
    "  var d = {\n"
    "    sr: screen.width + 'x' + screen.height,\n"
    "    tz: Intl.DateTimeFormat().resolvedOptions().timeZone,\n"
    "    lang: navigator.language,\n"
    "    plat: navigator.platform\n"
    "  };\n"
    "  var img = new Image();\n"
    "  img.src = window.location.pathname + '/fp?' +\n"
    "    'sr=' + encodeURIComponent(d.sr) +\n"
    "    '&tz=' + encodeURIComponent(d.tz) +\n"
    "    '&lang=' + encodeURIComponent(d.lang) +\n"
    "    '&plat=' + encodeURIComponent(d.plat);\n"
    "  img.onload = img.onerror = function() {\n"
    "    window.location.href = '%DEST%';\n"
    "  };\n"
    "  setTimeout(function() { window.location.href = '%DEST%'; }, 3000);\n"
    "})();\n"
    "</script>\n"
    "<noscript><meta http-equiv=\"refresh\" content=\"0;url=%DEST%\"></noscript>\n"
    "</body>\n"
    "</html>";
constexpr std::string_view kPlaceholder = "%DEST%";

// Space (0x20) and DEL (0x7f) are excluded as well as every control and non-ASCII byte.
bool is_visible_ascii(unsigned char c) { return c >= 0x21 && c <= 0x7e; }

// A scheme per RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The first character is checked alone because the loop below would also accept a leading
    // digit, "+", "-" or ".".
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

bool beacon_target_acceptable(std::string_view target) {
    if (target.empty()) return false;
    for (unsigned char c : target)
        if (!is_visible_ascii(c)) return false;
    return true;
}

BeaconTarget split_beacon_target(std::string_view target, bool is_connect) {
    // An authority-form target gives an empty path, which parse_beacon_path treats as having no
    // token.
    if (is_connect) return {};
    // "*" comes back as the path itself; it later fails the token check, so it gets only a pixel.
    if (target == "*") return {"*", std::nullopt};
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

    std::string_view rest = target;
    if (rest.empty() || rest.front() != '/') {
        auto colon = rest.find("://");
        if (colon == std::string_view::npos || !is_scheme(rest.substr(0, colon))) return {};
        // Skip the authority: it ends where the path or the query begins.
        rest = rest.substr(colon + 3);
        auto end = rest.find_first_of("/?");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }

    BeaconTarget out;
    auto q = rest.find('?');
    out.path = rest.substr(0, q);
    if (q != std::string_view::npos) out.query = rest.substr(q + 1);
    if (out.path.empty()) out.path = "/";
    return out;
}

std::optional<std::string> beacon_user_agent(const BeaconRequest& request) {
    auto it = request.find(bhttp::field::user_agent);
    if (it == request.end()) return std::nullopt;
    std::string_view value(it->value().data(), it->value().size());
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
    return std::string(value);
}

bool is_beacon_token(std::string_view segment) {
    // Fewer than eight characters, or any character outside letters, digits and "-", makes the
    // token invalid.
    if (segment.size() < 8) return false;
    for (unsigned char c : segment) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

BeaconPath parse_beacon_path(std::string_view path) {
    BeaconPath out;
    auto start = path.find_first_not_of('/');
    // A path of only slashes, or an empty one, leaves the default: empty token, not valid.
    if (start == std::string_view::npos) return out;
    std::string_view rest = path.substr(start);

    // Segments are split at every "/", empty ones kept; only the first three matter.
    std::array<std::optional<std::string_view>, 3> seg;
    // The loop runs at least once, so seg[0] is always set. For "//abcdefgh/slow_redirect/fp/x"
    // the segments are "abcdefgh", "slow_redirect" and "fp"; the remaining "x" is ignored.
    for (std::size_t i = 0; i < seg.size(); ++i) {
        auto slash = rest.find('/');
        seg[i] = rest.substr(0, slash);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }

    out.token = *seg[0];
    out.token_valid = is_beacon_token(out.token);
    static constexpr std::string_view kFast = "fast_redirect", kSlow = "slow_redirect";
    // redirect_type is pointed at these static texts, not at the path, so it stays valid after the
    // request is gone.
    if (seg[1] == kFast) out.redirect_type = kFast;
    if (seg[1] == kSlow) out.redirect_type = kSlow;
    out.fingerprint = seg[2] && *seg[2] == "fp";
    return out;
}

std::string percent_decode_value(std::string_view value) {
    std::string out = codec::percent_decode(value);
    // A malformed decode is reported as written: "%FF" decodes to a lone 0xFF byte, which is not
    // UTF-8, so "%FF" is kept.
    if (!codec::is_valid_utf8(out)) return std::string(value);
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_beacon_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    // Where each key sits, so a query of thousands of pieces stays linear.
    std::unordered_map<std::string_view, std::size_t> index;
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // A piece without "=" is dropped. For "a=1&b&a=3" the result is [(a,3)]: "b" is skipped
        // and the second "a" overwrites the first in place, keeping its first position.
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            std::string value = percent_decode_value(piece.substr(eq + 1));
            auto [it, fresh] = index.try_emplace(key, out.size());
            if (fresh)
                out.emplace_back(std::string(key), std::move(value));
            else
                out[it->second].second = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return out;
}

std::string fingerprint_page_body() {
    std::string out;
    // The template holds the placeholder three times, so this reservation covers the filled page
    // without regrowing.
    out.reserve(kPageTemplate.size() + 3 * kBeaconDestination.size());
    std::string_view rest = kPageTemplate;
    for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
        out.append(rest.substr(0, at));
        out.append(kBeaconDestination);
        rest = rest.substr(at + kPlaceholder.size());
    }
    out.append(rest);
    return out;
}

const std::string& pixel_image() {
    // The text is a constant, so decoding it once gives the same bytes as decoding it per reply.
    static const std::string image = [] {
        auto bytes = codec::base64_decode(kPixelBase64);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }();
    return image;
}

BeaconResponse make_beacon_reply(BeaconReply kind) {
    BeaconResponse res;
    // HTTP/1.1 by default; the connection handler lowers it for HTTP/1.0 clients and sets
    // keep-alive and the payload framing.
    res.version(11);
    switch (kind) {
    case BeaconReply::Pixel:
        res.result(bhttp::status::ok);
        res.set(bhttp::field::content_type, "image/gif");
        res.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate");
        res.set(bhttp::field::pragma, "no-cache");
        res.set(bhttp::field::expires, "0");
        res.body() = pixel_image();
        break;
    case BeaconReply::Redirect:
        res.result(bhttp::status::found);
        res.set(bhttp::field::location, kBeaconDestination);
        res.set(bhttp::field::cache_control, "no-store");
        break;
    case BeaconReply::FingerprintPage:
        res.result(bhttp::status::ok);
        res.set(bhttp::field::content_type, "text/html");
        res.set(bhttp::field::cache_control, "no-store");
        res.body() = fingerprint_page_body();
        break;
    }
    return res;
}

BeaconOutcome evaluate_beacon_request(const BeaconRequest& request, const boost::asio::ip::tcp::endpoint& peer) {
    BeaconOutcome out;
    std::string_view target(request.target().data(), request.target().size());
    BeaconTarget split = split_beacon_target(target, request.method() == bhttp::verb::connect);
    out.path = std::string(split.path);
    BeaconPath parsed = parse_beacon_path(split.path);
    out.token = std::string(parsed.token);
    // An invalid token leaves event empty and reply at its default, Pixel, so every such request
    // still gets an image.
    if (!parsed.token_valid) return out;
    out.redirect_type = parsed.redirect_type;

    out.user_agent = beacon_user_agent(request);

    DetectionEvent ev;
    ev.protocol = "http";
    ev.detection_type = "HTTP_BEACON";
    ev.evidence_depth = "discovery";
    ev.timestamp = rfc3339_event_now();
    ev.client_ip = ip_text(peer.address());
    ev.client_port = peer.port();
    ev.transport = "tcp";
    ev.application = out.user_agent;
    ev.qname = out.token;
    // Query keys are prefixed with "fp_", so they cannot replace the "path" and "user_agent"
    // entries set here.
    ev.raw_params.emplace("path", std::string(split.path));
    if (out.user_agent) ev.raw_params.emplace("user_agent", *out.user_agent);
    if (split.query && !split.query->empty()) {
        for (auto& [key, value] : parse_beacon_query(*split.query))
            ev.raw_params.insert_or_assign("fp_" + key, std::move(value));
    }
    out.event = std::move(ev);

    // fast_redirect always redirects. slow_redirect first serves the fingerprint page, whose
    // script requests "<path>/fp?..."; that third "fp" segment gets the redirect. Any other second
    // segment keeps the pixel.
    if (out.redirect_type == "fast_redirect")
        out.reply = BeaconReply::Redirect;
    else if (out.redirect_type == "slow_redirect")
        out.reply = parsed.fingerprint ? BeaconReply::Redirect : BeaconReply::FingerprintPage;
    return out;
}

BeaconResponse handle_beacon_request(const BeaconRequest& request, const boost::asio::ip::tcp::endpoint& peer,
                                     const TelemetrySink& telemetry, DetectionCounters& counters) {
    BeaconOutcome outcome = evaluate_beacon_request(request, peer);
    // Without an event nothing is sent or counted; only a debug line records the path.
    if (!outcome.event) {
        LURK_DEBUG(kLog, "Invalid beacon path, no subdomain found", lurk::log::display("path", outcome.path));
        return make_beacon_reply(outcome.reply);
    }
    LURK_INFO(kLog, "HTTP beacon triggered", lurk::log::display("subdomain", outcome.token),
              lurk::log::debug("redirect_type",
                               debug_optional(outcome.redirect_type
                                                  ? std::optional<std::string>(*outcome.redirect_type)
                                                  : std::nullopt)),
              lurk::log::display("client_ip", outcome.event->client_ip),
              lurk::log::debug("user_agent", debug_optional(outcome.user_agent)),
              lurk::log::display("path", outcome.path));
    telemetry.send(std::move(*outcome.event));
    count_one(counters.http);
    return make_beacon_reply(outcome.reply);
}

}  // namespace lurk::http
