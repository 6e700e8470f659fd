#include "tcp/server.hpp"

#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "net/backoff.hpp"
#include "net/listener.hpp"
#include "net/text.hpp"
#include "codec/text.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"

namespace asio = boost::asio;

namespace lurk::tcp {

static constinit log::Target kLog{"lurkmere_sink::tcp::server"};

TcpServer::TcpServer(std::vector<PluginHandle> plugins, asio::ip::address bind_ip, TelemetrySink telemetry,
                     std::shared_ptr<DetectionCounters> counters)
    : plugins_(std::move(plugins)), bind_ip_(bind_ip), telemetry_(std::move(telemetry)), counters_(std::move(counters)) {}

asio::awaitable<void> handle_tcp_connection(Stream stream, Peer peer, std::shared_ptr<const PortState> port) {
    if (port->plugins.empty()) {
        LURK_WARN(kLog, "No plugins configured for this port", log::display("peer_addr", endpoint_text(peer)));
        co_return;
    }
    const PluginHandle& plugin = port->plugins.front();
    auto result = co_await plugin->handle(std::move(stream), peer);
    if (!result) {
        LURK_DEBUG(kLog, "Connection handling failed", log::debug("e", result.error().debug()),
                   log::text("protocol", plugin->name()), log::display("peer_addr", endpoint_text(peer)));
        co_return;
    }
    DetectionEvent& event = *result;
    LURK_INFO(kLog, "LURKMERE TRIGGERED", log::text("protocol", event.protocol),
              log::debug("username", debug_optional(event.username)),
              log::debug("database", debug_optional(event.database)), log::display("client", endpoint_text(peer)));
    count_one(port->counters->tcp);
    port->telemetry.send(std::move(event));
}

namespace {

constinit TaskKind kConnectionTask{kLog, "tcp_connection"};
constinit TaskKind kAcceptTask{kLog, "tcp_accept_loop"};

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const PortState> port,
                                  std::shared_ptr<RepeatedErrorLine> errors) {
    const auto conn_ex = accepted_executor(acceptor.get_executor());
    LoopPacer pacer(std::move(errors));
    for (;;) {
        // The peer's address comes back from accept itself: no getpeername per connection.
        Peer peer;
        auto [ec, socket] = co_await acceptor.async_accept(conn_ex, peer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_await pacer.failed(ec);
            continue;
        }
        pacer.succeeded();
        asio::co_spawn(conn_ex, handle_tcp_connection(std::move(socket), peer, port), report_escape(kConnectionTask));
    }
}

// Listens on every context of the runtime; returns only when the bind fails.
asio::awaitable<void> run_tcp_listener(asio::ip::tcp::endpoint addr, std::vector<PluginHandle> plugins,
                                       TelemetrySink telemetry, std::shared_ptr<DetectionCounters> counters) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::acceptor> acceptors;
    if (auto ec = open_listener_group(acceptors, listener_executors(ex), addr)) {
        LURK_ERROR(kLog, "Listener failed", log::debug("e", debug_io_error(ec)), log::display("addr", endpoint_text(addr)));
        co_return;
    }
    LURK_INFO(kLog, "TCP lurkmere sink listening", log::display("addr", endpoint_text(addr)));
    const PortState state{std::move(plugins), std::move(telemetry), std::move(counters)};
    // One line for the whole port, however many sockets its group has.
    auto errors = std::make_shared<RepeatedErrorLine>(kLog, log::Level::Error, "Accept error");
    try {
        co_await serve_group(std::move(acceptors), kAcceptTask, [&state, &errors](asio::ip::tcp::acceptor a) {
            return accept_loop(std::move(a), std::make_shared<const PortState>(state), errors);
        });
    } catch (...) {
        // This task's end is awaited only with every other listener's, so it is reported here.
        kAcceptTask.escaped(std::current_exception());
    }
}

}  // namespace

asio::awaitable<void> TcpServer::run() {
    auto ex = co_await asio::this_coro::executor;
    std::unordered_map<std::uint16_t, std::vector<PluginHandle>> by_port;
    for (const auto& p : plugins_) by_port[p->default_port()].push_back(p);

    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> listeners;
    for (auto& [port, list] : by_port) {
        asio::ip::tcp::endpoint addr(bind_ip_, port);
        std::vector<std::string> names;
        for (const auto& p : list) names.emplace_back(p->name());
        LURK_INFO(kLog, "Starting TCP listener", log::display("addr", endpoint_text(addr)),
                  log::debug("protocols", debug_list(names)));
        listeners.push_back(asio::co_spawn(asio::any_io_executor(asio::make_strand(ex)),
                                           run_tcp_listener(addr, std::move(list), telemetry_, counters_),
                                           asio::deferred));
    }
    if (listeners.empty()) co_return;
    // Every listener runs at once; this returns when the last has ended.
    co_await asio::experimental::make_parallel_group(std::move(listeners))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace lurk::tcp
