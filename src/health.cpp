#include "health.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "log/log.hpp"
#include "net/backoff.hpp"
#include "net/deadline.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/text.hpp"
#include "net/task.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::health"};

namespace {

constexpr std::string_view kHealthy = R"({"status":"healthy","service":"lurkmere-sink"})";
constexpr std::string_view kReady = R"({"status":"ready","service":"lurkmere-sink"})";

http::response<http::string_body> route(std::string_view target, unsigned version, bool keep_alive) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty()) path = "/";
    std::string_view body;
    if (path == "/" || path == "/health" || path == "/healthz") body = kHealthy;
    if (path == "/ready" || path == "/readyz") body = kReady;
    http::response<http::string_body> res;
    res.version(version);
    res.keep_alive(keep_alive);
    if (body.empty()) {
        res.result(http::status::not_found);
        res.body() = "Not Found";
    } else {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = std::string(body);
    }
    res.prepare_payload();
    return res;
}

// A probe sends its request head at once and reads the answer at once: a connection that takes
// longer for either is dropped, idle keep-alive connections included.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Room for a request head (the parser's own limit is 8 KiB) and a little pipelining; a read never
// takes more, so a body that follows a head costs nothing.
constexpr std::size_t kBufferLimit = 16 * 1024;

void log_connection_error(const beast::error_code& ec) {
    LURK_DEBUG(kLog, "Health check connection error", log::debug("e", debug_io_error(ec)));
}

}  // namespace

asio::awaitable<void> handle_health_request(asio::ip::tcp::socket socket, KeepAliveLimits keep_alive) {
    ConnectionDeadline deadline(socket, kIdleTimeout);
    KeepAliveBudget budget(keep_alive, deadline.opened());
    beast::flat_buffer buffer(kBufferLimit);
    for (;;) {
        // Only the head is read. A body announced after it is never read: the answer closes the
        // connection instead, as nothing of the body can be skipped without reading it.
        http::request_parser<http::empty_body> parser;
        auto [read_ec, n] = co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        const auto ec = deadline.as_timeout_if_expired(read_ec);
        if (ec == http::error::end_of_stream) co_return;
        if (ec) co_return log_connection_error(ec);
        const auto& req = parser.get();
        const bool body_follows = !parser.is_done();
        const auto now = deadline.restart();  // the answer and its write
        const bool last = budget.last(now);
        auto res = route(req.target(), req.version(), req.keep_alive() && !body_follows && !last);
        auto [write_ec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        if (const auto wec = deadline.as_timeout_if_expired(write_ec)) co_return log_connection_error(wec);
        if (!res.keep_alive()) co_return;
        deadline.restart();
    }
}

namespace {

constinit TaskKind kConnectionTask{kLog, "health_connection"};
constinit TaskKind kAcceptTask{kLog, "health_accept_loop"};

asio::awaitable<void> run_health_server(asio::ip::tcp::acceptor acceptor) {
    auto ex = co_await asio::this_coro::executor;
    LoopPacer pacer(std::make_shared<RepeatedErrorLine>(kLog, log::Level::Error, "Health check accept error"));
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(connection_executor(ex), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_await pacer.failed(ec);
            continue;
        }
        pacer.succeeded();
        auto conn_ex = socket.get_executor();
        asio::co_spawn(conn_ex, handle_health_request(std::move(socket)), report_escape(kConnectionTask));
    }
}

}  // namespace

asio::awaitable<std::error_code> start_health_server() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::endpoint addr(asio::ip::address_v4::any(), 9090);
    asio::ip::tcp::acceptor acceptor(ex);
    if (auto ec = open_listener(acceptor, addr)) co_return ec;
    LURK_INFO(kLog, "Health check server listening", log::display("addr", endpoint_text(addr)));
    asio::co_spawn(asio::make_strand(ex), run_health_server(std::move(acceptor)), report_escape(kAcceptTask));
    co_return std::error_code{};
}

}  // namespace lurk
