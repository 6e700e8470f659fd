#include "tcp/session.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/net.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace lurk::tcp {

Session::Session(Stream stream, Peer peer, SessionOptions options)
    : stream_(std::move(stream)), peer_(std::move(peer)), options_(options) {}

namespace {

// Reads at most buf.size() bytes under the time-out; the byte count or the session's error.
asio::awaitable<SessionResult<std::size_t>> timed_read_some(Stream& stream, asio::mutable_buffer buf,
                                                            std::chrono::milliseconds timeout) {
    asio::steady_timer timer(stream.get_executor());
    timer.expires_after(timeout);
    auto outcome = co_await (stream.async_read_some(buf, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return Unexpected(SessionError::invalid("Read timeout"));
    auto [ec, n] = std::get<0>(outcome);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return Unexpected(SessionError::invalid("Connection closed"));
    if (ec) co_return Unexpected(SessionError::io(ec));
    co_return n;
}

}  // namespace

asio::awaitable<SessionResult<Bytes>> Session::read() {
    if (scratch_.size() != options_.read_size) scratch_.assign(options_.read_size, 0);
    auto n = co_await timed_read_some(stream_, asio::buffer(scratch_), options_.timeout);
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
    auto n = co_await timed_read_some(stream_, asio::buffer(buffer_.data() + old, options_.read_size),
                                      options_.timeout);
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

asio::awaitable<SessionResult<void>> Session::write_required(Bytes data) {
    if (auto ec = co_await write(data)) co_return Unexpected(SessionError::io(ec));
    co_return SessionResult<void>{};
}

std::string Session::client_ip() const { return ip_text(peer_.address()); }

DetectionEvent Session::new_event(std::string_view protocol) const {
    return DetectionEvent::make(protocol, client_ip(), peer_.port());
}

}  // namespace lurk::tcp
