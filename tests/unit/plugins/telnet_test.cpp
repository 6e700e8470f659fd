/*
 * Tests the telnet plugin: the offline parse of a whole transcript, TelnetDecoder,
 * find_telnet_line, and run_telnet_session driven by scripted client steps. In a session, raw
 * bytes go through the decoder, whose refusals are written back before the next prompt, and the
 * remaining text is cut into lines: the first line is the user name and the next is the password.
 * The decoder keeps partial commands across feed calls, so its table replays each input at many
 * cut points and compares the joined output.
 */
#include "tcp/plugins/telnet.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;
using lurk::tcp::SessionError;

// One offline-parse row: input is the whole transcript, and want is the expected event or error.
struct ParseCase {
    const char* name;
    std::string input;
    Expect want;
};

// The offline parse trims lines (a non-ASCII space included), skips blank ones, takes the first
// two as user and password and ignores the rest; a final piece without LF still counts. Telnet
// commands are not removed first, so an IAC byte makes the transcript 'Invalid UTF-8'.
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
    const auto plugin = lurk::tcp::make_telnet_plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_result(plugin->parse(bytes(c.input), "198.51.100.3", 2323), c.want, "telnet");
    }
}

// Telnet commands as bytes.
std::string iac(std::initializer_list<int> bytes) {
    // Each int is cut to one char after the leading 0xFF, so iac({255}) gives the doubled 0xFF
    // that stands for one data byte.
    std::string out = "\xff";
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}
// Telnet command codes and option numbers used to build inputs and expected replies.
constexpr int kSe = 240, kNop = 241, kIp = 244, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254;
constexpr int kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31;

// One decoder input, with the text and replies it must give however it is cut.
struct DecodeCase {
    const char* name;
    std::string input;
    std::string text;     // what remains for the lines
    std::string replies;  // what the server answers
    bool fails = false;   // a subnegotiation past the limit
};

// Everything the decoder gives for `input` fed in the pieces cut at `cuts`.
struct Decoded {
    std::string text, replies;
    bool failed = false;
};
// Feeds input to one TelnetDecoder in pieces that end at each offset in cuts and then at the end,
// adding to the same text and replies strings. Example: "root\r\n" with cuts {2} is fed as "ro"
// then "ot\r\n". cuts must be ascending and within the input. On the first error it records the
// failure and feeds nothing more.
Decoded decode(const std::string& input, std::vector<std::size_t> cuts) {
    lurk::tcp::TelnetDecoder d;
    Decoded out;
    std::size_t from = 0;
    cuts.push_back(input.size());
    for (std::size_t to : cuts) {
        auto r = d.feed(bytes(input.substr(from, to - from)), out.text, out.replies);
        if (!r) {
            // Any error other than the subnegotiation limit fails the test here.
            EXPECT_EQ(r.error(), SessionError::invalid("Telnet subnegotiation exceeds the 4096-byte limit"));
            out.failed = true;
            break;
        }
        from = to;
    }
    return out;
}

