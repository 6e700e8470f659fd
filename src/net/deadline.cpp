#include "net/deadline.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace lurk {

struct ConnectionDeadline::State {
    State(asio::ip::tcp::socket& s, duration l) : socket(&s), timer(s.get_executor()), limit(l) {}
    asio::ip::tcp::socket* socket;  // null once the owner is gone
    asio::steady_timer timer;
    duration limit;
    steady_clock::time_point opened;
    steady_clock::time_point deadline;
    bool expired = false;
};

// The pending wait holds the state, so a wait that completes after its owner has gone finds it.
void ConnectionDeadline::watch(const std::shared_ptr<State>& st) {
    st->timer.expires_at(st->deadline);
    st->timer.async_wait([st](boost::system::error_code ec) {
        if (ec || !st->socket) return;
        if (steady_clock::now() < st->deadline) return watch(st);
        st->expired = true;
        // Closed, not cancelled: an operation that completed just before the deadline fired must
        // not leave the next one unwatched.
        boost::system::error_code ignored;
        st->socket->close(ignored);
    });
}

ConnectionDeadline::ConnectionDeadline(asio::ip::tcp::socket& socket, duration limit)
    : state_(std::make_shared<State>(socket, limit)) {
    state_->opened = steady_clock::now();
    state_->deadline = state_->opened + limit;
    watch(state_);
}

ConnectionDeadline::~ConnectionDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
}

ConnectionDeadline::time_point ConnectionDeadline::restart() {
    const auto now = steady_clock::now();
    state_->deadline = now + state_->limit;
    return now;
}

bool ConnectionDeadline::restart_until(time_point cap) {
    const auto now = steady_clock::now();
    if (now >= cap) return false;
    state_->deadline = std::min(now + state_->limit, cap);
    // A later deadline waits for the timer to fire early; an earlier one needs the timer set
    // again (which cancels the wait in force; its handler then returns). Once the cap binds, the
    // timer stands at it and later stages set nothing.
    if (state_->deadline < state_->timer.expiry() && !state_->expired) watch(state_);
    return true;
}

ConnectionDeadline::time_point ConnectionDeadline::opened() const { return state_->opened; }

bool ConnectionDeadline::expired() const { return state_->expired; }

boost::system::error_code ConnectionDeadline::as_timeout_if_expired(boost::system::error_code ec) const {
    return ec && state_->expired ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

}  // namespace lurk
