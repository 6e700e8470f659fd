#pragma once
// Beacon request handling: a request head in, a reply (and at most one detection) out, no I/O.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "telemetry/counters.hpp"
#include "telemetry/sink.hpp"

namespace lurk::http {

using BeaconRequest = boost::beast::http::request_header<>;
using BeaconResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Where redirects and the fingerprint page send the browser. Inserted into the page unescaped, so
// it must stay free of quotes.
inline constexpr std::string_view kBeaconDestination = "https://www.wikipedia.org/";

// The request target split the way the handler reads it.
struct BeaconTarget {
    std::string_view path;
    std::optional<std::string_view> query;
};
// Whether a request target may be handled at all: every byte visible ASCII. Anything else ends
// the connection as a malformed request, so paths, tokens and query pieces are always ASCII text.
bool beacon_target_acceptable(std::string_view target);

// Origin form "/p?q", absolute form "http://h/p?q" (path "/" when it has none), authority form
// (CONNECT host:port, path empty) and "*". A fragment is not part of either piece.
BeaconTarget split_beacon_target(std::string_view target, bool is_connect);

// The User-Agent as it may be reported: visible ASCII and tabs only, otherwise none.
std::optional<std::string> beacon_user_agent(const BeaconRequest& request);

// The first path segment after the leading slashes, and the second and third when present.
struct BeaconPath {
    std::string_view token;
    bool token_valid = false;
    std::optional<std::string_view> redirect_type;  // "fast_redirect" or "slow_redirect", constant texts
    bool fingerprint = false;
};
BeaconPath parse_beacon_path(std::string_view path);
bool is_beacon_token(std::string_view segment);

// Percent-decodes a query value; "+" stays, malformed escapes stay as written, and a result that
// is not UTF-8 gives back the value undecoded.
std::string percent_decode_value(std::string_view value);
// key=value pairs in order, later equal keys replacing earlier ones; keys are never decoded.
std::vector<std::pair<std::string, std::string>> parse_beacon_query(std::string_view query);

enum class BeaconReply { Pixel, Redirect, FingerprintPage };
BeaconResponse make_beacon_reply(BeaconReply kind);
// The page template with the destination filled in.
std::string fingerprint_page_body();
// The transparent 1x1 GIF of the pixel reply.
const std::string& pixel_image();

// What one request amounts to, before anything is logged, sent or counted. Owns what it holds, so
// it may outlive the request.
struct BeaconOutcome {
    BeaconReply reply = BeaconReply::Pixel;
    std::string path;
    std::string token;                              // the first segment, valid or not
    std::optional<std::string_view> redirect_type;  // a constant text
    std::optional<std::string> user_agent;
    std::optional<DetectionEvent> event;            // present exactly when the token is valid
};
BeaconOutcome evaluate_beacon_request(const BeaconRequest& request, const boost::asio::ip::tcp::endpoint& peer);

// Logs, sends the event, counts it and builds the reply. Never fails and never waits.
BeaconResponse handle_beacon_request(const BeaconRequest& request, const boost::asio::ip::tcp::endpoint& peer,
                                     const TelemetrySink& telemetry, DetectionCounters& counters);

}  // namespace lurk::http
