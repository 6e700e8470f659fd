#include "telemetry_ingest.hpp"

#include <cerrno>
#include <type_traits>
#include <vector>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "codec/decimal.hpp"
#include "log/log.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::telemetry"};

std::expected<std::shared_ptr<IngestClient>, Error> IngestClient::create(std::chrono::milliseconds timeout) {
    boost::system::error_code ec;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths(ec);
    if (ec) return std::unexpected(Error{"TlsBackend(" + debug_io_error(ec) + ")"});
    ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected(Error{"TlsBackend(" + debug_io_error(ec) + ")"});
    return std::shared_ptr<IngestClient>(new IngestClient(std::move(ctx), timeout));
}

std::string status_text(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string out = std::to_string(status) + " ";
    if (reason == "<unknown-status>")
        out.append("<unknown status code>");
    else
        out.append(reason.data(), reason.size());
    return out;
}

// Control servers take tokens in the query as often as in the user part, so both are hidden.
std::string redact_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || (!parsed->has_password() && !parsed->has_query())) return url;
    boost::urls::url u(*parsed);
    if (u.has_password()) u.set_password("***");
    if (u.has_query()) {
        std::string query;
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

// A response body is drained, not kept, so the connection can carry the next request; a larger one
// is not worth waiting for and the connection is dropped instead.
constexpr std::uint64_t kMaxDrainedBody = 64 * 1024;

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string error_text(std::string_view kind, const IngestRequest& r, const boost::system::error_code& ec) {
    return std::string(kind) + "(" + debug_quoted(r.host_header) + ", " + debug_io_error(ec) + ")";
}

IngestOutcome failure(std::string text) { return IngestOutcome{IngestOutcome::Kind::Error, 0, std::move(text)}; }

IngestOutcome timed_out(const IngestRequest& r) { return failure("TimedOut(" + debug_quoted(r.host_header) + ")"); }

// Parses one response, keeping only its status: fields are not stored and the body is counted and
// thrown away.
class ResponseReader final : public http::basic_parser<false> {
public:
    ResponseReader() {
        body_limit(boost::none);  // a long body must not turn a status into an error
        eager(true);
    }
    unsigned status = 0;

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, boost::system::error_code&) override {
        status = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field, beast::string_view, beast::string_view, boost::system::error_code&) override {}
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view s, boost::system::error_code& ec) override { return drain(s, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, boost::system::error_code& ec) override {
        return drain(s, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}

    std::size_t drain(beast::string_view s, boost::system::error_code& ec) {
        body_ += s.size();
        if (body_ > kMaxDrainedBody) ec = http::error::body_limit;
        return s.size();
    }
    std::uint64_t body_ = 0;
};

}  // namespace

std::expected<IngestRequest, std::string> IngestRequest::make(const std::string& url,
                                                              const std::optional<std::string>& token) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("Builder(RelativeUrlWithoutBase)");
    const auto& u = *parsed;
    IngestRequest r;
    if (u.scheme_id() == boost::urls::scheme::https) {
        r.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return std::unexpected("Builder(UnsupportedScheme(" + debug_quoted(std::string(u.scheme())) + "))");
    }
    if (!u.has_authority() || u.host_address().empty()) return std::unexpected("Builder(EmptyHost)");
    if (token && !valid_header_value(*token)) return std::unexpected("Builder(InvalidHeaderValue(\"x-ingest-token\"))");
    r.host = std::string(u.host_address());
    r.port = u.has_port() ? std::string(u.port()) : (r.tls ? "443" : "80");
    boost::system::error_code ec;
    auto address = asio::ip::make_address(r.host, ec);
    // Anything else, a port out of range included, goes to the resolver, which reports it.
    if (!ec && r.port.size() <= 5 && r.port.find_first_not_of("0123456789") == std::string::npos) {
        if (const auto port = codec::parse_decimal<std::uint16_t>(r.port)) {
            r.address = address;
            r.port_number = *port;
        }
    }
    r.host_header = std::string(u.encoded_host_and_port());
    r.origin = (r.tls ? "https://" : "http://") + r.host_header;
    std::string path(u.encoded_target());
    if (path.empty()) path = "/";
    r.head = "POST " + path + " HTTP/1.1\r\nHost: " + r.host_header +
             "\r\nContent-Type: application/json\r\nAccept: */*\r\n";
    if (token) r.head += "X-Ingest-Token: " + *token + "\r\n";
    r.head += "Content-Length: ";
    return r;
}

