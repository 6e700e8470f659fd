#include "tcp/session.hpp"

#include <algorithm>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/text.hpp"

namespace asio = boost::asio;

namespace lurk::tcp {

Session::Session(Stream stream, Peer peer, SessionOptions options)
    : stream_(std::move(stream)),
      peer_(std::move(peer)),
      options_(options),
      clock_(context_clock(stream_.get_executor())),
      ends_at_(clock_->now() + kSessionLifetime),
      // The alarm runs only while an operation is armed (disarm cancels it first), so what it
      // cancels is that operation.
      alarm_(clock_->make_alarm(stream_.get_executor(), [watch = watch_] {
          watch->fired = true;
          watch->signal.emit(asio::cancellation_type::terminal);
      })) {}

// The alarm cancels the pending operation through a cancellation slot, which costs far less per
// read than racing the read against a timer in two coroutines. The session's lifetime is the
// latest any deadline may be, so it costs no second timer.
std::optional<asio::cancellation_slot> Session::arm() {
    const auto now = clock_->now();
    // Past the lifetime no operation starts, even one whose bytes are ready: a client that keeps
    // data flowing would otherwise outlive it.
    if (now >= ends_at_) return std::nullopt;
    watch_->fired = false;
    alarm_->set(std::min(now + options_.timeout, ends_at_));
    return watch_->signal.slot();
}

bool Session::disarm() {
    alarm_->cancel();
    return watch_->fired;
}

// Reads at most buf.size() bytes under the time-out; the byte count or the session's error.
asio::awaitable<SessionResult<std::size_t>> Session::timed_read_some(asio::mutable_buffer buf) {
    if (stalled_) co_return Unexpected(SessionError::read_timeout());
    auto slot = arm();
    if (!slot) co_return Unexpected(SessionError::read_timeout());
    auto [ec, n] =
        co_await stream_.async_read_some(buf, asio::bind_cancellation_slot(*slot, asio::as_tuple(asio::use_awaitable)));
    const bool fired = disarm();
    // Bytes that arrived as the timer fired still count.
    if (ec == asio::error::operation_aborted && fired) co_return Unexpected(SessionError::read_timeout());
    if (ec == asio::error::eof || (!ec && n == 0)) co_return Unexpected(SessionError::connection_closed());
    if (ec) co_return Unexpected(SessionError::io(ec));
    co_return n;
}

// Sends all of data under one time-out for the whole message.
asio::awaitable<std::error_code> Session::timed_send(Bytes data, int flags) {
    const auto timed_out = std::make_error_code(std::errc::timed_out);
    if (stalled_) co_return timed_out;
    if (data.empty()) co_return std::error_code{};
    auto slot = arm();
    if (!slot) {
        stalled_ = true;
        co_return timed_out;
    }
    auto token = asio::bind_cancellation_slot(*slot, asio::as_tuple(asio::use_awaitable));
    std::error_code result;
    while (!data.empty()) {
        auto [ec, n] = co_await stream_.async_send(asio::buffer(data.data(), data.size()), flags, token);
        data = data.subspan(std::min(n, data.size()));
        // The timer may also have fired between a send's completion and this check, when no
        // send was pending to cancel.
        if (watch_->fired && !data.empty()) {
            result = timed_out;
            break;
        }
        if (ec) {
            result = ec;
            break;
        }
        if (n == 0) {
            result = std::make_error_code(std::errc::io_error);
            break;
        }
    }
    disarm();
    if (result == timed_out) stalled_ = true;
    co_return result;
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
    if (buffer_.size() > options_.max_buffered) co_return Unexpected(buffer_limit_error(options_.max_buffered));
    co_return SessionResult<void>{};
}

void Session::consume(std::size_t n) {
    n = std::min(n, buffer_.size());
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<std::error_code> Session::write(Bytes data) { return timed_send(data, 0); }

asio::awaitable<std::error_code> Session::write_last(Bytes data) { return timed_send(data, MSG_MORE); }

asio::awaitable<SessionResult<void>> Session::write_required(Bytes data) {
    if (auto ec = co_await write(data)) co_return Unexpected(SessionError::io(ec));
    co_return SessionResult<void>{};
}

std::string Session::client_ip() const { return ip_text(peer_.address()); }

DetectionEvent Session::new_event(StaticText protocol) const {
    return DetectionEvent::make(protocol, client_ip(), peer_.port());
}

DetectionEvent Session::new_event(StaticText protocol, EventParams params, IdentityKeys keys) const {
    return with_params(new_event(protocol), std::move(params), keys);
}

SessionError buffer_limit_error(std::size_t limit) {
    return SessionError::invalid("Message exceeds the " + std::to_string(limit) + "-byte limit");
}

DetectionEvent with_params(DetectionEvent event, EventParams params, IdentityKeys keys) {
    event.raw_params = std::move(params);
    auto copy = [&](std::string_view key, std::optional<std::string>& field) {
        if (key.empty()) return;
        if (auto it = event.raw_params.find(std::string(key)); it != event.raw_params.end()) field = it->second;
    };
    copy(keys.user, event.username);
    copy(keys.database, event.database);
    copy(keys.application, event.application);
    return event;
}

}  // namespace lurk::tcp
