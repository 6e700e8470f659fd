// The line-protocol driver under a small echo protocol: each line is answered "<line>", "end"
// ends the session, and a time-out after a line still returns the lines seen.
#include "tcp/line_session.hpp"

#include <limits>
#include <string>
#include <vector>

#include "support/session_script.hpp"

namespace {

using namespace lurk::test::session_script;
using lurk::tcp::LineAnswer;
using lurk::tcp::LineEnd;
using lurk::tcp::LineProtocol;
using lurk::tcp::Session;
using lurk::tcp::SessionError;
using lurk::tcp::SessionResult;
using lurk::tcp::Unexpected;

// Options for the echo protocol that each table row runs; the defaults hand on_line every line of
// a read and split lines at LF.
struct Echo {
    // Caps how many lines on_line gets from one read; the maximum value means no cap.
    std::size_t lines_per_read = std::numeric_limits<std::size_t>::max();
    bool cr_nul = false;  // lines end at CR NUL only
    bool drop_x = false;  // a decoder that takes each 'x' out, answering it "!", and refuses an 'E'
};

// LineEnd gives the line's length without its terminator and the bytes to consume with it, so
// "ab\r\0" gives {2, 4}.
std::optional<LineEnd> find_cr_nul_line(std::string_view text) {
    const std::size_t at = text.find(std::string_view("\r\0", 2));
    if (at == std::string_view::npos) return std::nullopt;
    return LineEnd{at, at + 2};
}

boost::asio::awaitable<SessionResult<lurk::DetectionEvent>> run_echo(Session& s, Echo echo) {
    std::string seen;  // the lines, each followed by '|'
    // Set once a line is answered, so that a read time-out after at least one line becomes a
    // result instead of an error.
    bool any = false;
    // Builds the event from seen as it stands when called, so both the "end" line and a time-out
    // report the lines gathered so far.
    auto result = [&] { return s.new_event("echo", {{"lines", seen}}, {}); };

    // The greeting is written before any line is read, which is why every expected output starts
    // with "hi\n".
    LineProtocol p{.greeting = "hi\n"};
    p.lines_per_read = echo.lines_per_read;
    if (echo.cr_nul) p.find_line = find_cr_nul_line;
    if (echo.drop_x) {
        // The decoder turns raw bytes into line text and queues replies: each 'x' becomes a "!"
        // reply instead of text, and an 'E' fails the whole read.
        p.decode = [](lurk::Bytes in, std::string& text, std::string& replies) -> SessionResult<void> {
            for (std::uint8_t b : in) {
                if (b == 'E') return Unexpected(SessionError::invalid("decoder refused"));
                if (b == 'x')
                    replies += '!';
                else
                    text += static_cast<char>(b);
            }
            return {};
        };
    }
    p.on_line = [&](std::string line) {
        // LineAnswer::last writes "bye\n" and ends the session with the result, so lines later in
        // the same read are never answered.
        if (line == "end") return LineAnswer::last("bye\n", result());
        seen += line + "|";
        any = true;
        return LineAnswer::write("<" + line + ">");
    };
    // Only a read time-out after some line becomes a success; a close, a time-out before any line,
    // or any other error is passed on as a failure.
    p.on_read_error = [&](const SessionError& e) -> SessionResult<lurk::DetectionEvent> {
        if (any && e.is_read_timeout()) return result();
        return Unexpected(e);
    };
    co_return co_await run_line_session(s, p);
}

struct DriverCase {
    const char* name;
    Echo echo;
    std::vector<Step> steps;
    std::string written;
    Expect want;
};

Expect lines(std::string seen) { return event(std::nullopt, {{"lines", std::move(seen)}}); }

TEST(LineSession, Table) {
    const std::string at_limit(65535, 'y');  // with its line feed, exactly the 65536-byte limit
    // 70000 raw bytes are over the 65536 limit, but they decode to no text at all, only replies.
    const std::string x_flood(70000, 'x');
    const DriverCase cases[] = {
        {"a line split across reads", {}, {send("ab"), pause(kGap), send("c\n"), pause(kGap), send("end\n")},
         "hi\n<abc>bye\n", lines("abc|")},
        {"every line of one read answered, a CR before the LF kept", {}, {send("a\nb\r\n\nend\n")},
         "hi\n<a><b\r><>bye\n", lines("a|b\r||")},
        {"lines behind the last answer never answered", {}, {send("end\nc\n")}, "hi\nbye\n", lines("")},
        {"one line per read: the next waits for a read that brings data", {.lines_per_read = 1},
         {send("a\nb\nc\n"), pause(kGap), send("d"), pause(kSilence)}, "hi\n<a><b>", lines("a|b|")},
        {"CR NUL ends lines, also split between reads; a lone LF does not", {.cr_nul = true},
         {send("a\r"), pause(kGap), send(std::string("\0c\nd\r\0", 6)), pause(kGap), send(std::string("end\r\0", 5))},
         "hi\n<a><c\nd>bye\n", lines("a|c\nd|")},
        {"time-out mid-line: the part is no line", {}, {send("a\nbc"), pause(kSilence)}, "hi\n<a>", lines("a|")},
        {"time-out before any line", {}, {send("abc"), pause(kSilence)}, "hi\n",
         fails(SessionError::invalid("Read timeout"))},
        {"close mid-line goes to the protocol", {}, {send("a\nbc"), pause(kGap), half_close()}, "hi\n<a>",
         fails(SessionError::invalid("Connection closed"))},
        {"a line as long as the limit allows", {}, {send(at_limit + "\n"), pause(kGap), send("end\n")},
         "hi\n<" + at_limit + ">bye\n", lines(at_limit + "|")},
        {"one byte past the limit ends the session", {}, {send(at_limit + "y\n")}, "hi\n",
         fails(SessionError::invalid("Message exceeds the 65536-byte limit"))},
        {"the limit counts decoded text, not bytes read", {.drop_x = true},
         {send(x_flood), pause(kGap), send("a\n"), pause(kGap), send("end\n")}, "hi\n" + std::string(70000, '!') + "<a>bye\n",
         lines("a|")},
        {"decoder replies go out before the line's answer", {.drop_x = true}, {send("axb\n"), pause(kGap), send("end\n")},
         "hi\n!<ab>bye\n", lines("ab|")},
        {"a decoder error ends the session before the lines of its read", {.drop_x = true},
         {send("a\n"), pause(kGap), send("b\nE")}, "hi\n<a>", fails(SessionError::invalid("decoder refused"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs the echo protocol against its scripted peer steps; the same 1024 is passed
        // to run_session for every row.
        Outcome o = run_session([echo = c.echo](Session& s) { return run_echo(s, echo); }, 1024, c.steps);
        // No result means run_echo never returned within the script.
        ASSERT_TRUE(o.result.has_value()) << "session did not end";
        check_result(*o.result, c.want, "echo");
        EXPECT_EQ(o.written, c.written);
    }
}

TEST(LineSession, LineFeedRule) {
    using L = std::optional<LineEnd>;
    // find_lf_line ends a line only at LF: a CR before it stays in the line, and a CR NUL pair is
    // no terminator, so "a\r\0b\n" is one line of 4 bytes, consuming 5.
    const std::pair<std::string, L> cases[] = {
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"abc\r", std::nullopt},
        {"\n", LineEnd{0, 1}},
        {"abc\n", LineEnd{3, 4}},
        {"abc\r\nnext\n", LineEnd{4, 5}},
        {std::string("a\r\0b\n", 5), LineEnd{4, 5}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto got = lurk::tcp::find_lf_line(text);
        ASSERT_EQ(got.has_value(), want.has_value());
        // When neither side found a line, there is nothing more to compare.
        if (!got) continue;
        EXPECT_EQ(got->length, want->length);
        EXPECT_EQ(got->consumed, want->consumed);
    }
}

}  // namespace
