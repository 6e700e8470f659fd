#include "net/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace lurk {

asio::awaitable<std::error_code> accept_loop(asio::ip::tcp::acceptor acceptor, ConnectionHome home,
                                             std::shared_ptr<RepeatedErrorLine> errors, TaskKind& connection_task,
                                             ServeConnection serve) {
    const auto listener = acceptor.get_executor();
    LoopPacer pacer(std::move(errors));
    for (;;) {
        // The peer's address comes back from accept itself: no getpeername per connection.
        asio::ip::tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(connection_executor(listener, home), peer,
                                                           asio::as_tuple(asio::use_awaitable));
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
        auto home_ex = socket.get_executor();
        asio::co_spawn(home_ex, serve(std::move(socket), peer), report_escape(connection_task));
    }
}

}  // namespace lurk
