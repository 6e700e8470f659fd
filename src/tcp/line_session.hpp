#pragma once
// The line-protocol driver: the loop that takes complete lines, reads more, caps what waits for a
// line end and hands a failed read to the protocol. A protocol gives its greeting, its line rule,
// an optional decoder of what it reads, and what it answers to each line.
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tcp/session.hpp"

namespace lurk::tcp {

// Where the first line of a text ends: the line's length and the bytes it takes with its end.
struct LineEnd {
    std::size_t length;
    std::size_t consumed;
};

// A line ends at a line feed, which is not part of it; a carriage return before it is kept.
std::optional<LineEnd> find_lf_line(std::string_view text);

// What a protocol does with one line: a reply to write (none when empty) and, when set, the
// session's result, its reply then being the session's last write.
struct LineAnswer {
    std::string reply;
    std::optional<SessionResult<DetectionEvent>> result;

    static LineAnswer none() { return {}; }
    static LineAnswer write(std::string_view reply) { return {std::string(reply), std::nullopt}; }
    static LineAnswer last(std::string_view reply, SessionResult<DetectionEvent> result) {
        return {std::string(reply), std::move(result)};
    }
};

struct LineProtocol {
    // Written first; a failed write ends the session with its Io error.
    std::string_view greeting = {};
    // The first complete line of the pending text, or nothing while none has arrived.
    std::function<std::optional<LineEnd>(std::string_view text)> find_line = find_lf_line;
    // Lines taken after one read at most; the rest waits for the next read to bring data.
    std::size_t lines_per_read = std::numeric_limits<std::size_t>::max();
    // Turns the bytes of one read into pending text, and into replies written before any line is
    // taken; its error ends the session. Unset: the bytes are the text.
    std::function<SessionResult<void>(Bytes in, std::string& text, std::string& replies)> decode = {};
    std::function<LineAnswer(std::string line)> on_line = {};
    // The session's result when a read fails (time-out, close, I/O error).
    std::function<SessionResult<DetectionEvent>(const SessionError& error)> on_read_error = {};
};

// The failed-read rule of a login dialogue: once named() holds, a read that ends on one of the
// given ways still reports the client (finish()); any other failure ends the session with it.
enum class SilentEnd { Timeout, TimeoutOrClose };
template <class Named, class Finish>
auto report_named_client(SilentEnd ends, Named named, Finish finish) {
    return [ends, named, finish](const SessionError& e) -> SessionResult<DetectionEvent> {
        const bool silent = e.is_read_timeout() || (ends == SilentEnd::TimeoutOrClose && e.is_connection_closed());
        if (silent && named()) return finish();
        return Unexpected(e);
    };
}

// The lines of a captured dialogue for a line protocol's offline parse, cut as
// take_captured_line cuts them; InvalidProtocol("Invalid UTF-8") unless the capture is UTF-8.
[[nodiscard]] SessionResult<std::vector<std::string_view>> captured_lines(Bytes data);

// Runs the protocol to its end. Pending text beyond the session's max_buffered ends the session
// with buffer_limit_error.
[[nodiscard]] boost::asio::awaitable<SessionResult<DetectionEvent>> run_line_session(Session& session, const LineProtocol& protocol);

}  // namespace lurk::tcp
