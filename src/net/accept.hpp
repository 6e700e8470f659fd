#pragma once
// The accept loop every TCP listener of the system runs: accept, pace and log failures, hold each
// source to its share of connections, place each connection on its home and spawn its task.
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/backoff.hpp"
#include "net/connection_table.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"

namespace lurk {

// A connection's task, given its socket and the peer's address as accept returned it.
using ServeConnection =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)>;

// Accepts until the task running it is cancelled and returns that error; nothing else ends it. A
// failed accept is logged on `errors` (shared by the loops of a listening group) and paced by the
// loop's own backoff; a cancellation during the pause ends the loop with operation_aborted. Each
// connection is placed by connection_executor(listener, home) and runs `serve` as a task of
// `connection_task`, holding a slot of `connections` until that task ends. A connection whose
// source already holds its bound is closed at once and counted, with at most one line a second
// (WARN, on the target of `errors`). Once the connections have fallen well below their peak, a
// trim runs on a connection's executor ConnectionTable::kTrimDelay later, on its context's clock.
[[nodiscard]] boost::asio::awaitable<std::error_code> accept_loop(
    boost::asio::ip::tcp::acceptor acceptor, ConnectionHome home, std::shared_ptr<RepeatedErrorLine> errors,
    TaskKind& connection_task, ServeConnection serve, ConnectionTable& connections = process_connection_table());

}  // namespace lurk
