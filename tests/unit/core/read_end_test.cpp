// How a session's read ends without bytes, as the session marks it: sessions decide by these
// marks, never by the error's text.
#include <functional>
#include <string>
#include <vector>

#include "support/session_script.hpp"

namespace {

using namespace lurk::test::session_script;
using lurk::tcp::Session;
using lurk::tcp::SessionError;
using lurk::tcp::SessionResult;
using lurk::tcp::Unexpected;

// Chooses which session read the loop in read_once calls: Single calls read, Accumulating calls
// read_more.
enum class Read { Single, Accumulating };

// One read in the given style after an optional write; its error is the session's result.
boost::asio::awaitable<SessionResult<lurk::DetectionEvent>> read_once(Session& s, Read style, std::string reply) {
    // Only the reset case writes first, so that its peer then aborts with those bytes still
    // unread.
    if (!reply.empty()) co_await s.write(reply);
    // Reads repeat until one fails, so the coroutine only ever returns an error; a session whose
    // reads never fail gives run_session no result, which the test reports as a session that did
    // not end.
    for (;;) {
        if (style == Read::Single) {
            auto got = co_await s.read();
            if (!got) co_return Unexpected(got.error());
        } else {
            auto got = co_await s.read_more();
            if (!got) co_return Unexpected(got.error());
        }
    }
}

struct ReadEndCase {
    const char* name;
    Read style;
    std::string reply;
    std::vector<Step> steps;
    SessionError error;  // as it reads
    // Expected values of is_read_timeout and is_connection_closed; the buffer-limit and reset
    // cases expect neither.
    bool timed_out, closed;
};

TEST(SessionReadEnd, MarksTimeOutAndCloseOnly) {
    const ReadEndCase cases[] = {
        {"silence, single read", Read::Single, "", {pause(kSilence)}, SessionError::invalid("Read timeout"), true, false},
        {"silence, accumulating", Read::Accumulating, "", {pause(kSilence)}, SessionError::invalid("Read timeout"), true,
         false},
        {"silence after data", Read::Accumulating, "", {send("abc"), pause(kSilence)},
         SessionError::invalid("Read timeout"), true, false},
        {"close, single read", Read::Single, "", {half_close()}, SessionError::invalid("Connection closed"), false, true},
        {"close after data, accumulating", Read::Accumulating, "", {send("abc"), pause(kGap), half_close()},
         SessionError::invalid("Connection closed"), false, true},
        {"past the buffer limit", Read::Accumulating, "", {send(std::string(70000, 'a'))},
         SessionError::invalid("Message exceeds the 65536-byte limit"), false, false},
        {"reset by the peer", Read::Single, "unread", {wait(kGap), abort_unread()}, SessionError::io({}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_session([&c](Session& s) { return read_once(s, c.style, c.reply); }, 1024, c.steps);
        ASSERT_TRUE(o.result.has_value()) << "session did not end";
        ASSERT_FALSE(o.result->has_value());
        const SessionError& e = o.result->error();
        // An Io error is compared by kind only: the expected io({}) carries an empty code, while a
        // real reset carries whatever code the socket reported.
        if (c.error.kind() == SessionError::Kind::Io) {
            EXPECT_EQ(e.kind(), SessionError::Kind::Io) << e.debug();
        } else {
            // Equal errors can still differ in their marks, as the next test shows, so matching
            // text alone does not pass a case.
            EXPECT_EQ(e, c.error);
        }
        EXPECT_EQ(e.is_read_timeout(), c.timed_out);
        EXPECT_EQ(e.is_connection_closed(), c.closed);
        EXPECT_FALSE(e.is_incomplete());
    }
}

// Marks come only from the named constructors: equality compares what the error says, while the
// flags record how it was made.
TEST(SessionReadEnd, ErrorsMadeElsewhereAreNotReadEnds) {
    // The same text from a parser or a plugin is not a read that ended, though it reads the same.
    EXPECT_EQ(SessionError::invalid("Read timeout"), SessionError::read_timeout());
    EXPECT_FALSE(SessionError::invalid("Read timeout").is_read_timeout());
    EXPECT_FALSE(SessionError::invalid("Connection closed").is_connection_closed());
    EXPECT_FALSE(SessionError::read_timeout().is_connection_closed());
    EXPECT_FALSE(SessionError::connection_closed().is_read_timeout());
    // The debug form shows no mark, so a log line cannot tell a closed connection from the same
    // text made elsewhere.
    EXPECT_EQ(SessionError::connection_closed().debug(), R"(InvalidProtocol("Connection closed"))");
    EXPECT_TRUE(SessionError::incomplete().is_incomplete());
    EXPECT_FALSE(SessionError::invalid("Incomplete").is_incomplete());
    EXPECT_FALSE(SessionError::not_this_protocol().is_incomplete());
}

}  // namespace
