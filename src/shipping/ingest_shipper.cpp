/*
 * Builds one POST request from the ingest URL and token, then sends each queued detection as JSON
 * to the control server and counts the outcome. IngestRequest::make parses the URL once and
 * prepares the request line and headers, ending at "Content-Length: ". IngestClient::post adds the
 * length and body to a reused buffer and sends them through the shared HttpClient.
 * run_ingest_shipper reuses that one request for every event; a 2xx status counts as shipped, and
 * any other status or transport failure counts as a flush failure.
 */
#include "shipping/ingest_shipper.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "codec/base64.hpp"
#include "codec/decimal.hpp"
#include "log/log.hpp"
#include "net/text.hpp"
#include "net/tls.hpp"
#include "codec/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::telemetry"};

std::expected<std::shared_ptr<IngestClient>, Error> IngestClient::create(std::chrono::milliseconds timeout) {
    auto ctx = make_tls_client_context();
    // A TLS context that cannot be built fails creation, so no client exists without TLS support.
    if (!ctx) return std::unexpected(Error{"TlsBackend(" + debug_io_error(ctx.error()) + ")"});
    // The constructor is private, so std::make_shared cannot reach it and the object is made with
    // new.
    return std::shared_ptr<IngestClient>(new IngestClient(std::make_shared<HttpClient>(std::move(*ctx)), timeout));
}

IngestClient::IngestClient(std::shared_ptr<HttpClient> http, std::chrono::milliseconds timeout)
    : http_(std::move(http)), timeout_(timeout) {}

std::string status_text(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string out = std::to_string(status) + " ";
    // Beast gives "<unknown-status>" for codes it has no reason phrase for; 599, for example,
    // becomes "599 <unknown status code>".
    if (reason == "<unknown-status>")
        out.append("<unknown status code>");
    else
        out.append(reason.data(), reason.size());
    return out;
}

// Control servers take tokens in the query as often as in the user part, so both are hidden.
std::string redact_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    // A URL that does not parse, or has neither a password nor a query, is returned unchanged.
    if (!parsed || (!parsed->has_password() && !parsed->has_query())) return url;
    boost::urls::url u(*parsed);
    if (u.has_password()) u.set_password("***");
    if (u.has_query()) {
        std::string query;
        // Each key is kept as encoded and each value is replaced: "?token=abc&debug" becomes
        // "?token=***&debug", since a key without '=' stays bare.
        for (const auto& p : u.encoded_params()) {
            if (!query.empty()) query.push_back('&');
            query.append(p.key.data(), p.key.size());
            if (p.has_value) query.append("=***");
        }
        u.set_encoded_query(query);
    }
    return std::string(u.buffer());
}

namespace {

// Control bytes other than tab, and DEL, are refused because a CR or LF would end the header line
// early; bytes from 0x80 up pass.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string error_text(std::string_view kind, const IngestRequest& r, const boost::system::error_code& ec) {
    return std::string(kind) + "(" + debug_quoted(r.host_header) + ", " + debug_io_error(ec) + ")";
}

IngestOutcome failure(std::string text) { return IngestOutcome{IngestOutcome::Kind::Error, 0, std::move(text)}; }

IngestOutcome failure(const IngestRequest& r, const HttpFailure& f) {
    using Stage = HttpFailure::Stage;
    // A time-out is reported before the stage, so a connect that timed out reads TimedOut, not
    // Connect.
    if (f.timed_out) return failure("TimedOut(" + debug_quoted(r.host_header) + ")");
    switch (f.stage) {
        case Stage::Lookup:
        case Stage::Connect: return failure(error_text("Connect", r, f.ec));
        case Stage::ServerName: return failure("Tls(\"cannot set server name\")");
        case Stage::Handshake:
        case Stage::Write:
        case Stage::Read: break;
    }
    return failure(error_text("Request", r, f.ec));
}

}  // namespace

