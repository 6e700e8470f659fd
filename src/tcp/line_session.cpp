/*
 * Runs a line-oriented dialogue: it writes the protocol's greeting, then reads, decodes when a
 * decoder is set and accumulates pending text. It cuts up to lines_per_read lines with the
 * protocol's rule and writes each line's answer until one carries the session result.
 * captured_lines splits a captured buffer offline with take_captured_line.
 */
#include "tcp/line_session.hpp"

#include "codec/text.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {

std::optional<LineEnd> find_lf_line(std::string_view text) {
    // For "USER a\r\nPASS" the line feed sits at index 7, giving length 7 with the '\r' kept and
    // consumed 8.
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    return LineEnd{lf, lf + 1};
}

boost::asio::awaitable<SessionResult<DetectionEvent>> run_line_session(Session& s, const LineProtocol& p) {
    if (auto w = co_await s.write_required(p.greeting); !w) co_return Unexpected(w.error());

    std::string text;  // received, not yet taken as lines
    std::string replies;
    for (;;) {
        auto got = co_await s.read();
        if (!got) co_return p.on_read_error(got.error());
        if (p.decode) {
            replies.clear();
            if (auto fed = p.decode(*got, text, replies); !fed) co_return Unexpected(fed.error());
        } else {
            text.append(as_text(*got));
        }
        // The cap is checked after decoding and before any reply, so an overflowing read ends the
        // session without answering.
        if (text.size() > s.max_buffered()) co_return Unexpected(buffer_limit_error(s.max_buffered()));
        if (!replies.empty()) co_await s.write(replies);

        for (std::size_t taken = 0; taken < p.lines_per_read; ++taken) {
            auto end = p.find_line(text);
            if (!end) break;
            std::string line = text.substr(0, end->length);
            text.erase(0, end->consumed);
            LineAnswer answer = p.on_line(std::move(line));
            if (answer.result) {
                // The reply that goes with a result is sent as the last write before the session
                // returns.
                if (!answer.reply.empty()) co_await s.write_last(answer.reply);
                co_return std::move(*answer.result);
            }
            if (!answer.reply.empty()) co_await s.write(answer.reply);
        }
    }
}

SessionResult<std::vector<std::string_view>> captured_lines(Bytes data) {
    std::string_view text = as_text(data);
    if (!codec::is_valid_utf8(text)) return Unexpected(SessionError::invalid("Invalid UTF-8"));
    std::vector<std::string_view> lines;
    while (!text.empty()) lines.push_back(take_captured_line(text));
    return lines;
}

}  // namespace lurk::tcp
