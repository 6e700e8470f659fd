#include "tcp/session.hpp"

#include <algorithm>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/net.hpp"

namespace asio = boost::asio;

namespace lurk::tcp {

Session::Session(Stream stream, Peer peer, SessionOptions options)
    : stream_(std::move(stream)), peer_(std::move(peer)), options_(options), timer_(stream_.get_executor()) {}

// Reads at most buf.size() bytes under the time-out; the byte count or the session's error. The
// timer cancels the pending read through a cancellation slot, which costs far less per read than
// racing the read against a timer in two coroutines.
asio::awaitable<SessionResult<std::size_t>> Session::timed_read_some(asio::mutable_buffer buf) {
    ReadWatch& w = *watch_;
    w.reading = true;
    w.fired = false;
    timer_.expires_after(options_.timeout);
    timer_.async_wait([watch = watch_](const boost::system::error_code& ec) {
        // Once the read is over the socket may be gone: nothing is left to cancel.
        if (ec || !watch->reading) return;
        watch->fired = true;
        watch->signal.emit(asio::cancellation_type::terminal);
    });
    auto [ec, n] = co_await stream_.async_read_some(
        buf, asio::bind_cancellation_slot(w.signal.slot(), asio::as_tuple(asio::use_awaitable)));
    w.reading = false;
    timer_.cancel();
    // Bytes that arrived as the timer fired still count.
    if (ec == asio::error::operation_aborted && w.fired) co_return Unexpected(SessionError::invalid("Read timeout"));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return Unexpected(SessionError::invalid("Connection closed"));
    if (ec) co_return Unexpected(SessionError::io(ec));
    co_return n;
}

asio::awaitable<SessionResult<Bytes>> Session::read() {
    if (scratch_.size() != options_.read_size) scratch_.assign(options_.read_size, 0);
    auto n = co_await timed_read_some(asio::buffer(scratch_));
    if (!n) co_return Unexpected(n.error());
    co_return Bytes(scratch_.data(), *n);
}

asio::awaitable<SessionResult<void>> Session::read_more() {
    // Reads land directly at the end of the accumulating buffer, so an accumulating session holds
    // one buffer rather than a scratch buffer and a copy.
    const std::size_t old = buffer_.size();
    if (buffer_.capacity() < old + options_.read_size)
        buffer_.reserve(std::max(old + options_.read_size, buffer_.capacity() * 2));
    buffer_.resize(old + options_.read_size);
    auto n = co_await timed_read_some(asio::buffer(buffer_.data() + old, options_.read_size));
    buffer_.resize(old + (n ? *n : 0));
    if (!n) co_return Unexpected(n.error());
    if (buffer_.size() > options_.max_buffered)
        co_return Unexpected(SessionError::invalid("Message exceeds the " + std::to_string(options_.max_buffered) +
                                                   "-byte limit"));
    co_return SessionResult<void>{};
}

void Session::consume(std::size_t n) {
    n = std::min(n, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<std::string> Session::take_line() {
    auto lf = std::find(buffer_.begin(), buffer_.end(), std::uint8_t('\n'));
    if (lf == buffer_.end()) return std::nullopt;
    std::string line(buffer_.begin(), lf);
    buffer_.erase(buffer_.begin(), lf + 1);
    return line;
}

asio::awaitable<std::error_code> Session::write(Bytes data) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

asio::awaitable<std::error_code> Session::write_last(Bytes data) {
    while (!data.empty()) {
        auto [ec, n] = co_await stream_.async_send(asio::buffer(data.data(), data.size()), MSG_MORE,
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        if (n == 0) co_return std::make_error_code(std::errc::io_error);
        data = data.subspan(n);
    }
    co_return std::error_code{};
}

asio::awaitable<SessionResult<void>> Session::write_required(Bytes data) {
    if (auto ec = co_await write(data)) co_return Unexpected(SessionError::io(ec));
    co_return SessionResult<void>{};
}

std::string Session::client_ip() const { return ip_text(peer_.address()); }

DetectionEvent Session::new_event(std::string_view protocol) const {
    return DetectionEvent::make(protocol, client_ip(), peer_.port());
}

}  // namespace lurk::tcp
