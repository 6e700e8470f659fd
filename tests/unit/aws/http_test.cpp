/*
 * Exercises http_send over real loopback sockets. OneShotServer accepts a single connection on a
 * kernel-chosen port in a background thread and records the raw request bytes. send() runs one
 * exchange to completion on a fresh io_context. The tests check the exact request written and how
 * the response is read, then the error text for a refused connect, for descriptor exhaustion and
 * for a server that never answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "aws/http.hpp"

namespace asio = boost::asio;

namespace lurk::aws {
namespace {

// A loopback listener that serves one connection: reads until the request head and `Content-Length`
// body are in, records them, then answers with `reply` (or, when empty, holds the connection until
// the client gives up). Bounded by a few seconds in every wait.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        // The port is left zero in the bind below, so the kernel picks a free one that getsockname
        // reads back.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before closing, so the serve thread never uses a closed listening socket.
    ~OneShotServer() {
        thread_.join();
        ::close(fd_);
    }
    unsigned short port() const { return port_; }
    // Joining makes received_ complete before it is read; the no-op thread put in its place keeps
    // the destructor's join valid, since joining a non-joinable thread throws.
    std::string received() {
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

private:
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // The 5000 ms cap stops a client that never connects or writes from hanging the test.
        return ::poll(&p, 1, 5000) == 1;
    }
    void serve() {
        if (!readable(fd_)) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        for (;;) {
            const auto end = received_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto cl = received_.find("Content-Length: ");
                // The length is read after the 16-character "Content-Length: " prefix, matched
                // case-sensitively; with no such header the body is empty. Example: a 7-byte body
                // stops reading once end + 4 + 7 bytes have arrived.
                const std::size_t body = cl == std::string::npos ? 0 : std::stoul(received_.substr(cl + 16));
                if (received_.size() >= end + 4 + body) break;
            }
            if (!readable(c)) break;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            received_.append(buf, static_cast<std::size_t>(n));
        }
        if (!reply_.empty()) {
            (void)::write(c, reply_.data(), reply_.size());
        } else {
            // With no reply, drains until the client closes or five seconds pass without data.
            while (readable(c) && ::read(c, buf, sizeof buf) > 0) {
            }
        }
        ::close(c);
    }

    std::string reply_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::string received_;
};

// get() returns the coroutine's result, or rethrows what it threw.
std::expected<HttpResponse, HttpError> send(HttpRequest request, HttpTimeouts timeouts = {}) {
    asio::io_context io;
    auto f = asio::co_spawn(io, http_send(std::move(request), timeouts), asio::use_future);
    io.run();
    return f.get();
}

HttpRequest request_to(unsigned short port, std::string method, std::string body = {}) {
    auto url = parse_url("http://127.0.0.1:" + std::to_string(port) + "/a/b?x=1");
    if (!url) throw std::runtime_error(url.error());
    return HttpRequest{std::move(method), *url, {{"X-Amz-Target", "Logs.PutLogEvents"}}, std::move(body)};
}

TEST(HttpSend, OneExchangeOnAFreshConnection) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: v\r\n\r\nthe body");
    auto res = send(request_to(server.port(), "POST", "{\"k\":1}"));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Expected order: the caller's header, then Host with the port, User-Agent, Connection: close
    // and Content-Length, all before the body.
    EXPECT_EQ(server.received(), "POST /a/b?x=1 HTTP/1.1\r\nX-Amz-Target: Logs.PutLogEvents\r\nHost: " + host +
                                     "\r\nUser-Agent: lurkmere-sink/0.1.0\r\nConnection: close\r\n"
                                     "Content-Length: 7\r\n\r\n{\"k\":1}");
    ASSERT_TRUE(res) << res.error().debug();
    EXPECT_EQ(res->status, 200u);
    // The header is looked up by a differently cased name than the server sent.
    EXPECT_EQ(res->header("x-extra"), "v");
    EXPECT_EQ(res->body, "the body");  // up to the close: no length given
}

TEST(HttpSend, FailuresSayWhatHappened) {
    // A port nobody listens on: bound and closed again.
    unsigned short closed_port;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // This port was bound and then released, so nothing listens on it and a connect is
        // refused.
        closed_port = ntohs(a.sin_port);
        ::close(fd);
    }
    asio::io_context io;
    auto refused_f = asio::co_spawn(io, http_send(request_to(closed_port, "GET"), {}), asio::use_future);
    io.run();
    auto refused = refused_f.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), "Connect(\"Connection refused\")");

    // With every descriptor taken the socket cannot be opened, and the text says so rather than
    // calling it a cancellation. The context has made its own descriptors by now.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The soft limit is lowered so the loop below can use up every descriptor quickly.
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Opens until open fails, leaving no descriptor for the client's socket.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    auto f = asio::co_spawn(io, http_send(request_to(closed_port, "GET"), {}), asio::use_future);
    // The earlier run() returned with the context stopped, so it must be restarted.
    io.restart();
    io.run();
    // Descriptors and the limit are restored before any assertion, so a failed ASSERT does not
    // leave the process starved.
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    auto exhausted = f.get();
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().debug(), "Connect(\"Too many open files\")");

    // A server that takes the request and never answers: the exchange time-out ends it.
    OneShotServer silent("");
    auto timed_out =
        send(request_to(silent.port(), "GET"), {std::chrono::milliseconds(2000), std::chrono::milliseconds(100)});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().debug(), "Timeout(\"operation timed out\")");
}

}  // namespace
}  // namespace lurk::aws
