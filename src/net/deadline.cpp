#include "net/deadline.hpp"

#include <algorithm>

#include <boost/beast/core/error.hpp>

namespace lurk {

// The alarm's call can only come for its latest set() with no cancel() after it, and the destructor
// cancels it, so the call never finds this object gone.
ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket, duration limit)
    : socket_(socket),
      clock_(context_clock(socket.get_executor())),
      limit_(limit),
      opened_(clock_->now()),
      deadline_(opened_ + limit),
      alarm_(clock_->make_alarm(socket.get_executor(), [this] { fired(); })) {
    arm(deadline_);
}

ConnectionDeadline::~ConnectionDeadline() { alarm_->cancel(); }

void ConnectionDeadline::arm(time_point t) {
    armed_ = t;
    alarm_->set(t);
}

void ConnectionDeadline::fired() {
    if (clock_->now() < deadline_) return arm(deadline_);
    expired_ = true;
    // Closed, not cancelled: an operation that completed just before the deadline fired must not
    // leave the next one unwatched.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

ConnectionDeadline::time_point ConnectionDeadline::restart() {
    const auto now = clock_->now();
    deadline_ = now + limit_;
    return now;
}

bool ConnectionDeadline::restart_until(time_point cap) {
    const auto now = clock_->now();
    if (now >= cap) return false;
    deadline_ = std::min(now + limit_, cap);
    // A later deadline waits for the alarm to fire early; an earlier one needs the alarm set again
    // (which replaces the call in force). Once the cap binds, the alarm stands at it and later
    // stages set nothing.
    if (deadline_ < armed_ && !expired_) arm(deadline_);
    return true;
}

ConnectionDeadline::time_point ConnectionDeadline::opened() const { return opened_; }

bool ConnectionDeadline::expired() const { return expired_; }

boost::system::error_code ConnectionDeadline::as_timeout_if_expired(boost::system::error_code ec) const {
    return ec && expired_ ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

}  // namespace lurk
