#pragma once
// One connection whose server side a handler serves while the test speaks as the client with plain
// calls, all on the test's thread. The handler's io_context keeps time on a manual clock: it stands
// still while the handler has work, and a client call that must wait for the server lets it move to
// the next time due (a stage's deadline, say), so every bound happens at its exact time however
// slow the machine is. A socket pair carries the bytes: what one side writes is readable on the
// other at once, so nothing ready to run means the server is waiting.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/clock.hpp"
#include "support/manual_clock.hpp"

namespace lurk::testing {

class ServedConnection {
public:
    using time_point = TaskClock::time_point;
    using duration = std::chrono::steady_clock::duration;
    using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
    // A handler that needs the peer's address gets this one: a socket pair has none.
    static boost::asio::ip::tcp::endpoint peer() { return {boost::asio::ip::address_v4::loopback(), 50000}; }

    // `prepare` may set options on both ends before the handler starts.
    explicit ServedConnection(Serve serve, std::function<void(int client_fd, int server_fd)> prepare = {}) {
        namespace asio = boost::asio;
        install_context_clock(io_, clock_);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        client_ = fds[1];
        if (prepare) prepare(client_, fds[0]);
        // The handlers only read and write their socket, so a local stream socket stands in for TCP.
        asio::ip::tcp::socket server(io_);
        server.assign(asio::ip::tcp::v4(), fds[0]);
        opened_ = clock_->now();
        asio::co_spawn(io_, serve(std::move(server)), [this](std::exception_ptr) {
            ended_ = clock_->now();
            done_ = true;
        });
        settle();
    }
    ~ServedConnection() {
        if (client_ >= 0) ::close(client_);
        settle();
    }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    int fd() const { return client_; }
    time_point opened() const { return opened_; }
    time_point now() const { return clock_->now(); }
    // Lets `d` pass on the clock, the server running at every time due on the way.
    void wait(duration d) {
        settle();
        clock_->advance(d, io_);
    }

    // All of bytes, waiting while the server takes none; false when it closes first or stops
    // taking bytes with nothing due within `limit`.
    bool send(std::string_view bytes, duration limit = std::chrono::hours(1)) {
        bool failed = false;
        const bool done = drive(limit, [&] {
            bool progressed = false;
            while (!bytes.empty()) {
                const auto n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                    progressed = true;
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return progressed ? Step::Progressed : Step::Blocked;
                failed = true;
                return Step::Done;
            }
            return Step::Done;
        });
        return done && !failed;
    }
    // Exactly n bytes, or nothing when the server closes or they take longer than `limit`.
    std::optional<std::string> read(std::size_t n, duration limit = std::chrono::seconds(5)) {
        if (!drive(limit, [&] { return buffer_.size() >= n ? Step::Done : fill(); }) || buffer_.size() < n)
            return std::nullopt;
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    // Up to and including `delimiter`, or nothing as read().
    std::optional<std::string> read_until(std::string_view delimiter, duration limit = std::chrono::seconds(5)) {
        auto found = [&] { return buffer_.find(delimiter) != std::string::npos; };
        if (!drive(limit, [&] { return found() ? Step::Done : fill(); }) || !found()) return std::nullopt;
        return read(buffer_.find(delimiter) + delimiter.size(), limit);
    }
    // Whether the server ends the connection (end of stream or reset) within `limit`, nothing more
    // arriving before.
    bool closed_within(duration limit) {
        if (!buffer_.empty()) return false;
        drive(limit, [&] { return buffer_.empty() && !closed_ ? fill() : Step::Done; });
        return buffer_.empty() && closed_;
    }
    // When the server's handler returned, waiting up to `limit` for it.
    std::optional<time_point> ended_within(duration limit) {
        drive(limit, [&] { return done_ ? Step::Done : Step::Blocked; });
        if (!done_) return std::nullopt;
        return ended_;
    }

private:
    enum class Step { Done, Progressed, Blocked };

    // Runs what is ready, then tries `step` again; only when the client is blocked and the server
    // has nothing to run does the clock move, to the next time due. False, with the clock at the
    // end of `limit`, when nothing is due before (the two sides wait for each other). Whatever the
    // step did, the server has taken in at the time it was done.
    template <class F>
    bool drive(duration limit, F step) {
        const time_point until = clock_->now() + limit;
        for (;;) {
            settle();
            const Step s = step();
            if (s == Step::Done) {
                settle();
                return true;
            }
            if (s == Step::Progressed) continue;
            settle();
            if (step() != Step::Blocked) continue;
            const auto next = clock_->next_due();
            if (!next || *next > until) {
                clock_->move_to(until);  // the client waited its whole limit
                settle();
                return false;
            }
            clock_->move_to(*next);
        }
    }
    void settle() {
        do io_.restart();
        while (io_.poll() != 0);
    }
    // One read of what the server sent; Done at the end of the stream.
    Step fill() {
        char chunk[4096];
        const auto n = ::recv(client_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return Step::Progressed;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Blocked;
        closed_ = true;
        return Step::Done;
    }

    boost::asio::io_context io_{1};
    std::shared_ptr<lurk::test::ManualClock> clock_ = std::make_shared<lurk::test::ManualClock>();
    int client_ = -1;
    std::string buffer_;
    bool closed_ = false;
    time_point opened_;
    time_point ended_;
    bool done_ = false;
};

}  // namespace lurk::testing
