#include "http/server.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/beacon.hpp"
#include "http/discard_body.hpp"
#include "log/log.hpp"
#include "net/backoff.hpp"
#include "net/deadline.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/text.hpp"
#include "net/task.hpp"

namespace lurk::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

static constinit lurk::log::Target kLog{"lurkmere_sink::http::server"};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request head must have arrived within this time of the connection's opening or of the previous
// response (the previous body, skipped, counts against it), and each response must be taken by the
// client within it: a silent or stuck client cannot hold a connection beyond it.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Tells the client why its connection ends, as ordinary HTTP servers do; best-effort.
asio::awaitable<void> refuse(tcp::socket& socket, lurk::ConnectionDeadline& deadline, const beast::error_code& ec) {
    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(ec == bhttp::error::header_limit       ? bhttp::status::request_header_fields_too_large
               : ec == bhttp::error::body_limit       ? bhttp::status::payload_too_large
                                                      : bhttp::status::bad_request);
    res.keep_alive(false);
    res.content_length(0);
    deadline.restart();
    co_await bhttp::async_write(socket, res, kTuple);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Malformed requests are refused; a client that left mid-request or a socket failure gets nothing.
bool is_refusable(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::partial_message;
}

}  // namespace

asio::awaitable<void> handle_beacon_connection(tcp::socket socket, tcp::endpoint peer, TelemetrySink telemetry,
                                               std::shared_ptr<DetectionCounters> counters,
                                               lurk::KeepAliveLimits keep_alive) {
    lurk::ConnectionDeadline deadline(socket, kIdleTimeout);
    lurk::KeepAliveBudget budget(keep_alive, deadline.opened());
    beast::flat_buffer buffer;
    for (;;) {
        // Default limits. Only the head is needed to answer; the body is framed and thrown away
        // after the reply, just so that the next request on the connection can be found.
        bhttp::request_parser<DiscardBody> parser;
        auto [read_ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
        const auto ec = deadline.as_timeout_if_expired(read_ec);
        if (ec == bhttp::error::end_of_stream) break;
        if (ec) {
            LURK_DEBUG(kLog, "HTTP beacon connection error", lurk::log::debug("e", debug_io_error(ec)));
            if (is_refusable(ec)) co_await refuse(socket, deadline, ec);
            break;
        }
        const auto& request = parser.get();
        std::string_view target(request.target().data(), request.target().size());
        if (!beacon_target_acceptable(target)) {
            // The parser lets bytes through that no URL holds; they end the connection here.
            beast::error_code bad = bhttp::error::bad_target;
            LURK_DEBUG(kLog, "HTTP beacon connection error", lurk::log::debug("e", debug_io_error(bad)));
            co_await refuse(socket, deadline, bad);
            break;
        }

        const auto now = deadline.restart();  // the answer and its write
        BeaconResponse res = handle_beacon_request(request, peer, telemetry, *counters);
        // An HTTP/1.0 client needs the keep-alive spelled out in a reply of its own version.
        if (request.version() == 10) res.version(10);
        const bool last = budget.last(now);
        res.keep_alive(request.keep_alive() && !last);
        res.prepare_payload();
        if (request.method() == bhttp::verb::head) res.body().clear();  // Content-Length stays

        auto [write_ec, wn] = co_await bhttp::async_write(socket, res, kTuple);
        if (const auto wec = deadline.as_timeout_if_expired(write_ec)) {
            LURK_DEBUG(kLog, "HTTP beacon connection error", lurk::log::debug("e", debug_io_error(wec)));
            break;
        }
        if (!res.keep_alive()) {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
        deadline.restart();
        if (!parser.is_done()) {
            auto [body_ec, bn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
            if (const auto bec = deadline.as_timeout_if_expired(body_ec)) {
                LURK_DEBUG(kLog, "HTTP beacon connection error", lurk::log::debug("e", debug_io_error(bec)));
                break;
            }
        }
    }
}

namespace {

constinit lurk::TaskKind kConnectionTask{kLog, "beacon_connection"};
constinit lurk::TaskKind kAcceptTask{kLog, "beacon_accept_loop"};

// Ends only when cancelled (the `all` mode dropping the beacon branch), with that error.
asio::awaitable<std::error_code> beacon_accept_loop(tcp::acceptor acceptor, TelemetrySink telemetry,
                                                    std::shared_ptr<DetectionCounters> counters,
                                                    std::shared_ptr<lurk::RepeatedErrorLine> errors,
                                                    lurk::KeepAliveLimits keep_alive) {
    const auto conn_ex = lurk::accepted_executor(acceptor.get_executor());
    lurk::LoopPacer pacer(std::move(errors));
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(conn_ex, peer, kTuple);
        if (ec) {
            // Shares its state with the task's, so it also sees a cancellation during the pause.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return std::error_code(ec);
            co_await pacer.failed(ec);
            if (cs.cancelled() != asio::cancellation_type::none)
                co_return std::error_code(boost::system::error_code(asio::error::operation_aborted));
            continue;
        }
        pacer.succeeded();
        asio::co_spawn(conn_ex, handle_beacon_connection(std::move(socket), peer, telemetry, counters, keep_alive),
                       lurk::report_escape(kConnectionTask));
    }
}

}  // namespace

asio::awaitable<std::error_code> run_beacon_server(tcp::endpoint addr, TelemetrySink telemetry,
                                                   std::shared_ptr<DetectionCounters> counters,
                                                   lurk::KeepAliveLimits keep_alive) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::acceptor> acceptors;
    if (auto ec = open_listener_group(acceptors, lurk::listener_executors(executor), addr)) co_return ec;
    LURK_INFO(kLog, "HTTP beacon server listening", lurk::log::display("addr", endpoint_text(addr)));
    auto errors = std::make_shared<lurk::RepeatedErrorLine>(kLog, lurk::log::Level::Warn, "HTTP beacon accept error");
    co_return co_await lurk::serve_group(std::move(acceptors), kAcceptTask, [&](tcp::acceptor a) {
        return beacon_accept_loop(std::move(a), telemetry, counters, errors, keep_alive);
    });
}

}  // namespace lurk::http
