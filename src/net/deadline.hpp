#pragma once
// One deadline for the successive stages of a connection, kept by one timer. Moving the deadline is
// a clock read; the timer is set again only when it fires before the deadline then in force, so a
// keep-alive connection answering request after request pays no timer operation per request.
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace lurk {

class ConnectionDeadline {
public:
    using duration = std::chrono::steady_clock::duration;

    // Watches `socket`, which must outlive this object; the first stage ends `limit` from now. The
    // timer runs on the socket's executor, which must run one handler at a time.
    ConnectionDeadline(boost::asio::ip::tcp::socket& socket, duration limit);
    ~ConnectionDeadline();
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    // The next stage must end within the limit from now.
    void restart();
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

}  // namespace lurk
