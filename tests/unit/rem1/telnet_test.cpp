/*
 * Checks the telnet plugin two ways: parsing a captured byte stream offline, and running a live
 * session from a script of sends, pauses and closes. Both tables compare the result against an
 * expected event or SessionError, and the session table also compares every byte the server wrote.
 * The offline parser trims lines and skips blank ones. The session keeps each line's raw content
 * and answers one read at a time, so where the client's segments break changes the outcome.
 */
#include "tcp/plugins/telnet.hpp"

#include "harness.hpp"

namespace {

using namespace rem1test;
using lurk::tcp::SessionError;

// One offline case: raw client bytes and the event or error that parsing them must give.
struct ParseCase {
    const char* name;
    std::string input;
    Expect want;
};

TEST(TelnetOfflineParse, Table) {
    const ParseCase cases[] = {
        {"name and password", "root\r\nsecret\r\n", event("root", {{"user", "root"}, {"password", "secret"}}, "attribution")},
        {"blank lines skipped, lines trimmed", "\r\n  \r\n admin \r\n\tpw\xe3\x80\x80\n",
         event("admin", {{"user", "admin"}, {"password", "pw"}}, "attribution")},
        {"last piece without LF", "only", event("only", {{"user", "only"}}, "attribution")},
        {"third line ignored", "a\nb\nc\n", event("a", {{"user", "a"}, {"password", "b"}}, "attribution")},
        {"empty", "", fails(SessionError::invalid("No telnet data found"))},
        {"blank lines only", "\r\n \r\n\n", fails(SessionError::invalid("No telnet data found"))},
        {"invalid UTF-8", "\xff\xfb\x01root\r\n", fails(SessionError::invalid("Invalid UTF-8"))},
    };
    // A single plugin object parses every case, so parse must not carry anything over from one
    // call to the next.
    const auto plugin = lurk::tcp::make_telnet_plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client address and port are fixed, so only the input bytes change the outcome.
        check_result(plugin->parse(bytes_of(c.input), "198.51.100.3", 2323), c.want, "telnet");
    }
}

// The exact prompts the session writes, in this order: the banner at connect, the password prompt
// once a name line arrives, and the failure line once a password line arrives.
const std::string kBanner = "\r\nWelcome to server.\r\nlogin: ";
const std::string kPassword = "Password: ";
const std::string kIncorrect = "\r\nLogin incorrect\r\n";

struct SessionCase {
    const char* name;
    std::vector<Step> steps;
    std::string written;
    Expect want;
};

// The session handles one line per read. If the name and password arrive in one segment, the
// password only counts once a later read comes in. Silence or a close at that point leaves an
// event with just the user. A line split over several segments is joined once its line feed
// arrives.
TEST(TelnetSession, Table) {
    const SessionCase cases[] = {
        {"name and password in two segments",
         {send("tw_root\r\n"), pause(kGap), send("toor\r\n")},
         kBanner + kPassword + kIncorrect,
         event("tw_root", {{"user", "tw_root"}, {"password", "toor"}})},
        {"CR CR LF keeps one CR, spaces stay",
         {send("  admin \r\r\n"), pause(kGap), send("pw\n")},
         kBanner + kPassword + kIncorrect,
         event("  admin \r", {{"user", "  admin \r"}, {"password", "pw"}})},
        {"empty first line is the name \"\"",
         {send("\r\n"), pause(kGap), send("x\r\n")},
         kBanner + kPassword + kIncorrect,
         event("", {{"user", ""}, {"password", "x"}})},
        {"both lines in one segment, then silence: no password",
         {send("tw_a\r\npw\r\n"), pause(kSilence)},
         kBanner + kPassword,
         event("tw_a", {{"user", "tw_a"}})},
        {"both lines in one segment, then one more byte takes the password",
         {send("tw_a\r\npw\r\n"), pause(kGap), send("z")},
         kBanner + kPassword + kIncorrect,
         event("tw_a", {{"user", "tw_a"}, {"password", "pw"}})},
        {"both lines in one segment, then close: no password",
         {send("tw_a\r\npw\r\n"), pause(kGap), half_close()},
         kBanner + kPassword,
         event("tw_a", {{"user", "tw_a"}})},
        {"a line split over segments",
         {send("tw_"), pause(kGap), send("b"), pause(kGap), send("\r\n")},
         kBanner + kPassword,
         event("tw_b", {{"user", "tw_b"}})},
        {"option negotiation on the name line is never taken",
         {send("\xff\xfd\x18\xff\xfb\x1froot\r\n"), pause(kGap), send("pw\r\n"), pause(kSilence)},
         kBanner,
         fails(SessionError::invalid("Read timeout"))},
        {"data without a line feed, then close",
         {send("no newline"), pause(kGap), half_close()},
         kBanner,
         fails(SessionError::invalid("Connection closed"))},
        {"silence", {pause(kSilence)}, kBanner, fails(SessionError::invalid("Read timeout"))},
        {"close at once", {half_close()}, kBanner, fails(SessionError::invalid("Connection closed"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh session driven by its steps, and the outcome holds both the
        // result and everything written.
        Outcome o = run_session(lurk::tcp::run_telnet_session, 1024, c.steps);
        ASSERT_TRUE(o.result.has_value()) << "session did not end";
        check_result(*o.result, c.want, "telnet");
        // This catches a prompt that is missing or comes in the wrong order, even when the event
        // itself matches.
        EXPECT_EQ(o.written, c.written);
    }
}

// Once the name is taken, a read that fails with an I/O error ends the session with that error,
// and the name is not reported as an event.
TEST(TelnetSession, ReadErrorAfterTheNameIsNotAnEvent) {
    Outcome o = run_session(lurk::tcp::run_telnet_session, 1024, {send("tw_a\r\n"), wait(kGap), abort_unread()});
    ASSERT_TRUE(o.result.has_value());
    check_result(*o.result, fails(SessionError::io({})), "telnet");
}

// The plugin's registry name and its default listening port.
TEST(TelnetPlugin, NameAndPort) {
    auto p = lurk::tcp::make_telnet_plugin();
    EXPECT_EQ(p->name(), "telnet");
    EXPECT_EQ(p->default_port(), 23);
}

}  // namespace
