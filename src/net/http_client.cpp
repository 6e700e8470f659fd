#include "net/http_client.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <type_traits>
#include <vector>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace lurk {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

HttpStatusReader::HttpStatusReader() {
    body_limit(boost::none);  // a long body must not turn a status into an error
    eager(true);
}

void HttpStatusReader::on_response_impl(int code, beast::string_view, int, boost::system::error_code&) {
    status = static_cast<unsigned>(code);
}

std::size_t HttpStatusReader::on_body_impl(beast::string_view s, boost::system::error_code& ec) { return drain(s, ec); }

std::size_t HttpStatusReader::on_chunk_body_impl(std::uint64_t, beast::string_view s, boost::system::error_code& ec) {
    return drain(s, ec);
}

std::size_t HttpStatusReader::drain(beast::string_view s, boost::system::error_code& ec) {
    body_ += s.size();
    if (body_ > kMaxDrainedBody) ec = http::error::body_limit;
    return s.size();
}

struct HttpClient::Connection {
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

struct HttpClient::Exchange {
    std::optional<HttpFailure> failure;
    bool keep = false;    // the connection may carry the next request
    bool resend = false;  // nothing of the request left on a reused connection: it may go again
};

HttpClient::HttpClient(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}

HttpClient::~HttpClient() = default;

std::chrono::steady_clock::time_point HttpClient::stage_deadline(
    const HttpBounds& bounds, const std::optional<std::chrono::milliseconds>& stage) const {
    if (!stage) return bounds.until;
    return std::min(bounds.until, std::chrono::steady_clock::now() + *stage);
}

void HttpClient::arm(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    if (!watching_ || deadline < timer_->expiry()) watch();
}

// One wait serves many requests: it is set again, to the deadline then in force, only when it
// expires (or when a deadline comes before it), so a stream of quick requests does not reprogram the
// timer for each one.
void HttpClient::watch() {
    watching_ = true;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(deadline_);
    timer_->async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || generation != self->generation_) return;
        self->watching_ = false;
        if (ec || !self->in_flight_) return;
        if (std::chrono::steady_clock::now() < self->deadline_) return self->watch();
        self->timed_out_ = true;
        if (self->conn_) self->conn_->socket().cancel(ec);
    });
}

// Opens conn_ to `target`; the failure when that does not work.
asio::awaitable<std::optional<HttpFailure>> HttpClient::open(const HttpTarget& target, const HttpBounds& bounds) {
    using Stage = HttpFailure::Stage;
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (target.address) {
        endpoints.emplace_back(*target.address, target.port_number);
    } else {
        const auto deadline = stage_deadline(bounds, bounds.lookup);
        arm(deadline);
        asio::ip::tcp::resolver resolver(ex);
        asio::steady_timer timer(ex);
        timer.expires_at(deadline);
        auto resolved = co_await (resolver.async_resolve(target.host, target.port, kTuple) || timer.async_wait(kTuple));
        if (resolved.index() == 1) co_return HttpFailure{Stage::Lookup, true, {}};
        auto [ec, results] = std::get<0>(resolved);
        if (ec) co_return HttpFailure{Stage::Lookup, false, ec};
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    // Each address in turn, opening the socket here so that a failure to get one (a descriptor
    // limit) is reported as what it is.
    arm(stage_deadline(bounds, bounds.connect));
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
        conn_ = std::make_unique<Connection>(ex);
        boost::system::error_code ec;
        conn_->plain.open(ep.protocol(), ec);
        if (!ec) std::tie(ec) = co_await conn_->plain.async_connect(ep, kTuple);
        if (timed_out_) {
            conn_.reset();
            co_return HttpFailure{Stage::Connect, true, {}};
        }
        if (!ec) break;
        last = ec;
        conn_.reset();
    }
    if (!conn_) co_return HttpFailure{Stage::Connect, false, last};
    boost::system::error_code ignored;
    // Head and body go out in one write; no reason to hold a small request back.
    conn_->plain.set_option(asio::ip::tcp::no_delay(true), ignored);
    conn_->plain.non_blocking(true, ignored);  // a direct write must not wait
    conn_->origin = target.origin;
    if (!target.tls) co_return std::nullopt;

    conn_->tls.emplace(std::move(conn_->plain), *tls_);
    auto& tls = *conn_->tls;
    if (target.server_name && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
        conn_.reset();
        co_return HttpFailure{Stage::ServerName, false, {}};
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (!ec && !timed_out_) co_return std::nullopt;
    conn_.reset();
    co_return HttpFailure{Stage::Handshake, timed_out_, timed_out_ ? boost::system::error_code{} : ec};
}

namespace {

// A nearby server answers within tens of microseconds. Polling for that long keeps the thread on its
// CPU: sleeping in the reactor instead costs a wake-up that, on CPUs busy with other threads, takes
// longer than the answer did. Bounded, nothing past a plain socket's non-blocking reads, and only
// while the server's last answer came within the bound: polling for a distant or slow server would
// only burn CPU that the threads sharing ours could use. One request in kPollProbe polls anyway, so
// that a slow wake-up, which makes a near server look far, cannot end polling for good.
constexpr auto kReadSpin = std::chrono::microseconds(60);
constexpr unsigned kPollProbe = 64;

template <class Stream>
bool try_read_soon(Stream& stream, asio::mutable_buffer room, boost::system::error_code& ec, std::size_t& n) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        if (!stream.non_blocking()) return false;
        const auto until = std::chrono::steady_clock::now() + kReadSpin;
        do {
            n = stream.read_some(room, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return true;
        } while (std::chrono::steady_clock::now() < until);
        ec = {};
        n = 0;
    }
    return false;
}

}  // namespace

