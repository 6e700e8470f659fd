#pragma once
// The one HTTP/1.1 client of the system (detection POSTs and cloud calls): name lookup, connect,
// TLS with the server name sent and the peer's certificate and host name verified, one request and
// its response, each stage bounded in time. A connection the server keeps open carries the next
// request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace lurk {

// Where requests go, taken once from a URL.
struct HttpTarget {
    bool tls = false;
    std::string host;  // without IPv6 brackets: the name looked up, sent as TLS server name and verified
    std::string port;
    std::optional<boost::asio::ip::address> address;  // connected to without a lookup when present
    unsigned short port_number = 0;                   // with `address`
    bool server_name = true;  // send `host` as the TLS server name (host names only, never addresses)
    std::string origin;       // scheme, host and port: which connections can carry a request
};

// The stage a request failed in, and whether its time ran out there.
struct HttpFailure {
    enum class Stage { Lookup, Connect, ServerName, Handshake, Write, Read };
    Stage stage;
    bool timed_out = false;
    boost::system::error_code ec;  // when not timed out
};

// Time bounds of one request: every stage ends by `until`, and each of the three stages also within
// its own bound from when it begins (TLS handshake counting as connect, writing and reading as the
// exchange).
struct HttpBounds {
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    std::optional<std::chrono::milliseconds> lookup;
    std::optional<std::chrono::milliseconds> connect;
    std::optional<std::chrono::milliseconds> exchange;
};

// Keeps only a response's status: fields are not stored and the body is counted and thrown away
// (a longer one than is worth waiting for ends the connection instead).
class HttpStatusReader final : public boost::beast::http::basic_parser<false> {
public:
    static constexpr std::uint64_t kMaxDrainedBody = 64 * 1024;
    HttpStatusReader();
    unsigned status = 0;

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int, boost::system::error_code&) override;
    void on_field_impl(boost::beast::http::field, boost::beast::string_view, boost::beast::string_view,
                       boost::system::error_code&) override {}
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view s, boost::system::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code&) override {}
    std::size_t drain(boost::beast::string_view s, boost::system::error_code& ec);

    std::uint64_t body_ = 0;
};

using HttpResponseParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

// Not for concurrent use: one request in flight. Between requests a wait on its timer may stay
// pending until the last request's bound.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    explicit HttpClient(std::shared_ptr<boost::asio::ssl::context> tls);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends `wire` (a whole request) to `target`. A kept connection to the same origin carries it
    // when the server has neither closed it nor sent anything unasked since; any failure, a response
    // that ends the connection or bytes after it drop the connection. The request goes again on a new
    // connection only when none of it left on a reused one (found closed, or a write that handed
    // nothing to the kernel); once any of it was written it is never sent twice.
    //
    // With a status reader the outcome is the status, known once the head has arrived: the rest of
    // the response is read only to keep the connection, and a failure after the head only drops it.
    boost::asio::awaitable<std::expected<void, HttpFailure>> send(const HttpTarget& target, std::string_view wire,
                                                                  HttpStatusReader& reader, const HttpBounds& bounds);
    // With a full parser the whole response is read, and any failure before its end is the outcome.
    boost::asio::awaitable<std::expected<void, HttpFailure>> send(const HttpTarget& target, std::string_view wire,
                                                                  HttpResponseParser& parser, const HttpBounds& bounds);

private:
    struct Connection;
    struct Exchange;
    template <class Parser>
    boost::asio::awaitable<std::expected<void, HttpFailure>> request(const HttpTarget& target, std::string_view wire,
                                                                     Parser& parser, const HttpBounds& bounds);
    boost::asio::awaitable<std::optional<HttpFailure>> open(const HttpTarget& target, const HttpBounds& bounds);
    template <class Stream, class Parser>
    boost::asio::awaitable<Exchange> exchange(Stream& stream, std::string_view wire, Parser& parser);
    std::chrono::steady_clock::time_point stage_deadline(const HttpBounds& bounds,
                                                         const std::optional<std::chrono::milliseconds>& stage) const;
    void arm(std::chrono::steady_clock::time_point deadline);
    void watch();

    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Connection> conn_;
    // The bound of the stage in flight. The timer is made on first use and, while requests follow one
    // another, left waiting (see watch()).
    std::optional<boost::asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t generation_ = 0;  // of the wait that may act on expiry
    bool in_flight_ = false;
    // From the last request's write to the first bytes of its answer: whether polling pays.
    std::chrono::steady_clock::duration answer_time_{};
    unsigned unpolled_ = 0;  // requests that did not poll, for the occasional probe
    bool watching_ = false;
    bool timed_out_ = false;
};

}  // namespace lurk