std::expected<IngestRequest, std::string> IngestRequest::make(const std::string& url,
                                                              const std::optional<std::string>& token) {
    auto parsed = boost::urls::parse_uri(url);
    // parse_uri needs a scheme, so a relative URL such as "host/path" fails here.
    if (!parsed) return std::unexpected("Builder(RelativeUrlWithoutBase)");
    const auto& u = *parsed;
    IngestRequest r;
    HttpTarget& t = r.target;
    if (u.scheme_id() == boost::urls::scheme::https) {
        t.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return std::unexpected("Builder(UnsupportedScheme(" + debug_quoted(std::string(u.scheme())) + "))");
    }
    if (!u.has_authority() || u.host_address().empty()) return std::unexpected("Builder(EmptyHost)");
    if (token && !valid_header_value(*token)) return std::unexpected("Builder(InvalidHeaderValue(\"x-ingest-token\"))");
    t.host = std::string(u.host_address());
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    boost::system::error_code ec;
    auto address = asio::ip::make_address(t.host, ec);
    // Anything else, a port out of range included, goes to the resolver, which reports it.
    if (!ec && t.port.size() <= 5 && t.port.find_first_not_of("0123456789") == std::string::npos) {
        if (const auto port = codec::parse_decimal<std::uint16_t>(t.port)) {
            t.address = address;
            t.port_number = *port;
        }
    }
    // server_name is set only when no literal address was taken, so a name host gets one and an IP
    // literal does not.
    t.server_name = !t.address;
    // The Host header keeps the port as written, e.g. "example.com:8443", and also builds the
    // origin.
    r.host_header = std::string(u.encoded_host_and_port());
    t.origin = (t.tls ? "https://" : "http://") + r.host_header;
    std::string path(u.encoded_target());
    // encoded_target carries the path and query; a URL with neither posts to "/".
    if (path.empty()) path = "/";
    r.head = "POST " + path + " HTTP/1.1\r\nHost: " + r.host_header +
             "\r\nContent-Type: application/json\r\nAccept: */*\r\n";
    // Credentials in the URL go out as Basic authentication, decoded first, as curl and the usual
    // client libraries send them; Base64 keeps any byte of them out of the header syntax. The head is
    // never logged, and the logged URL masks the password.
    if (u.has_userinfo()) {
        const std::string user = u.user();
        const std::string password = u.password();
        if (!user.empty() || !password.empty())
            r.head += "Authorization: Basic " + codec::base64_encode(as_bytes(user + ":" + password)) + "\r\n";
    }
    if (token) r.head += "X-Ingest-Token: " + *token + "\r\n";
    // The head stops after this label, so post can append each body's length, the blank line and
    // the body.
    r.head += "Content-Length: ";
    return r;
}

asio::awaitable<IngestOutcome> IngestClient::post(const IngestRequest& r, std::string_view body) {
    // The deadline is taken when the call starts and bounds the whole send, from connecting to the
    // response head.
    const HttpBounds bounds{std::chrono::steady_clock::now() + timeout_, {}, {}, {}};
    // assign and append reuse wire_'s capacity, so repeated POSTs of similar size do not
    // reallocate.
    wire_.assign(r.head);
    wire_.append(std::to_string(body.size()));
    wire_.append("\r\n\r\n");
    wire_.append(body);
    HttpStatusReader reader;
    auto sent = co_await http_->send(r.target, wire_, reader, bounds);
    if (!sent) co_return failure(r, sent.error());
    // Any status the reader got is returned here; run_ingest_shipper decides which ones count as
    // success.
    co_return IngestOutcome{IngestOutcome::Kind::Status, reader.status, {}};
}

asio::awaitable<void> run_ingest_shipper(DetectionReceiver receiver, std::shared_ptr<IngestClient> client,
                                         std::string url, std::optional<std::string> token,
                                         std::shared_ptr<TelemetryStats> stats) {
    // A URL or token that cannot make a request fails every event alike.
    const auto request = IngestRequest::make(url, token);
    DetectionEvent event;
    while (co_await receiver.receive(event) == DetectionReceiver::Status::Event) {
        const std::string_view protocol = event.protocol;
        // Starts as an error, so when the request could not be built, its error text is what each
        // event reports.
        IngestOutcome outcome{IngestOutcome::Kind::Error, 0, {}};
        if (request)
            outcome = co_await client->post(*request, event.to_json());
        else
            outcome.error = request.error();
        event = DetectionEvent{};
        // Only 200 to 299 counts as shipped; a 3xx, 4xx or 5xx status is counted as a flush
        // failure, the same as a transport error.
        if (outcome.kind == IngestOutcome::Kind::Status && outcome.status >= 200 && outcome.status <= 299) {
            stats->events_shipped.fetch_add(1, std::memory_order_relaxed);
            LURK_DEBUG(kLog, "ingested detection to control server", log::text("protocol", protocol));
        } else if (outcome.kind == IngestOutcome::Kind::Status) {
            stats->flush_failures.fetch_add(1, std::memory_order_relaxed);
            LURK_ERROR(kLog, "control server rejected detection", log::display("status", status_text(outcome.status)));
        } else {
            stats->flush_failures.fetch_add(1, std::memory_order_relaxed);
            LURK_ERROR(kLog, "failed to POST detection to control server", log::debug("e", outcome.error));
        }
    }
}

}  // namespace lurk
