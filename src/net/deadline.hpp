#pragma once
// One deadline for the successive stages of a connection, kept by one timer. Moving the deadline is
// a clock read; the timer is set again only when it fires before the deadline then in force, or when
// the deadline is brought forward, so a keep-alive connection answering request after request pays
// no timer operation per request.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace lurk {

class ConnectionDeadline {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // Watches `socket`, which must outlive this object; the first stage ends `limit` from now. The
    // timer runs on the socket's executor, which must run one handler at a time.
    ConnectionDeadline(boost::asio::ip::tcp::socket& socket, duration limit);
    ~ConnectionDeadline();
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    // The next stage must end within the limit from now. Returns the time it read, for callers
    // that need the clock as well.
    time_point restart();
    // As restart, but the stage ends no later than `cap`. When `cap` has already passed, returns
    // false and changes nothing: the caller begins no stage.
    bool restart_until(time_point cap);
    // When the deadline started watching: the connection's opening, for its total time.
    time_point opened() const;
    // Whether a stage overran: the socket was then closed, so what was pending on it, and anything
    // tried on it later, fails.
    bool expired() const;
    // An operation's error as callers report it: Beast's timeout error when the deadline cut it short.
    boost::system::error_code as_timeout_if_expired(boost::system::error_code ec) const;

private:
    struct State;
    static void watch(const std::shared_ptr<State>& st);
    std::shared_ptr<State> state_;
};

// How long one keep-alive connection goes on being served, as nginx bounds it with
// keepalive_requests and keepalive_time: the response to the request that reaches either bound
// is written whole and is the connection's last.
struct KeepAliveLimits {
    std::uint64_t requests = 1000;
    ConnectionDeadline::duration time = std::chrono::minutes(5);
};

// One connection's use of its limits.
class KeepAliveBudget {
public:
    KeepAliveBudget(KeepAliveLimits limits, ConnectionDeadline::time_point opened) : limits_(limits), opened_(opened) {}
    // Counts a request that arrived at `now`; true when its response must close the connection.
    bool last(ConnectionDeadline::time_point now) {
        return ++served_ >= limits_.requests || now - opened_ >= limits_.time;
    }

private:
    KeepAliveLimits limits_;
    ConnectionDeadline::time_point opened_;
    std::uint64_t served_ = 0;
};

}  // namespace lurk