// Each case is decoded whole, cut once at each chosen offset, and, when shorter than 64 bytes, fed
// one byte at a time. Every way must give the same text and replies.
TEST(TelnetDecoder, TableSplitAtEveryOffset) {
    // The option byte plus 4095 data bytes makes 4096 bytes, exactly the limit; the next row adds
    // one more byte and must fail.
    const std::string sub_limit = iac({kSb, kTtype}) + std::string(4095, 'x') + iac({kSe}) + "ok";
    // Rows fix the rules: DO is answered WONT and WILL is answered DONT, only once per option and
    // direction, while WONT and DONT get no reply. Subnegotiations and two-byte commands leave no
    // text, and IAC IAC gives one 0xFF. A command inside a subnegotiation ends it and is then
    // handled, and a sequence still open at the end holds back its bytes.
    const DecodeCase cases[] = {
        {"plain text", "root\r\n", "root\r\n", ""},
        {"DO and WILL refused", iac({kDo, kTtype}) + iac({kWill, kNaws}) + "root",
         "root", iac({kWont, kTtype}) + iac({kDont, kNaws})},
        {"WONT and DONT get no answer", iac({kWont, kEcho}) + "a" + iac({kDont, kSga}) + "b", "ab", ""},
        {"each option refused once per direction",
         iac({kDo, kEcho}) + iac({kDo, kEcho}) + iac({kWill, kEcho}) + iac({kWill, kEcho}) + iac({kDo, kSga}),
         "", iac({kWont, kEcho}) + iac({kDont, kEcho}) + iac({kWont, kSga})},
        {"subnegotiation dropped", iac({kSb, kTtype, 0}) + "xterm" + iac({kSe}) + "user", "user", ""},
        {"escaped 0xFF inside a subnegotiation", iac({kSb, kTtype, 1}) + iac({255}) + "\x02" + iac({kSe}) + "a", "a", ""},
        {"IAC IAC is the data byte 0xFF", "a" + iac({255}) + "b", "a\xff" "b", ""},
        {"other commands are two bytes, unknown ones too", iac({kNop}) + "a" + iac({kIp}) + "b" + iac({'A'}) + "c", "abc", ""},
        {"a subnegotiation cut short by a command ends, the command counts",
         iac({kSb, kTtype, 1}) + iac({kDo, 5}) + "z", "z", iac({kWont, 5})},
        {"a subnegotiation of 4096 data bytes is taken", sub_limit, "ok", ""},
        {"one more is refused", iac({kSb, kTtype}) + std::string(4096, 'x') + iac({kSe}) + "ok", "", "", true},
        {"escaped 0xFF bytes count toward the limit", iac({kSb}) + [] {
             // 4097 IAC IAC pairs, which are 8194 bytes on the wire and 4097 data bytes toward the
             // limit.
             std::string s;
             for (int i = 0; i < 4097; ++i) s += iac({255});
             return s;
         }() + iac({kSe}), "", "", true},
        {"a sequence left open at the end waits", "ab" + iac({kSb, kTtype}) + "x", "ab", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first split, with no cuts, feeds the whole input at once.
        std::vector<std::vector<std::size_t>> splits = {{}};
        // Two pieces cut at every offset, and one byte at a time. The long cases are cut only near
        // their commands, where a cut can matter.
        for (std::size_t i = 1; i < c.input.size(); ++i)
            if (c.input.size() < 64 || i < 8 || i + 8 > c.input.size()) splits.push_back({i});
        if (c.input.size() < 64) {
            std::vector<std::size_t> each;
            for (std::size_t i = 1; i < c.input.size(); ++i) each.push_back(i);
            splits.push_back(each);
        }
        for (const auto& cuts : splits) {
            SCOPED_TRACE(cuts.empty() ? std::string("whole") : "cut at " + std::to_string(cuts[0]) + (cuts.size() > 1 ? " (bytewise)" : ""));
            Decoded d = decode(c.input, cuts);
            EXPECT_EQ(d.failed, c.fails);
            // For a failing case, whatever text and replies were produced before the error are not
            // compared.
            if (c.fails) continue;
            EXPECT_EQ(d.text, c.text);
            EXPECT_EQ(d.replies, c.replies);
        }
    }
}

// A line ends at the first LF or the first CR NUL. The end marker is consumed but not kept, and
// only one CR before an LF is dropped. A CR at the very end waits, and a CR followed by any other
// byte stays in the line. Example: "a\r\r\n" gives "a\r" and consumes 4 bytes.
TEST(TelnetLines, EndAtLineFeedOrCarriageReturnNul) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::size_t>> line;  // the line and the bytes it takes
    };
    using L = std::pair<std::string, std::size_t>;
    const Case cases[] = {
        {"abc", std::nullopt},
        {"abc\r", std::nullopt},  // CR NUL or CR LF may still come
        {"abc\n", L{"abc", 4}},
        {"abc\r\nnext", L{"abc", 5}},
        {std::string("abc\r\0next", 9), L{"abc", 5}},
        {"a\r\r\n", L{"a\r", 4}},
        {std::string("a\r\r\0", 4), L{"a\r", 4}},
        {std::string("a\0b\n", 4), L{std::string("a\0b", 3), 4}},  // a NUL alone stays in the line
        {std::string("\r\0", 2), L{"", 2}},
        {"a\rb\n", L{"a\rb", 4}},
        {std::string("a\nb\r\0", 6), L{"a", 2}},  // the first end wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        auto got = lurk::tcp::find_telnet_line(c.text);
        ASSERT_EQ(got.has_value(), c.line.has_value());
        if (!got) continue;
        EXPECT_EQ(std::string(got->line), c.line->first);
        EXPECT_EQ(got->consumed, c.line->second);
    }
}

// Server texts: the banner with the login prompt is sent on connect, the password prompt after the
// first line, and 'Login incorrect' after the second.
const std::string kBanner = "\r\nWelcome to server.\r\nlogin: ";
const std::string kPassword = "Password: ";
const std::string kIncorrect = "\r\nLogin incorrect\r\n";

