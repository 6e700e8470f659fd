// Redis: the RESP and inline command parser, sessions over a socket pair (NOAUTH before AUTH,
// the refusal) and the offline parse.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/parse_expect.hpp"
#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/redis.hpp"

using namespace lurk::test::harness;
using namespace lurk::test::wire;

namespace {

// One parser case: the input bytes, given whole as one read, and the expected error, or, when the
// error is empty, the fields the parsed command must carry.
struct RedisCase {
    const char* name;
    std::string input{};
    std::optional<SessionError> error{};
    Map params{};
};

// Counts and bulk lengths are read as lines, and each bulk value is taken as the next line. A
// shorter line means more is to come (incomplete). A longer one is cut to its length, so GETXYZ
// with $3 gives GET. A last line without CRLF still counts. A count still being typed waits: *0
// with no CRLF is incomplete, while *0 with CRLF is an empty command. 2^64 − 1 is accepted and
// waits for its elements, while 2^64 overflows.
TEST(RedisParse, Table) {
    // AUTH with one argument puts it in both user and password. Inline lines join into one
    // command, so AUTH tw_u s3 followed by PING has three arguments and is refused. Unicode spaces
    // also split inline words. Names are upper-cased in full, so one character can become two
    // letters.
    const RedisCase cases[] = {
        {"lower-case auth, one argument", resp({"auth", "tw_pw"}), {},
         {{"command", "AUTH"}, {"user", "tw_pw"}, {"password", "tw_pw"}}},
        {"auth with user and password", resp({"AUTH", "tw_u", "s3"}), {},
         {{"command", "AUTH"}, {"user", "tw_u"}, {"password", "s3"}}},
        {"inline auth", "AUTH tw_u s3\r\n", {}, {{"command", "AUTH"}, {"user", "tw_u"}, {"password", "s3"}}},
        {"inline auth without line end", "auth tw_u", {}, {{"command", "AUTH"}, {"user", "tw_u"}, {"password", "tw_u"}}},
        {"inline lines form one command", "AUTH tw_u s3\r\nPING\r\n", invalid("Invalid AUTH command")},
        {"inline unicode white space", "AUTH\xC2\xA0tw_u\xE3\x80\x80s3\r\n", {},
         {{"command", "AUTH"}, {"user", "tw_u"}, {"password", "s3"}}},
        {"inline white space only", " \r\n\t", kIncomplete},
        {"resp ping", resp({"PING"}), {}, {{"command", "PING"}}},
        {"inline ping", "ping\r\n", {}, {{"command", "PING"}}},
        {"command docs", resp({"COMMAND", "DOCS"}), {}, {{"command", "COMMAND"}, {"args", "DOCS"}}},
        {"client setinfo", resp({"client", "setinfo", "lib-name", "x"}), {},
         {{"command", "CLIENT"}, {"args", "setinfo lib-name x"}}},
        {"info", "INFO\r\n", {}, {{"command", "INFO"}}},
        {"hello with credentials", resp({"HELLO", "3", "AUTH", "tw_u", "pw"}), {},
         {{"command", "HELLO"}, {"args", "3 AUTH tw_u pw"}}},
        {"set key value", resp({"set", "k", "v"}), {}, {{"command", "SET"}, {"args", "k v"}}},
        {"command without arguments", resp({"dbsize"}), {}, {{"command", "DBSIZE"}}},
        {"full upper-casing", resp({"stra\xC3\x9F" "e"}), {}, {{"command", "STRASSE"}}},
        {"auth cut in its last line", resp({"AUTH", "secret"}).substr(0, 20), kIncomplete},
        {"auth missing its last line", "*2\r\n$4\r\nAUTH\r\n", kIncomplete},
        {"value holding CR LF", "*2\r\n$4\r\nAUTH\r\n$5\r\na\r\nbc\r\n", kIncomplete},
        {"no final line end", "*2\r\n$4\r\nAUTH\r\n$2\r\npw", {}, {{"command", "AUTH"}, {"user", "pw"}, {"password", "pw"}}},
        {"data line longer than its length", "*1\r\n$3\r\nGETXYZ\r\n", {}, {{"command", "GET"}}},
        {"other lines skipped", "*2\r\n:7\r\n\r\n$4\r\nAUTH\r\n$2\r\npw\r\n", {},
         {{"command", "AUTH"}, {"user", "pw"}, {"password", "pw"}}},
        {"plus sign and leading zeros", "*+02\r\n$+004\r\nAUTH\r\n$02\r\npw\r\n", {},
         {{"command", "AUTH"}, {"user", "pw"}, {"password", "pw"}}},
        {"count -1", "*-1\r\n", invalid("Invalid array length")},
        {"count 0", "*0\r\n", invalid("Empty command")},
        {"lone star", "*\r\n", invalid("Invalid array length")},
        {"count line cut by the end of a read", "*", kIncomplete},
        {"count line cut before its LF", "*2\r", kIncomplete},
        {"zero count may still grow", "*0", kIncomplete},
        {"length line cut by the end of a read", "*1\r\n$", kIncomplete},
        {"length line cut after its sign", "*1\r\n$+", kIncomplete},
        {"length line cut before its LF", "*1\r\n$4\r", kIncomplete},
        {"negative count at the end", "*-", invalid("Invalid array length")},
        {"negative length at the end", "*1\r\n$-", invalid("Invalid bulk string length")},
        {"letter in a length at the end", "*1\r\n$4x", invalid("Invalid bulk string length")},
        {"sign alone", "*+\r\n", invalid("Invalid array length")},
        {"count overflow", "*18446744073709551616\r\n", invalid("Invalid array length")},
        {"count with a letter", "*2x\r\n", invalid("Invalid array length")},
        {"count at the 64-bit limit waits", "*18446744073709551615\r\n", kIncomplete},
        {"bulk length letter", "*1\r\n$x\r\nPING\r\n", invalid("Invalid bulk string length")},
        {"null bulk string", "*1\r\n$-1\r\n", invalid("Invalid bulk string length")},
        {"lone dollar", "*1\r\n$\r\n", invalid("Invalid bulk string length")},
        {"auth without argument", resp({"AUTH"}), invalid("Invalid AUTH command")},
        {"auth with three arguments", resp({"AUTH", "a", "b", "c"}), invalid("Invalid AUTH command")},
        {"invalid utf-8", "AUTH \xFF\r\n", invalid("Invalid UTF-8")},
        {"length cuts a character", "*2\r\n$4\r\nAUTH\r\n$1\r\n\xC3\xA9\r\n", invalid("Bulk string splits a character")},
        {"empty buffer", "", kIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE tags any failure with the case name; check compares the parse result with
        // the expected error or, when there is none, with the parameters.
        lurk::test::parse_expect::check(lurk::tcp::parse_redis_command(bytes(c.input)), {c.error, c.params});
    }
}

// Each case scripts a client against the Redis plugin: what it sends, the bytes it must get back,
// then the session's error, or the captured user name and parameters. A command before AUTH is
// answered with NOAUTH and the session keeps reading; AUTH is answered with the refusal and ends
// the session with its event.
TEST(RedisSession, Table) {
    const auto rd = lurk::tcp::make_redis_plugin();
    const std::string refusal(lurk::tcp::kRedisAuthRefusal);
    const std::string noauth(lurk::tcp::kRedisNoAuth);
    const auto auth = resp({"AUTH", "tw_u", "pw"});
    const Map params{{"command", "AUTH"}, {"user", "tw_u"}, {"password", "pw"}};
    // One send arrives as one read and parses as one command, so an AUTH sent behind a SET becomes
    // SET arguments and only NOAUTH comes back. An AUTH whose last four bytes come later stays
    // incomplete until they do. If the client closes at once, no reply reaches it: a pending
    // NOAUTH ends the session closed, but an unwritten refusal still yields the event. 70000 bytes
    // of a 100000-byte value hit the cap.
    const SessionCase cases[] = {
        {"auth", rd, {send(auth)}, refusal, {}, "tw_u", {}, {}, params},
        {"inline auth, one argument", rd, {send("auth tw_p")}, refusal, {}, "tw_p", {}, {},
         {{"command", "AUTH"}, {"user", "tw_p"}, {"password", "tw_p"}}},
        {"set refused, then auth", rd, {send(resp({"SET", "k", "v"})), wait(50ms), send(auth)}, noauth + refusal, {}, "tw_u", {},
         {}, params},
        {"bytes behind a command go with it", rd, {send(resp({"SET", "k", "v"}) + auth), wait(50ms), half_close()}, noauth,
         kClosed},
        {"two commands before auth", rd, {send(resp({"PING"})), wait(50ms), send("INFO\r\n"), wait(50ms), send(auth)},
         noauth + noauth + refusal, {}, "tw_u", {}, {}, params},
        {"command, then close", rd, {send(resp({"PING"})), wait(50ms), half_close()}, noauth, kClosed},
        {"noauth cannot be written", rd, {send(resp({"PING"})), close()}, "", kClosed},
        {"auth in two segments", rd, {send(auth.substr(0, auth.size() - 4)), wait(50ms), send(auth.substr(auth.size() - 4))},
         refusal, {}, "tw_u", {}, {}, params},
        {"bad auth", rd, {send(resp({"AUTH"}))}, "", SessionError::invalid("Invalid AUTH command")},
        {"bad array length", rd, {send("*-1\r\n")}, "", SessionError::invalid("Invalid array length")},
        {"invalid utf-8", rd, {send("AUTH \xC0\xAF\r\n")}, "", SessionError::invalid("Invalid UTF-8")},
        {"oversized stream", rd, {send("*2\r\n$4\r\nAUTH\r\n$100000\r\n" + std::string(70000, 'a'))}, "", kCap},
        {"refusal cannot be written", rd, {send(auth), close()}, "", {}, "tw_u", {}, {}, params},
    };
    for (const auto& c : cases) check(c);
}

// What clients and attack tools send before AUTH, in both forms: each is answered NOAUTH and the
// AUTH after it on the same connection is captured.
TEST(RedisSession, CommandsBeforeAuthAreAnswered) {
    // Ten commands, each tried in RESP and in inline form, make twenty sessions.
    const auto rd = lurk::tcp::make_redis_plugin();
    // Every one of those sessions must receive one NOAUTH followed by one refusal.
    const std::string expect = std::string(lurk::tcp::kRedisNoAuth) + std::string(lurk::tcp::kRedisAuthRefusal);
    const std::vector<std::vector<std::string>> commands = {
        {"PING"}, {"ping"}, {"COMMAND"}, {"COMMAND", "DOCS"}, {"CLIENT", "SETINFO", "LIB-NAME", "x"},
        {"INFO"}, {"info", "server"}, {"HELLO", "3"}, {"SELECT", "0"}, {"GET", "k"},
    };
    for (const auto& command : commands) {
        std::string inline_form = command[0];
        // The inline form joins the words with single spaces, so {"info", "server"} becomes info
        // server.
        for (std::size_t i = 1; i < command.size(); ++i) inline_form += " " + command[i];
        for (const std::string& first : {resp(command), inline_form + "\r\n"}) {
            SCOPED_TRACE(first);
            // The 30 ms wait makes the AUTH a read of its own; sent together with the first
            // command it would be parsed as part of it. With one argument, tw_after is both user
            // and password.
            check({"command before auth", rd, {send(first), wait(30ms), send(resp({"AUTH", "tw_after"}))}, expect, {}, "tw_after",
                   {}, {}, {{"command", "AUTH"}, {"user", "tw_after"}, {"password", "tw_after"}}});
        }
    }
}

// Offline parsing takes captured client bytes with no live session: GET and PING still give events
// without a user name, and AUTH takes the user from its first argument.
TEST(RedisOfflineParse, EventsAndDepth) {
    const auto rd = lurk::tcp::make_redis_plugin();
    const OfflineCase cases[] = {
        {"redis get is an event", rd, resp({"GET", "k"}), {}, {}, {}, {}, {{"command", "GET"}, {"args", "k"}}},
        {"redis auth", rd, resp({"AUTH", "tw_r", "pw"}), {}, "tw_r", {}, {},
         {{"command", "AUTH"}, {"user", "tw_r"}, {"password", "pw"}}, "attribution"},
        {"redis ping is an event", rd, resp({"PING"}), {}, {}, {}, {}, {{"command", "PING"}}},
    };
    for (const auto& c : cases) check_offline(c);
}

}  // namespace
