/*
 * Tests the FTP plugin at three levels. The command reader splits one line into an upper-cased
 * verb and its argument. The offline parse collects USER and PASS from a whole capture. Live
 * sessions are driven by the harness through run_ftp_session, always with the same 1024 argument.
 * Session cases fix every reply byte, from the greeting through 331 and 530, and which inputs end
 * a session with which error.
 */
#include "tcp/plugins/ftp.hpp"

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;
using lurk::tcp::FtpCommand;
using lurk::tcp::SessionError;

// An empty want means the line holds no command at all.
struct CommandCase {
    const char* line;
    std::optional<FtpCommand> want;
};

// Only the first ASCII space separates the verb from its argument, and a tab does not. The verb is
// upper-cased with full Unicode case mapping while the argument keeps its case. Both ends are
// trimmed of Unicode white space, CR included, and a line that is only white space yields no
// command.
TEST(FtpCommandReader, SplitsTrimsAndUpperCases) {
    const CommandCase cases[] = {
        {"USER bob", FtpCommand{"USER", "bob"}},
        {"user Bob", FtpCommand{"USER", "Bob"}},            // the argument keeps its case
        {"USER  bob", FtpCommand{"USER", " bob"}},          // only the first space separates
        {"USER", FtpCommand{"USER", ""}},
        {"USER \r", FtpCommand{"USER", ""}},                // trimming takes the space and the CR
        {"  pass s3 cr3t \r", FtpCommand{"PASS", "s3 cr3t"}},
        {"\xc2\xa0USER x\xe2\x80\xa8", FtpCommand{"USER", "x"}},  // NBSP and LINE SEPARATOR trimmed
        {"u\xc5\xbf" "er x", FtpCommand{"USER", "x"}},      // the long s upper-cases to S
        {"qu\xc4\xb1t", FtpCommand{"QUIT", ""}},            // the dotless i upper-cases to I
        {"USER\tbob", FtpCommand{"USER\tBOB", ""}},         // a tab does not separate
        {"", std::nullopt},
        {"   \r", std::nullopt},
        {"\xe3\x80\x80\t", std::nullopt},                   // IDEOGRAPHIC SPACE and a tab
    };
    // The input line is streamed into the failure message so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(lurk::tcp::parse_ftp_command(c.line), c.want) << c.line;
}

struct ParseCase {
    const char* name;
    std::string input;
    Expect want;
};

// Later USER and PASS lines replace earlier ones, and a final line with no LF still counts. A
// username and attribution depth appear only when a USER line was seen. A capture with neither
// command fails with "No FTP commands found", and invalid UTF-8 fails the whole offline parse.
TEST(FtpOfflineParse, Table) {
    const ParseCase cases[] = {
        {"user and pass", "USER tw_a\r\nPASS pw\r\n", event("tw_a", {{"user", "tw_a"}, {"password", "pw"}}, "attribution")},
        {"other commands only", "SYST\r\nQUIT\r\n", fails(SessionError::invalid("No FTP commands found"))},
        {"empty", "", fails(SessionError::invalid("No FTP commands found"))},
        {"pass only", "PASS only\r\n", event(std::nullopt, {{"password", "only"}})},
        {"later ones win, last piece without LF", "USER a\r\nUSER b\r\nPASS x\r\nPASS y",
         event("b", {{"user", "b"}, {"password", "y"}}, "attribution")},
        {"bare USER", "FEAT\nUSER\r\n", event("", {{"user", ""}}, "attribution")},
        {"two spaces", "user  spaced\n", event(" spaced", {{"user", " spaced"}}, "attribution")},
        {"invalid UTF-8", "USER \xff\r\n", fails(SessionError::invalid("Invalid UTF-8"))},
    };
    const auto plugin = lurk::tcp::make_ftp_plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = plugin->parse(bytes(c.input), "198.51.100.1", 2121);
        check_result(r, c.want, "ftp");
        // The client address and port passed to parse are copied onto the event unchanged.
        if (r) {
            EXPECT_EQ(r->client_ip, "198.51.100.1");
            EXPECT_EQ(r->client_port, 2121);
        }
    }
}

// The greeting is sent on connect before any input arrives. Every USER draws k331 and every PASS
// draws k530.
constexpr std::string_view kGreeting = "220 FTP Server ready.\r\n";
constexpr std::string_view k331 = "331 Password required for user.\r\n";
constexpr std::string_view k530 = "530 Login incorrect.\r\n";