struct IngestClient::Connection {
    explicit Connection(const asio::any_io_executor& ex) : plain(ex) {}
    asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

    // Whether a connection idle since its last response may carry a request: the server has neither
    // closed it nor sent anything unasked (a "408" before closing, a TLS alert).
    bool usable() {
        if (tls && SSL_pending(tls->native_handle()) > 0) return false;
        char c;
        const ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::string origin;  // where it leads
    asio::ip::tcp::socket plain;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls;
    beast::flat_buffer buffer;  // response bytes not parsed yet
    bool reused = false;
};

struct IngestClient::Exchange {
    IngestOutcome outcome;
    bool keep = false;    // the connection may carry the next request
    bool resend = false;  // nothing of the request left on a reused connection: it may go again
};

IngestClient::IngestClient(asio::ssl::context ctx, std::chrono::milliseconds timeout)
    : ctx_(std::move(ctx)), timeout_(timeout) {}

IngestClient::~IngestClient() = default;

void IngestClient::arm(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    in_flight_ = true;
    timed_out_ = false;
    if (!watching_) watch();
}

// One wait serves many requests: it is set again, to the deadline of the request then in flight,
// only when it expires, so a stream of quick requests does not reprogram the timer for each one.
void IngestClient::watch() {
    watching_ = true;
    timer_->expires_at(deadline_);
    timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        self->watching_ = false;
        if (ec || !self->in_flight_) return;
        if (std::chrono::steady_clock::now() < self->deadline_) return self->watch();
        self->timed_out_ = true;
        if (self->conn_) self->conn_->socket().cancel(ec);
    });
}

