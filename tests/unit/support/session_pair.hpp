#pragma once
// Runs one plugin session on one end of a connected socket pair while the test drives the other
// end with plain blocking calls bounded by poll() time-outs.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tcp/plugin.hpp"

namespace lurk::test::session_pair {

namespace asio = boost::asio;
using lurk::DetectionEvent;
using lurk::tcp::SessionResult;

class SessionPair {
public:
    explicit SessionPair(const lurk::tcp::TcpPlugin& plugin) : client_(client_io_) {
        // A socketpair stands in for the accepted connection: the session only reads and writes,
        // and no network is touched.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        asio::ip::tcp::socket server(io_);
        server.assign(asio::ip::tcp::v4(), fds[0]);
        client_.assign(asio::ip::tcp::v4(), fds[1]);
        const asio::ip::tcp::endpoint peer(asio::ip::make_address("192.0.2.10"), 40123);
        std::promise<SessionResult<DetectionEvent>> done;
        result_ = done.get_future();
        asio::co_spawn(io_, plugin.handle(std::move(server), peer),
                       [done = std::move(done)](std::exception_ptr e, SessionResult<DetectionEvent> r) mutable {
                           if (e) {
                               done.set_exception(e);
                           } else {
                               done.set_value(std::move(r));
                           }
                       });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SessionPair() {
        if (result_.valid() && result_.wait_for(std::chrono::seconds(15)) != std::future_status::ready) io_.stop();
        thread_.join();
    }

    int fd() { return client_.native_handle(); }

    void send(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the session may have gone; the test checks its outcome
            sent += static_cast<std::size_t>(n);
        }
    }
    // Closes the client's sending side: the session's next read sees the peer close.
    void shutdown_send() { ::shutdown(fd(), SHUT_WR); }
    void close() { client_.close(); }

    // Exactly n bytes, or fewer if the server closes or nothing arrives within the wait.
    std::string receive(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            ssize_t got = ::recv(fd(), buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Everything until the server closes (bounded by the wait).
    std::string receive_all(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        return receive(1 << 20, wait);
    }

    // The session's outcome; fails the test if it does not end within the wait.
    SessionResult<DetectionEvent> result(std::chrono::seconds wait = std::chrono::seconds(15)) {
        if (result_.wait_for(wait) != std::future_status::ready) {
            ADD_FAILURE() << "session did not end";
            io_.stop();
            return std::unexpected(lurk::tcp::SessionError::invalid("test: session did not end"));
        }
        return result_.get();
    }

private:
    asio::io_context io_;
    asio::io_context client_io_;
    asio::ip::tcp::socket client_;
    std::future<SessionResult<DetectionEvent>> result_;
    std::thread thread_;
};

}  // namespace lurk::test::session_pair