template <class Stream, class Parser>
asio::awaitable<HttpClient::Exchange> HttpClient::exchange(Stream& stream, std::string_view wire, Parser& parser) {
    using Stage = HttpFailure::Stage;
    constexpr bool kOutcomeAtHead = std::is_same_v<Parser, HttpStatusReader>;
    Connection& c = *conn_;
    boost::system::error_code wec;
    std::size_t written = 0;
    // The send buffer of a connection between requests takes a request whole: writing it at once
    // saves a turn through the context's queue, which on a busy context is most of the wait.
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
        if (stream.non_blocking()) {
            written = stream.write_some(asio::buffer(wire), wec);
            if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
        }
    }
    if (!wec && written < wire.size()) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire) + written, kTuple);
        wec = ec;
        written += n;
    }
    if (timed_out_) co_return Exchange{HttpFailure{Stage::Write, true, {}}};
    if (wec) co_return Exchange{HttpFailure{Stage::Write, false, wec}, false, c.reused && written == 0};
    const auto sent_at = std::chrono::steady_clock::now();
    bool answered = false;
    const bool poll = answer_time_ <= kReadSpin || ++unpolled_ % kPollProbe == 0;

    // Reads until the head has arrived (a status reader's outcome), then, when the connection is to
    // stay or the whole response is wanted, to the end of the response.
    bool head = false;
    for (;;) {
        boost::system::error_code ec;
        bool unparsed = false;  // a parser that stops after the head leaves the body for the next put
        if (c.buffer.size() != 0) {
            const std::size_t used = parser.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (ec == http::error::need_more)
                ec = {};
            else if (!ec)
                unparsed = used != 0 && c.buffer.size() != 0;
        }
        if constexpr (kOutcomeAtHead) {
            if (parser.is_header_done() && !head) {
                head = true;
                if (parser.status < 200 || !parser.keep_alive()) co_return Exchange{};
            }
        }
        if (!ec && parser.is_done()) break;
        if (unparsed) continue;
        if (!ec) {
            const auto room = c.buffer.prepare(kOutcomeAtHead ? 4096 : 65536);
            boost::system::error_code rec;
            std::size_t n = 0;
            if (!poll || !try_read_soon(stream, room, rec, n))
                std::tie(rec, n) = co_await stream.async_read_some(room, kTuple);
            c.buffer.commit(n);
            if (!answered && n != 0) {
                answered = true;
                answer_time_ = std::chrono::steady_clock::now() - sent_at;
            }
            if (timed_out_ && !head) co_return Exchange{HttpFailure{Stage::Read, true, {}}};
            ec = rec;
            // Beast's own words for a connection that ends with nothing, or with a response cut short;
            // a body that runs to the close ends there.
            if (ec == asio::error::eof) {
                if (parser.got_some())
                    parser.put_eof(ec);
                else
                    ec = http::error::end_of_stream;
            }
        }
        if (ec) {
            if (head) co_return Exchange{};
            co_return Exchange{HttpFailure{Stage::Read, false, ec}};
        }
    }
    // Bytes after the response were never asked for.
    co_return Exchange{std::nullopt, c.buffer.size() == 0 && parser.keep_alive()};
}

template <class Parser>
asio::awaitable<std::expected<void, HttpFailure>> HttpClient::request(const HttpTarget& target, std::string_view wire,
                                                                      Parser& parser, const HttpBounds& bounds) {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    in_flight_ = true;
    timed_out_ = false;
    std::optional<HttpFailure> failure;
    for (int attempt = 0;; ++attempt) {
        if (conn_ && (conn_->origin != target.origin || !conn_->usable())) conn_.reset();
        if (!conn_) {
            if (auto failed = co_await open(target, bounds)) {
                failure = std::move(failed);
                break;
            }
        }
        arm(stage_deadline(bounds, bounds.exchange));
        Exchange ex;
        if (conn_->tls)
            ex = co_await exchange(*conn_->tls, wire, parser);
        else
            ex = co_await exchange(conn_->plain, wire, parser);
        if (ex.keep) {
            conn_->reused = true;
        } else {
            conn_.reset();
            if (ex.resend && attempt == 0) continue;
        }
        failure = std::move(ex.failure);
        break;
    }
    in_flight_ = false;
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, HttpFailure>{};
}

asio::awaitable<std::expected<void, HttpFailure>> HttpClient::send(const HttpTarget& target, std::string_view wire,
                                                                   HttpStatusReader& reader, const HttpBounds& bounds) {
    return request(target, wire, reader, bounds);
}

asio::awaitable<std::expected<void, HttpFailure>> HttpClient::send(const HttpTarget& target, std::string_view wire,
                                                                   HttpResponseParser& parser,
                                                                   const HttpBounds& bounds) {
    return request(target, wire, parser, bounds);
}

}  // namespace lurk