// Opens conn_ for `r`; an error outcome when that fails.
asio::awaitable<std::optional<IngestOutcome>> IngestClient::open(const IngestRequest& r,
                                                                 std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (r.address) {
        endpoints.emplace_back(*r.address, r.port_number);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        asio::steady_timer timer(ex);
        timer.expires_at(deadline);
        auto resolved = co_await (resolver.async_resolve(r.host, r.port, asio::as_tuple(asio::use_awaitable)) ||
                                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (resolved.index() == 1) co_return timed_out(r);
        auto [ec, results] = std::get<0>(resolved);
        if (ec) co_return failure(error_text("Connect", r, ec));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    // Each address in turn, opening the socket here so that a failure to get one (a descriptor
    // limit) is reported as what it is.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
        conn_ = std::make_unique<Connection>(ex);
        boost::system::error_code ec;
        conn_->plain.open(ep.protocol(), ec);
        if (!ec) std::tie(ec) = co_await conn_->plain.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (timed_out_) {
            conn_.reset();
            co_return timed_out(r);
        }
        if (!ec) break;
        last = ec;
        conn_.reset();
    }
    if (!conn_) co_return failure(error_text("Connect", r, last));
    boost::system::error_code ignored;
    // Head and body go out in one write; no reason to hold a small request back.
    conn_->plain.set_option(asio::ip::tcp::no_delay(true), ignored);
    conn_->plain.non_blocking(true, ignored);  // a direct write must not wait
    conn_->origin = r.origin;
    if (!r.tls) co_return std::nullopt;

    conn_->tls.emplace(std::move(conn_->plain), ctx_);
    auto& tls = *conn_->tls;
    if (!r.address && !SSL_set_tlsext_host_name(tls.native_handle(), r.host.c_str())) {
        conn_.reset();
        co_return failure("Tls(\"cannot set server name\")");
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(r.host));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (!ec && !timed_out_) co_return std::nullopt;
    conn_.reset();
    co_return timed_out_ ? timed_out(r) : failure(error_text("Request", r, ec));
}

template <class Stream>
asio::awaitable<IngestClient::Exchange> IngestClient::exchange(Stream& stream, const IngestRequest& r) {
    Connection& c = *conn_;
    boost::system::error_code wec;
    std::size_t written = 0;
    // The send buffer of a connection between requests takes a request whole: writing it at once
    // saves a turn through the context's queue, which on a busy context is most of the wait.
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        if (stream.non_blocking()) {
            written = stream.write_some(asio::buffer(wire_), wec);
            if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
        }
    }
    if (!wec && written < wire_.size()) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire_) + written,
                                                  asio::as_tuple(asio::use_awaitable));
        wec = ec;
        written += n;
    }
    if (timed_out_) co_return Exchange{timed_out(r)};
    if (wec) co_return Exchange{failure(error_text("Request", r, wec)), false, c.reused && written == 0};

    // Reads until the head has arrived (the outcome), then, when the connection is to stay, to the
    // end of the response.
    ResponseReader parser;
    auto answered = [&parser](bool keep) {
        return Exchange{{IngestOutcome::Kind::Status, parser.status, {}}, keep};
    };
    bool head = false;
    for (;;) {
        boost::system::error_code ec;
        if (c.buffer.size() != 0) {
            c.buffer.consume(parser.put(c.buffer.data(), ec));
            if (ec == http::error::need_more) ec = {};
        }
        if (parser.is_header_done() && !head) {
            head = true;
            if (parser.status < 200 || !parser.keep_alive()) co_return answered(false);
        }
        if (!ec && parser.is_done()) break;
        if (!ec) {
            auto [rec, n] =
                co_await stream.async_read_some(c.buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
            c.buffer.commit(n);
            if (timed_out_ && !head) co_return Exchange{timed_out(r)};
            ec = rec;
            // Beast's own words for a connection that ends with nothing, or with a response cut short.
            if (ec == asio::error::eof)
                ec = parser.got_some() || c.buffer.size() != 0 ? http::error::partial_message
                                                               : http::error::end_of_stream;
        }
        if (ec) {
            if (head) co_return answered(false);
            co_return Exchange{failure(error_text("Request", r, ec))};
        }
    }
    // Bytes after the response were never asked for.
    co_return answered(c.buffer.size() == 0);
}

asio::awaitable<IngestOutcome> IngestClient::post(const IngestRequest& r, std::string_view body) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    arm(deadline);
    wire_.assign(r.head);
    wire_.append(std::to_string(body.size()));
    wire_.append("\r\n\r\n");
    wire_.append(body);

    IngestOutcome outcome;
    for (int attempt = 0;; ++attempt) {
        if (conn_ && (conn_->origin != r.origin || !conn_->usable())) conn_.reset();
        if (!conn_) {
            if (auto failed = co_await open(r, deadline)) {
                outcome = std::move(*failed);
                break;
            }
        }
        Exchange ex;
        if (conn_->tls)
            ex = co_await exchange(*conn_->tls, r);
        else
            ex = co_await exchange(conn_->plain, r);
        if (ex.keep) {
            conn_->reused = true;
        } else {
            conn_.reset();
            if (ex.resend && attempt == 0) continue;
        }
        outcome = std::move(ex.outcome);
        break;
    }
    in_flight_ = false;
    co_return outcome;
}

asio::awaitable<void> run_ingest_shipper(DetectionReceiver receiver, std::shared_ptr<IngestClient> client,
                                         std::string url, std::optional<std::string> token,
                                         std::shared_ptr<TelemetryStats> stats) {
    // A URL or token that cannot make a request fails every event alike.
    const auto request = IngestRequest::make(url, token);
    DetectionEvent event;
    while (co_await receiver.receive(event) == DetectionReceiver::Status::Event) {
        const std::string_view protocol = event.protocol;
        IngestOutcome outcome{IngestOutcome::Kind::Error, 0, {}};
        if (request)
            outcome = co_await client->post(*request, event.to_json());
        else
            outcome.error = request.error();
        event = DetectionEvent{};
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
