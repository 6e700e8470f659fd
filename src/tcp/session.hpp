#pragma once
// What every plugin session shares: the timed read, the accumulating and single-read styles,
// whole writes and the event's envelope.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "tcp/plugin.hpp"
#include "net/clock.hpp"

namespace lurk::tcp {

// Accumulated bytes beyond this end the session: no real client of any emulated protocol sends a
// single login unit this large before it gets an answer.
inline constexpr std::size_t kMaxBuffered = 64 * 1024;

// Every session ends this long after it started (its connection's accept), however its client
// paces its bytes: a read or write still pending then ends as though its time-out had come. Login
// dialogues take a second or two, so no client on a working link meets the bound.
inline constexpr std::chrono::milliseconds kSessionLifetime = std::chrono::minutes(2);

struct SessionOptions {
    std::chrono::milliseconds timeout;
    std::size_t read_size;
    std::size_t max_buffered = kMaxBuffered;
};

// What ends a session whose buffered bytes pass the limit.
SessionError buffer_limit_error(std::size_t limit);

using EventParams = std::unordered_map<std::string, std::string>;

// The parameters that name the event's identity fields; an empty key names none.
struct IdentityKeys {
    std::string_view user = {};
    std::string_view database = {};
    std::string_view application = {};
};

// The event with the captured parameters as its raw_params, and the identity fields the keys name
// copied from them where present.
[[nodiscard]] DetectionEvent with_params(DetectionEvent event, EventParams params, IdentityKeys keys);

// What an accumulating session asks before it parses its grown buffer: whether the buffer may
// now hold a whole message. It is given the same buffer, only longer, after every read; it looks
// at the bytes it has not seen (keeping how far it got) and answers false only where the parser
// would answer Incomplete, so a session that waits on it ends exactly where it would end parsing
// after every read.
template <class P>
concept ParseProgress = requires(P& p, Bytes buffer) {
    { p.may_complete(buffer) } -> std::convertible_to<bool>;
};

// Parses after every read: for parsers that decide from a fixed header or a length prefix, whose
// cost does not grow with the buffer.
struct EveryRead {
    bool may_complete(Bytes) const { return true; }
};

// Reads and waits on the clock of its stream's execution context (context_clock).
class Session {
public:
    Session(Stream stream, Peer peer, SessionOptions options);

    // One timed read into the scratch buffer: the bytes read, or InvalidProtocol("Read timeout"),
    // InvalidProtocol("Connection closed") or Io. The view is valid until the next read.
    [[nodiscard]] boost::asio::awaitable<SessionResult<Bytes>> read();

    // One timed read appended to the accumulating buffer; past max_buffered the session ends with
    // InvalidProtocol("Message exceeds the 65536-byte limit").
    [[nodiscard]] boost::asio::awaitable<SessionResult<void>> read_more();

    // Accumulating style: reads until parse(buffer()) answers something other than Incomplete;
    // its result is returned as it stands. parse sees the whole buffer, and is called only after
    // a read where progress.may_complete(buffer()) holds, so a parser that scans the whole buffer
    // costs one scan per message rather than one per read.
    template <class Parse, ParseProgress Progress = EveryRead>
    [[nodiscard]] auto accumulate(Parse parse, Progress progress = {}) -> boost::asio::awaitable<decltype(parse(Bytes{}))> {
        for (;;) {
            if (!buffer_.empty() && progress.may_complete(Bytes(buffer_))) {
                auto r = parse(Bytes(buffer_));
                if (r || !r.error().is_incomplete()) co_return r;
            }
            if (auto more = co_await read_more(); !more) co_return Unexpected(more.error());
        }
    }

    std::vector<std::uint8_t>& buffer() { return buffer_; }
    // Drops the first n bytes of the accumulating buffer.
    void consume(std::size_t n);
    std::size_t max_buffered() const { return options_.max_buffered; }

    // Writes all of data; the error of a failed write (a write that takes no bytes counts as failed).
    // A write not finished within the session's time-out (or by the end of its lifetime) fails with timed_out and stalls the
    // session: a peer that takes no bytes is gone as far as the session is concerned, so every
    // later write fails at once with the same error and every later read with "Read timeout",
    // which lets a session return what it has captured as on any read time-out.
    [[nodiscard]] boost::asio::awaitable<std::error_code> write(Bytes data);
    [[nodiscard]] boost::asio::awaitable<std::error_code> write(std::string_view data) { return write(as_bytes(data)); }
    // The session's last write, with the connection closed right after it: MSG_MORE holds the
    // bytes back so the close sends them together with the FIN, one segment for the peer instead
    // of two. The bytes themselves are those of write().
    [[nodiscard]] boost::asio::awaitable<std::error_code> write_last(Bytes data);
    [[nodiscard]] boost::asio::awaitable<std::error_code> write_last(std::string_view data) { return write_last(as_bytes(data)); }
    // A write whose failure ends the session: Io on failure.
    [[nodiscard]] boost::asio::awaitable<SessionResult<void>> write_required(Bytes data);
    [[nodiscard]] boost::asio::awaitable<SessionResult<void>> write_required(std::string_view data) {
        return write_required(as_bytes(data));
    }

    // The event envelope for this peer (DetectionEvent::make with the peer's address).
    [[nodiscard]] DetectionEvent new_event(StaticText protocol) const;
    // The envelope with a parser's parameters in it (see with_params).
    [[nodiscard]] DetectionEvent new_event(StaticText protocol, EventParams params, IdentityKeys keys) const;

    Stream& stream() { return stream_; }
    const Peer& peer() const { return peer_; }
    std::string client_ip() const;

    // The time-out's state; the alarm shares it, as its call can be queued when the session ends.
    struct IoWatch {
        boost::asio::cancellation_signal signal;
        bool fired = false;
    };

private:
    // Starts the time-out of one read or one whole write; the slot to bind its operations to, or
    // nothing once the session's lifetime has ended.
    std::optional<boost::asio::cancellation_slot> arm();
    // Stops it; whether it fired first.
    bool disarm();
    boost::asio::awaitable<SessionResult<std::size_t>> timed_read_some(boost::asio::mutable_buffer buf);
    boost::asio::awaitable<std::error_code> timed_send(Bytes data, int flags);

    Stream stream_;
    Peer peer_;
    SessionOptions options_;
    std::shared_ptr<TaskClock> clock_;
    TaskClock::time_point ends_at_;
    std::shared_ptr<IoWatch> watch_ = std::make_shared<IoWatch>();
    std::unique_ptr<TaskAlarm> alarm_;
    bool stalled_ = false;  // a write timed out
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> buffer_;
};

// The session of a protocol that needs one request: bytes accumulate until parse has it whole,
// the refusal goes out as the last write, and the event carries what the request held.
template <class Parse, ParseProgress Progress = EveryRead>
[[nodiscard]] boost::asio::awaitable<SessionResult<DetectionEvent>> refuse_one_request(Session& s, Parse parse, StaticText protocol,
                                                                         IdentityKeys keys, std::string_view reply,
                                                                         Progress progress = {}) {
    auto params = co_await s.accumulate(std::move(parse), std::move(progress));
    if (!params) co_return Unexpected(params.error());
    DetectionEvent event = s.new_event(protocol, std::move(*params), keys);
    (void)co_await s.write_last(reply);
    co_return event;
}

}  // namespace lurk::tcp
