// memcached: the text command parser, sessions over a socket pair and the offline parse.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/parse_expect.hpp"
#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/memcached.hpp"

using namespace lurk::test::harness;
using namespace lurk::test::wire;

namespace {

// One parser row: input is fed as bytes, an empty error means the parse must succeed, and params
// lists every field the result must carry, compared as a whole by parse_expect::check.
struct McCase {
    const char* name;
    std::string input{};
    std::optional<SessionError> error{};
    Map params{};
};

// The rows fix the parser's rules: only the first line counts, surrounding spaces and tabs are
// trimmed, and the command is the text before the first space, upper-cased, so "get\tk" gives the
// single command GET\tK. The key stops at any white space while full_args keeps everything after
// that first space, and input that is not UTF-8 is invalid rather than incomplete.
TEST(MemcachedParse, Table) {
    const McCase cases[] = {
        {"get", "get tw_item42\r\n", {},
         {{"command", "GET"}, {"key", "tw_item42"}, {"user", "tw_item42"}, {"full_args", "tw_item42"}}},
        {"set with its data block", "set tw_k 0 0 5\r\nhello\r\n", {},
         {{"command", "SET"}, {"key", "tw_k"}, {"user", "tw_k"}, {"full_args", "tw_k 0 0 5"}}},
        {"stats", "stats\r\n", {}, {{"command", "STATS"}}},
        {"version with bare LF", "version\n", {}, {{"command", "VERSION"}}},
        {"two spaces before the key", "get  k\r\n", {}, {{"command", "GET"}, {"key", "k"}, {"user", "k"}, {"full_args", " k"}}},
        {"tab instead of space", "get\tk\r\n", {}, {{"command", "GET\tK"}}},
        {"surrounding white space trimmed", " \tget k \r\n", {},
         {{"command", "GET"}, {"key", "k"}, {"user", "k"}, {"full_args", "k"}}},
        {"key ends at any white space", "get a\tb\r\n", {}, {{"command", "GET"}, {"key", "a"}, {"user", "a"}, {"full_args", "a\tb"}}},
        {"unicode upper-casing", "g\xC3\xA9t k\r\n", {}, {{"command", "G\xC3\x89T"}, {"key", "k"}, {"user", "k"}, {"full_args", "k"}}},
        {"only the first line", "get a\r\nget b\r\n", {}, {{"command", "GET"}, {"key", "a"}, {"user", "a"}, {"full_args", "a"}}},
        {"no line feed", "get k", kIncomplete},
        {"empty first line", "\r\nget k\r\n", kIncomplete},
        {"binary protocol", std::string("\x80\x00\x00\x05", 4), invalid("Invalid UTF-8")},
        {"empty buffer", "", kIncomplete},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the row's name, since the loop runs all rows inside
        // one test.
        SCOPED_TRACE(c.name);
        lurk::test::parse_expect::check(lurk::tcp::parse_memcached_command(bytes(c.input)), {c.error, c.params});
    }
}

// Each row drives the plugin over a socket pair and names the bytes the client must get back;
// every recognised command, stats included, gets the same kMemcachedReply. The rows also show that
// the data block after set is left unread, that an empty first line keeps the session open until
// the client half-closes, and that 70000 bytes with no line feed end at the cap.
TEST(MemcachedSession, Table) {
    const auto mc = lurk::tcp::make_memcached_plugin();
    const std::string reply(lurk::tcp::kMemcachedReply);
    // Expected raw params of the get line, shared by the three rows that send it.
    const Map get{{"command", "GET"}, {"key", "tw_item42"}, {"user", "tw_item42"}, {"full_args", "tw_item42"}};
    const SessionCase cases[] = {
        {"get", mc, {send("get tw_item42\r\n")}, reply, {}, "tw_item42", {}, {}, get},
        {"line in segments", mc, {send("get tw_"), wait(50ms), send("item42"), wait(50ms), send("\r\n")}, reply, {}, "tw_item42",
         {}, {}, get},
        {"set, data never read", mc, {send("set tw_k 0 0 5\r\nhello\r\n")}, reply, {}, "tw_k", {}, {},
         {{"command", "SET"}, {"key", "tw_k"}, {"user", "tw_k"}, {"full_args", "tw_k 0 0 5"}}},
        {"stats has no user", mc, {send("stats\r\n")}, reply, {}, {}, {}, {}, {{"command", "STATS"}}},
        {"binary protocol", mc, {send(std::string("\x80\x0c\x00\x00", 4))}, "", SessionError::invalid("Invalid UTF-8")},
        {"empty first line holds the session", mc, {send("\r\nget k\r\n"), wait(50ms), half_close()}, "", kClosed},
        {"oversized stream", mc, {send(std::string(70000, 'g'))}, "", kCap},
        {"refusal cannot be written", mc, {send("get tw_item42\r\n"), close()}, "", {}, "tw_item42", {}, {}, get},
    };
    for (const auto& c : cases) check(c);
}

// The same command lines parsed from a buffer with no socket: get is reported with its key as the
// user at attribution depth, stats with no user.
TEST(MemcachedOfflineParse, EventsAndDepth) {
    const auto mc = lurk::tcp::make_memcached_plugin();
    const OfflineCase cases[] = {
        {"memcached get", mc, "get tw_k\r\n", {}, "tw_k", {}, {},
         {{"command", "GET"}, {"key", "tw_k"}, {"user", "tw_k"}, {"full_args", "tw_k"}}, "attribution"},
        {"memcached stats", mc, "stats\r\n", {}, {}, {}, {}, {{"command", "STATS"}}},
    };
    for (const auto& c : cases) check_offline(c);
}

}  // namespace