// A line counts only once its end arrives, and unlike the offline parse the session keeps spaces
// and a stray CR. A password that arrives in the same read as the name is taken only after one
// more byte arrives; after silence or a close there is just the user name. IAC IAC puts a 0xFF
// into the name line, so the line is not valid UTF-8 and is never taken.
TEST(TelnetSession, Table) {
    const auto telnet = lurk::tcp::make_telnet_plugin();
    const SessionCase cases[] = {
        {"name and password in two segments", telnet,
         {send("tw_root\r\n"), pause(kGap), send("toor\r\n")},
         kBanner + kPassword + kIncorrect,
         {}, "tw_root", {}, {}, {{"user", "tw_root"}, {"password", "toor"}}},
        {"CR CR LF keeps one CR, spaces stay", telnet,
         {send("  admin \r\r\n"), pause(kGap), send("pw\n")},
         kBanner + kPassword + kIncorrect,
         {}, "  admin \r", {}, {}, {{"user", "  admin \r"}, {"password", "pw"}}},
        {"empty first line is the name \"\"", telnet,
         {send("\r\n"), pause(kGap), send("x\r\n")},
         kBanner + kPassword + kIncorrect,
         {}, "", {}, {}, {{"user", ""}, {"password", "x"}}},
        {"both lines in one segment, then silence: no password", telnet,
         {send("tw_a\r\npw\r\n"), pause(kSilence)},
         kBanner + kPassword,
         {}, "tw_a", {}, {}, {{"user", "tw_a"}}},
        {"both lines in one segment, then one more byte takes the password", telnet,
         {send("tw_a\r\npw\r\n"), pause(kGap), send("z")},
         kBanner + kPassword + kIncorrect,
         {}, "tw_a", {}, {}, {{"user", "tw_a"}, {"password", "pw"}}},
        {"both lines in one segment, then close: no password", telnet,
         {send("tw_a\r\npw\r\n"), pause(kGap), half_close()},
         kBanner + kPassword,
         {}, "tw_a", {}, {}, {{"user", "tw_a"}}},
        {"a line split over segments", telnet,
         {send("tw_"), pause(kGap), send("b"), pause(kGap), send("\r\n")},
         kBanner + kPassword,
         {}, "tw_b", {}, {}, {{"user", "tw_b"}}},
        {"option negotiation on the name line is refused and taken out", telnet,
         {send("\xff\xfd\x18\xff\xfb\x1froot\r\n"), pause(kGap), send("pw\r\n")},
         kBanner + iac({kWont, kTtype}) + iac({kDont, kNaws}) + kPassword + kIncorrect,
         {}, "root", {}, {}, {{"user", "root"}, {"password", "pw"}}},
        {"CR NUL ends lines, a command split between segments waits for its end", telnet,
         {send("\xff"), pause(kGap), send(std::string("\xfd\x01tw_n\r\0", 8)), pause(kGap), send("\xff\xfb"),
          pause(kGap), send(std::string("\x03pw\r\0", 5))},
         kBanner + iac({kWont, kEcho}) + kPassword + iac({kDont, kSga}) + kIncorrect,
         {}, "tw_n", {}, {}, {{"user", "tw_n"}, {"password", "pw"}}},
        {"a login name after an IAC IAC is not UTF-8 and is never taken", telnet,
         {send("r\xff\xffoot\r\n"), pause(kGap), send("pw\r\n"), pause(kSilence)},
         kBanner,
         SessionError::invalid("Read timeout")},
        {"an endless subnegotiation ends the session", telnet,
         {send(iac({kSb, kTtype}) + std::string(1000, 'x')), pause(kGap), send(std::string(1000, 'x')), pause(kGap),
          send(std::string(1000, 'x')), pause(kGap), send(std::string(1000, 'x')), pause(kGap), send(std::string(1000, 'x'))},
         kBanner,
         SessionError::invalid("Telnet subnegotiation exceeds the 4096-byte limit")},
        {"data without a line feed, then close", telnet,
         {send("no newline"), pause(kGap), half_close()},
         kBanner,
         SessionError::invalid("Connection closed")},
        {"silence", telnet, {pause(kSilence)}, kBanner, SessionError::invalid("Read timeout")},
        {"close at once", telnet, {half_close()}, kBanner, SessionError::invalid("Connection closed")},
    };
    for (const auto& c : cases) check(c, lurk::tcp::run_telnet_session, 1024);
}

// A read error after the name line fails the session with an io error instead of giving an event
// with the user name.
TEST(TelnetSession, ReadErrorAfterTheNameIsNotAnEvent) {
    Outcome o = run(lurk::tcp::run_telnet_session, 1024, {send("tw_a\r\n"), wait(kGap), close()});
    ASSERT_TRUE(o.result.has_value());
    check_result(*o.result, fails(SessionError::io({})), "telnet");
}

// Fixes the plugin's reported name and its default port, 23.
TEST(TelnetPlugin, NameAndPort) {
    auto p = lurk::tcp::make_telnet_plugin();
    EXPECT_EQ(p->name(), "telnet");
    EXPECT_EQ(p->default_port(), 23);
}

}  // namespace