// When QUIT shares a segment with USER and PASS, the replies stop at 530. QUIT before any USER
// draws 221 and then fails with "Client quit without auth". Blank lines get no reply, and LIST
// draws a different 530 before and after USER. Unlike the offline parse, a live session replaces
// invalid UTF-8 with U+FFFD. A USER followed by silence still yields an event, but a USER followed
// by a close does not.
TEST(FtpSession, Table) {
    const auto ftp = lurk::tcp::make_ftp_plugin();
    const SessionCase cases[] = {
        {"user and pass in two segments", ftp,
         {send("USER tw_alice\r\n"), pause(kGap), send("PASS hunter2\r\n")},
         std::string(kGreeting) + std::string(k331) + std::string(k530),
         {}, "tw_alice", {}, {}, {{"user", "tw_alice"}, {"password", "hunter2"}}},
        {"user, pass and quit in one segment: quit never answered", ftp,
         {send("USER u\r\nPASS p\r\nQUIT\r\n")},
         std::string(kGreeting) + std::string(k331) + std::string(k530),
         {}, "u", {}, {}, {{"user", "u"}, {"password", "p"}}},
        {"pre-login commands", ftp,
         {send("FEAT\r\nsyst\r\nPWD\r\nXPWD\r\nAUTH TLS\r\nLIST\r\n  \r\n\r\nUSER a\r\nLIST\r\nQUIT\r\n")},
         std::string(kGreeting) + "211-Features:\r\n UTF8\r\n211 End\r\n" + "215 UNIX Type: L8\r\n" +
             "257 \"/\" is current directory\r\n" + "257 \"/\" is current directory\r\n" +
             "502 Command not implemented.\r\n" + "530 Please login with USER and PASS.\r\n" +
             std::string(k331) + "530 Login with USER and PASS first.\r\n" + "221 Goodbye.\r\n",
         {}, "a", {}, {}, {{"user", "a"}}},
        {"quit before any user", ftp,
         {send("QUIT\r\n")},
         std::string(kGreeting) + "221 Goodbye.\r\n",
         SessionError::invalid("Client quit without auth")},
        {"second user replaces the first, pass without CR", ftp,
         {send("USER one\r\n"), pause(kGap), send("USER two\r\nPASS x\n")},
         std::string(kGreeting) + std::string(k331) + std::string(k331) + std::string(k530),
         {}, "two", {}, {}, {{"user", "two"}, {"password", "x"}}},
        {"pass without user", ftp,
         {send("PASS lonely\r\n")},
         std::string(kGreeting) + std::string(k530),
         {}, {}, {}, {}, {{"password", "lonely"}}},
        {"a command split across segments", ftp,
         {send("US"), pause(kGap), send("ER sp"), pause(kGap), send("lit\r\nPA"), pause(kGap), send("SS z\r\n")},
         std::string(kGreeting) + std::string(k331) + std::string(k530),
         {}, "split", {}, {}, {{"user", "split"}, {"password", "z"}}},
        {"invalid UTF-8 replaced", ftp,
         {send("USER a\xff" "b\r\nPASS p\r\n")},
         std::string(kGreeting) + std::string(k331) + std::string(k530),
         {}, "a\xef\xbf\xbd" "b", {}, {}, {{"user", "a\xef\xbf\xbd" "b"}, {"password", "p"}}},
        {"user then close: no event", ftp,
         {send("USER tw_x\r\n"), pause(kGap), half_close()},
         std::string(kGreeting) + std::string(k331),
         SessionError::invalid("Connection closed")},
        {"user then silence: the event without a password", ftp,
         {send("USER tw_x\r\n"), pause(kSilence)},
         std::string(kGreeting) + std::string(k331),
         {}, "tw_x", {}, {}, {{"user", "tw_x"}}},
        {"silence", ftp, {pause(kSilence)}, std::string(kGreeting), SessionError::invalid("Read timeout")},
        {"close at once", ftp, {half_close()}, std::string(kGreeting), SessionError::invalid("Connection closed")},
        {"read error after user", ftp, {send("USER tw_x\r\n"), wait(kGap), close()}, "",
         SessionError::io({})},
    };
    // Each case runs through run_ftp_session directly rather than through the plugin handle.
    for (const auto& c : cases) check(c, lurk::tcp::run_ftp_session, 1024);
}

TEST(FtpSession, LineWithoutEndIsCappedAndEndsOnlyItsSession) {
    // 70 000 bytes with no line feed, sent in pieces while the session keeps reading.
    std::vector<Step> steps;
    for (int i = 0; i < 70; ++i) steps.push_back(send(std::string(1000, 'A')));
    Outcome o = run(lurk::tcp::run_ftp_session, 1024, steps);
    // A result must exist, meaning the session ended within the run, and it must hold an error: a
    // cap on line length, not the read timeout, ends the session.
    ASSERT_TRUE(o.result.has_value());
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().kind(), SessionError::Kind::InvalidProtocol);
    EXPECT_NE(o.result->error().message(), "Read timeout");
    EXPECT_EQ(o.received, kGreeting);
}

// The plugin reports the name ftp and the standard FTP port 21.
TEST(FtpPlugin, NameAndPort) {
    auto p = lurk::tcp::make_ftp_plugin();
    EXPECT_EQ(p->name(), "ftp");
    EXPECT_EQ(p->default_port(), 21);
}

}  // namespace
