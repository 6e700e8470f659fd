#pragma once
// A loopback connection whose accepted side a server handler serves on a thread of its own, while
// the test speaks as the client with plain blocking calls, each bounded by a poll time-out.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lurk::testing {

class LoopbackServed {
public:
    using Clock = std::chrono::steady_clock;
    using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
    // `prepare` may set options on either side before the handler starts.
    explicit LoopbackServed(Serve serve, std::function<void(int client_fd, int server_fd)> prepare = {}) {
        namespace asio = boost::asio;
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket server(io_);
        if (prepare) {
            client_.open(asio::ip::tcp::v4());
            prepare(client_.native_handle(), -1);
        }
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        if (prepare) prepare(-1, server.native_handle());
        opened_ = Clock::now();
        asio::co_spawn(io_, serve(std::move(server)), [this](std::exception_ptr) { ended_ = Clock::now(); done_ = true; });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackServed() {
        boost::system::error_code ignored;
        client_.close(ignored);
        thread_.join();
    }
    LoopbackServed(const LoopbackServed&) = delete;
    LoopbackServed& operator=(const LoopbackServed&) = delete;

    int fd() { return client_.native_handle(); }
    Clock::time_point opened() const { return opened_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Exactly n bytes, or nothing when the server closes or they take longer than `limit`.
    std::optional<std::string> read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        while (buffer_.size() < n)
            if (!fill(limit)) return std::nullopt;
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    // Up to and including `delimiter`, or nothing as read().
    std::optional<std::string> read_until(std::string_view delimiter, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::size_t at;
        while ((at = buffer_.find(delimiter)) == std::string::npos)
            if (!fill(limit)) return std::nullopt;
        return read(at + delimiter.size(), limit);
    }
    // Whether the server ends the connection (end of stream or reset) within `limit`, nothing more
    // arriving before.
    bool closed_within(std::chrono::milliseconds limit) {
        if (!buffer_.empty()) return false;
        pollfd p{fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        char c;
        return ::recv(fd(), &c, 1, 0) <= 0;
    }
    // When the server's handler returned, waiting up to `limit` for it.
    std::optional<Clock::time_point> ended_within(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!done_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done_) return std::nullopt;
        return ended_;
    }

private:
    bool fill(std::chrono::milliseconds limit) {
        pollfd p{fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        char chunk[4096];
        const auto n = ::recv(fd(), chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    boost::asio::io_context io_{1};
    boost::asio::io_context client_io_{1};
    boost::asio::ip::tcp::socket client_{client_io_};
    std::thread thread_;
    std::string buffer_;
    Clock::time_point opened_;
    Clock::time_point ended_;
    std::atomic<bool> done_ = false;
};

}  // namespace lurk::testing
