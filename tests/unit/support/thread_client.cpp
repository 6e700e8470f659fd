/*
 * Runs one plugin session against a scripted client over a connected Unix socket pair. One end is
 * handed to an asio socket and passed to `plugin.handle` as a coroutine. A separate thread drives
 * the other end with blocking calls and appends every reply byte to the shared `Outcome`. The
 * completion handler fills in the result and the elapsed time. `io.run` returns once the session
 * ends, and `join` then waits for the client's final read.
 */
#include "support/thread_client.hpp"

#include <cerrno>

#include <boost/asio/ip/address.hpp>

namespace lurk::test::thread_client {
namespace {

void set_recv_timeout(int fd, std::chrono::seconds t) {
    timeval tv{};
    // Only whole seconds are set; `tv_usec` stays zero from the value-initialisation.
    tv.tv_sec = static_cast<time_t>(t.count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const Buf& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // `MSG_NOSIGNAL` turns a write to a closed peer into an error return rather than a
        // SIGPIPE.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Zero or a real error means the peer is gone, so the send stops with `false`.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `limit` bytes more have arrived (or, with no limit, until end of stream); stops early
// on end of stream, error or the receive time-out.
void receive(int fd, Buf& into, std::optional<std::size_t> limit) {
    // With no limit, the loop ends only on end of stream, error or the receive time-out.
    std::size_t want = limit.value_or(SIZE_MAX);
    std::size_t got = 0;
    char chunk[4096];
    while (got < want) {
        // This caps each read at what is still wanted. For example, with a limit of 10 it asks for
        // 10 bytes, not 4096, so later reply bytes stay queued for the next step.
        std::size_t ask = std::min(sizeof chunk, want - got);
        ssize_t n = ::recv(fd, chunk, ask, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.append(chunk, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace

Outcome run_session(const lurk::tcp::TcpPlugin& plugin, std::vector<Step> script) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket server(io);
    // From here the asio socket owns `fds[0]`.
    server.assign(boost::asio::ip::tcp::v4(), fds[0]);
    const lurk::tcp::Peer peer(boost::asio::ip::make_address("192.0.2.7"), 40001);

    Outcome out;
    const int cfd = fds[1];
    // Longer than any session time-out used by the tests, so the client never leaves first by
    // accident.
    set_recv_timeout(cfd, std::chrono::seconds(15));
    std::thread client([&out, cfd, script = std::move(script)] {
        bool open = true;
        for (const Step& step : script) {
            if (const auto* s = std::get_if<Send>(&step)) {
                (void)send_all(cfd, s->data);
            } else if (const auto* p = std::get_if<Pause>(&step)) {
                std::this_thread::sleep_for(p->ms);
            } else if (const auto* r = std::get_if<ReadExactly>(&step)) {
                receive(cfd, out.received, r->n);
            } else if (std::holds_alternative<ShutWrite>(step)) {
                ::shutdown(cfd, SHUT_WR);
            } else if (std::holds_alternative<Reset>(step)) {
                ::close(cfd);
                // Clearing `open` skips the final read and a second close of `cfd`.
                open = false;
                break;
            }
        }
        if (open) {
            // This reads until the session closes its end, or until the 15 s time-out.
            receive(cfd, out.received, std::nullopt);
            ::close(cfd);
        }
    });

    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io, plugin.handle(std::move(server), peer),
                          [&](std::exception_ptr ep, SessionResult<lurk::DetectionEvent> r) {
                              out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
                              if (ep) std::rethrow_exception(ep);
                              out.result = std::move(r);
                          });
    io.run();
    client.join();
    return out;
}

}  // namespace lurk::test::thread_client
