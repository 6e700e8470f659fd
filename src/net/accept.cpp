/*
 * Runs one listener's accept loop. Each accepted peer is mapped to a source and checked against
 * the connection table; the socket is then either closed and counted, or spawned as a connection
 * task on its home executor. The slot taken at acceptance travels inside the ConnectionEnded
 * completion handler, so it goes back to the table when the task ends, whether it ends normally or
 * by exception. A release that crosses the table's trim threshold spawns trim_later, which trims
 * after kTrimDelay on the context clock. Failed accepts go through the LoopPacer, which logs them
 * and may pause before the next attempt.
 */
#include "net/accept.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/clock.hpp"

namespace asio = boost::asio;

namespace lurk {

namespace {

// Runs on the ending connection's executor, so the delay is measured on that context's clock;
// until it fires, other releases find the trim already pending and spawn nothing.
asio::awaitable<void> trim_later(ConnectionTable& connections) {
    const auto& clock = context_clock(co_await asio::this_coro::executor);
    co_await clock->wait_until(clock->now() + ConnectionTable::kTrimDelay);
    connections.trim();
}

// A connection task's end: its slot goes back to the table, which may ask for a trim, and an
// escaped exception is reported as for any task.
struct ConnectionEnded {
    ConnectionTable::Slot slot;
    ConnectionTable* connections;
    asio::any_io_executor executor;
    ReportEscape report;

    // release() returns true only for the release that claims the pending trim, so one wave of
    // closes spawns at most one trim_later; the escape is reported whether or not a trim was
    // spawned.
    void operator()(std::exception_ptr ep) {
        if (slot.release()) asio::co_spawn(executor, trim_later(*connections), report);
        report(ep);
    }
};

// Closing before logging frees the descriptor at once; refused() counts every refusal but yields a
// count only when its limiter allows a line, at most once a second.
void refuse(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer, ConnectionTable& connections,
            const RepeatedErrorLine& errors, const asio::any_io_executor& listener) {
    boost::system::error_code ignored;
    socket.close(ignored);
    const auto line = connections.refused(context_clock(listener)->now());
    const log::Target& target = errors.target();
    if (!line || !target.enabled(log::Level::Warn)) return;
    log::emit(target, log::Level::Warn, "Connection refused: too many from one source",
              log::display("source", source_text(connection_source(peer.address()))), log::u64("count", *line));
}

}  // namespace

asio::awaitable<std::error_code> accept_loop(asio::ip::tcp::acceptor acceptor, ConnectionHome home,
                                             std::shared_ptr<RepeatedErrorLine> errors, TaskKind& connection_task,
                                             ServeConnection serve, ConnectionTable& connections) {
    // The listener's executor picks each connection's executor through connection_executor, and
    // refuse reads the clock of its context.
    const auto listener = acceptor.get_executor();
    LoopPacer pacer(errors);
    for (;;) {
        // The peer's address comes back from accept itself: no getpeername per connection.
        asio::ip::tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(connection_executor(listener, home), peer,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Shares its state with the task's, so it also sees a cancellation during the pause.
            auto cs = co_await asio::this_coro::cancellation_state;
            // A cancelled accept returns its own error unchanged, without logging or pausing.
            if (cs.cancelled() != asio::cancellation_type::none) co_return std::error_code(ec);
            co_await pacer.failed(ec);
            // The pause swallows its own error, so a cancellation that arrived during it is turned
            // into operation_aborted here.
            if (cs.cancelled() != asio::cancellation_type::none)
                co_return std::error_code(boost::system::error_code(asio::error::operation_aborted));
            continue;
        }
        // Any success restarts the backoff at its first step and ends the log line's run.
        pacer.succeeded();
        // A v6 peer counts by its /64 prefix, so all addresses of one /64 share the bound.
        auto slot = connections.acquire(connection_source(peer.address()));
        if (!slot) [[unlikely]] {
            refuse(socket, peer, connections, *errors, listener);
            continue;
        }
        // The socket was opened on the executor that connection_executor chose, so the task and
        // its completion handler run there, and so does any trim that the completion spawns.
        auto home_ex = socket.get_executor();
        asio::co_spawn(home_ex, serve(std::move(socket), peer),
                       ConnectionEnded{std::move(slot), &connections, home_ex, report_escape(connection_task)});
    }
}

}  // namespace lurk
