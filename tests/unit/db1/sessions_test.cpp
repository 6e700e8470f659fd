// The four sessions over a socket pair: replies byte for byte, split segments, closes, failed
// writes, the buffer cap and the read time-outs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db1/harness.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/memcached.hpp"
#include "tcp/plugins/mysql.hpp"
#include "tcp/plugins/postgres.hpp"
#include "tcp/plugins/redis.hpp"

using lurk::tcp::SessionError;
using namespace db1test;
using Map = std::map<std::string, std::string>;

namespace {

// The PostgreSQL refusal as the client must receive it after a startup packet.
const std::string kPgError(lurk::tcp::kPgErrorResponse.begin(), lurk::tcp::kPgErrorResponse.end());
// Built once; whole received streams are compared against it, so every build must produce the same
// bytes.
const std::string kGreeting = [] {
    auto g = lurk::tcp::build_mysql_greeting();
    return std::string(g.begin(), g.end());
}();
// Access-denied packet for a given user, as a string to compare against received bytes.
std::string denied(std::string_view user) {
    auto p = lurk::tcp::build_mysql_access_denied(user);
    return std::string(p.begin(), p.end());
}
// Error text for a stream that outgrows the buffer cap before completing a message; it must match
// the plugins' wording exactly.
const std::string kCapMessage = "Message exceeds the 65536-byte limit";

struct SessionCase {
    const char* name;
    lurk::tcp::PluginHandle plugin{};
    std::vector<Step> steps{};
    std::string received{};  // exactly what the client must have seen
    // When set, the session must end with this error and no event.
    std::optional<SessionError> error{};
    std::optional<std::string> username{}, database{}, application{};
    Map params{};
    // When true, the harness closes the client before the session starts, so the server's first
    // write fails.
    bool closed_before_start = false;
};

void check(const SessionCase& c) {
    SCOPED_TRACE(c.name);
    // 15 s bound; an unset result means the session never returned, checked before anything else.
    auto out = run_session(*c.plugin, c.steps, std::chrono::seconds(15), c.closed_before_start);
    ASSERT_TRUE(out.result) << "session did not finish";
    // Checked on error rows too, so a reply written before a failure, such as the MySQL greeting,
    // must appear and nothing else may.
    EXPECT_EQ(out.received, c.received);
    const auto& r = *out.result;
    if (c.error) {
        ASSERT_FALSE(r) << "unexpected event";
        // Errors are compared by kind and message rather than as whole values.
        EXPECT_EQ(r.error().kind(), c.error->kind()) << r.error().debug();
        EXPECT_EQ(r.error().message(), c.error->message());
        return;
    }
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->protocol, c.plugin->name());
    // The harness's fixed peer address and port.
    EXPECT_EQ(r->client_ip, "192.0.2.7");
    EXPECT_EQ(r->client_port, 40001);
    EXPECT_EQ(r->transport, "tcp");
    EXPECT_EQ(r->username, c.username);
    EXPECT_EQ(r->database, c.database);
    EXPECT_EQ(r->application, c.application);
    EXPECT_EQ(Map(r->raw_params.begin(), r->raw_params.end()), c.params);
}

// Reported when the peer stops sending before a full message arrives.
const SessionError kClosed = SessionError::invalid("Connection closed");
// Reported when a reply cannot be written; check() looks only at its kind and message.
const SessionError kIo = SessionError::io(std::make_error_code(std::errc::broken_pipe));
const SessionError kCap = SessionError::invalid(kCapMessage);

TEST(PostgresSession, Table) {
    const auto pg = lurk::tcp::make_postgres_plugin();
    const auto ssl = pg_packet(80877103);
    const auto startup = pg_startup({{"user", "tw_a"}, {"database", "sales"}, {"application_name", "psql"}});
    const Map full{{"user", "tw_a"}, {"database", "sales"}, {"application_name", "psql"}};
    // An SSL request is answered "N" and reading goes on, once per request. Only 8 bytes are taken
    // for it even when its length word is larger, so the rest is read as the startup. Cancel and
    // gssenc requests end the session with no reply. A length over 10000 fails at once, so 70000
    // fails on length, not the cap. An unwritable refusal still returns the event, while an
    // unwritable "N" ends in an I/O error.
    const SessionCase cases[] = {
        {"startup", pg, {send(startup)}, kPgError, {}, "tw_a", "sales", "psql", full},
        {"ssl request, startup later", pg, {send(ssl), pause(50ms), send(startup)}, "N" + kPgError, {}, "tw_a", "sales", "psql", full},
        {"ssl request and startup together", pg, {send(ssl + startup)}, "N" + kPgError, {}, "tw_a", "sales", "psql", full},
        {"two ssl requests", pg, {send(ssl), pause(20ms), send(ssl), pause(20ms), send(startup)}, "NN" + kPgError, {},
         "tw_a", "sales", "psql", full},
        {"ssl code with a longer length", pg, {send(be32(static_cast<std::uint32_t>(8 + startup.size())) + be32(80877103) + startup)},
         "N" + kPgError, {}, "tw_a", "sales", "psql", full},
        {"startup in three segments", pg, {send(startup.substr(0, 3)), pause(30ms), send(startup.substr(3, 10)), pause(30ms),
                                           send(startup.substr(13))}, kPgError, {}, "tw_a", "sales", "psql", full},
        {"parameter named like a request marker", pg, {send(pg_startup({{"ssl_request", "x"}, {"user", "tw_s"}}))}, kPgError, {},
         "tw_s", {}, {}, {{"ssl_request", "x"}, {"user", "tw_s"}}},
        {"no parameters", pg, {send(pg_packet(196608))}, kPgError, {}},
        {"cancel request", pg, {send(pg_packet(80877102, std::string(8, '\x02')))}, "", SessionError::invalid("Cancel request")},
        {"gssenc request", pg, {send(pg_packet(80877104))}, "", SessionError::not_this_protocol()},
        {"length 10001 ends at once", pg, {send(be32(10001) + be32(196608))}, "", SessionError::invalid("Invalid message length")},
        {"oversized stream", pg, {send(be32(70000) + be32(196608) + std::string(70000, 'a'))}, "",
         SessionError::invalid("Invalid message length")},
        {"close before a packet", pg, {send(startup.substr(0, 12)), shutdown_write()}, "", kClosed},
        {"refusal cannot be written", pg, {send(startup), close_all()}, "", {}, "tw_a", "sales", "psql", full},
        {"N cannot be written", pg, {send(ssl), close_all()}, "", kIo},
    };
    for (const auto& c : cases) check(c);
}

TEST(MysqlSession, Table) {
    const auto my = lurk::tcp::make_mysql_plugin();
    // Without 0x200000 these flags print as "0x00088208".
    const std::uint32_t flags = 0x8 | 0x200 | 0x8000 | 0x80000;
    const auto response = mysql_packet(mysql_response_payload(
        flags, "tw_x", std::string(1, '\x14') + std::string(20, '\x11') + std::string("shop\0mysql_native_password\0", 27)));
    const Map params{{"user", "tw_x"}, {"capabilities", "0x00088208"}, {"database", "shop"}};
    // The greeting is written before any read, so rows that get that far start with it. Payload
    // errors end the session without an access-denied packet. A header declaring 0xFFFFFF bytes
    // hits the 65536-byte cap before the payload completes. Empty steps with closed_before_start
    // make the greeting write fail.
    const SessionCase cases[] = {
        {"login with database", my, {send(response)}, kGreeting + denied("tw_x"), {}, "tw_x", "shop", {}, params},
        {"response in segments", my, {send(response.substr(0, 2)), pause(30ms), send(response.substr(2, 40)), pause(30ms),
                                      send(response.substr(42))}, kGreeting + denied("tw_x"), {}, "tw_x", "shop", {}, params},
        {"short payload", my, {send(mysql_packet(std::string(31, '\0')))}, kGreeting, SessionError::invalid("Payload too short")},
        {"tls request size", my, {send(mysql_packet(std::string(32, '\x05')))}, kGreeting,
         SessionError::invalid("Username not null-terminated")},
        {"oversized stream", my, {send(std::string("\xFF\xFF\xFF\x01", 4) + std::string(70000, 'a'))}, kGreeting, kCap},
        {"close after the greeting", my, {shutdown_write()}, kGreeting, kClosed},
        {"refusal cannot be written", my, {send(response), close_all()}, "", {}, "tw_x", "shop", {}, params},
        {"greeting cannot be written", my, {}, "", kIo, {}, {}, {}, {}, true},
    };
    for (const auto& c : cases) check(c);
}

TEST(RedisSession, Table) {
    const auto rd = lurk::tcp::make_redis_plugin();
    const std::string refusal(lurk::tcp::kRedisAuthRefusal);
    const std::string noauth(lurk::tcp::kRedisNoAuth);
    const auto auth = resp({"AUTH", "tw_u", "pw"});
    const Map params{{"command", "AUTH"}, {"user", "tw_u"}, {"password", "pw"}};
    // Each complete command other than AUTH gets NOAUTH and reading continues; AUTH gets the
    // refusal and ends the session with its event. Bytes in the same segment behind a non-AUTH
    // command are discarded with it. So the AUTH in "bytes behind a command go with it" is never
    // seen, and the close gives "Connection closed". A failed NOAUTH write also ends as
    // "Connection closed", not an I/O error. A declared length of 100000 lets the stream outgrow
    // the cap.
    const SessionCase cases[] = {
        {"auth", rd, {send(auth)}, refusal, {}, "tw_u", {}, {}, params},
        {"inline auth, one argument", rd, {send("auth tw_p")}, refusal, {}, "tw_p", {}, {},
         {{"command", "AUTH"}, {"user", "tw_p"}, {"password", "tw_p"}}},
        {"set refused, then auth", rd, {send(resp({"SET", "k", "v"})), pause(50ms), send(auth)}, noauth + refusal, {}, "tw_u", {},
         {}, params},
        {"bytes behind a command go with it", rd, {send(resp({"SET", "k", "v"}) + auth), pause(50ms), shutdown_write()}, noauth,
         kClosed},
        {"two commands before auth", rd, {send(resp({"PING"})), pause(50ms), send("INFO\r\n"), pause(50ms), send(auth)},
         noauth + noauth + refusal, {}, "tw_u", {}, {}, params},
        {"command, then close", rd, {send(resp({"PING"})), pause(50ms), shutdown_write()}, noauth, kClosed},
        {"noauth cannot be written", rd, {send(resp({"PING"})), close_all()}, "", kClosed},
        {"auth in two segments", rd, {send(auth.substr(0, auth.size() - 4)), pause(50ms), send(auth.substr(auth.size() - 4))},
         refusal, {}, "tw_u", {}, {}, params},
        {"bad auth", rd, {send(resp({"AUTH"}))}, "", SessionError::invalid("Invalid AUTH command")},
        {"bad array length", rd, {send("*-1\r\n")}, "", SessionError::invalid("Invalid array length")},
        {"invalid utf-8", rd, {send("AUTH \xC0\xAF\r\n")}, "", SessionError::invalid("Invalid UTF-8")},
        {"oversized stream", rd, {send("*2\r\n$4\r\nAUTH\r\n$100000\r\n" + std::string(70000, 'a'))}, "", kCap},
        {"refusal cannot be written", rd, {send(auth), close_all()}, "", {}, "tw_u", {}, {}, params},
    };
    for (const auto& c : cases) check(c);
}

// What clients and attack tools send before AUTH, in both forms: each is answered NOAUTH and the
// AUTH after it on the same connection is captured.
TEST(RedisSession, CommandsBeforeAuthAreAnswered) {
    const auto rd = lurk::tcp::make_redis_plugin();
    const std::string expect = std::string(lurk::tcp::kRedisNoAuth) + std::string(lurk::tcp::kRedisAuthRefusal);
    const std::vector<std::vector<std::string>> commands = {
        {"PING"}, {"ping"}, {"COMMAND"}, {"COMMAND", "DOCS"}, {"CLIENT", "SETINFO", "LIB-NAME", "x"},
        {"INFO"}, {"info", "server"}, {"HELLO", "3"}, {"SELECT", "0"}, {"GET", "k"},
    };
    for (const auto& command : commands) {
        // Joined with single spaces, so each command is tried both as a RESP array and as an
        // inline line.
        std::string inline_form = command[0];
        for (std::size_t i = 1; i < command.size(); ++i) inline_form += " " + command[i];
        for (const std::string& first : {resp(command), inline_form + "\r\n"}) {
            SCOPED_TRACE(first);
            // The pause puts AUTH in its own segment, since bytes sent together with the first
            // command would be discarded with it.
            check({"command before auth", rd, {send(first), pause(30ms), send(resp({"AUTH", "tw_after"}))}, expect, {}, "tw_after",
                   {}, {}, {{"command", "AUTH"}, {"user", "tw_after"}, {"password", "tw_after"}}});
        }
    }
}

TEST(MemcachedSession, Table) {
    const auto mc = lurk::tcp::make_memcached_plugin();
    const std::string reply(lurk::tcp::kMemcachedReply);
    const Map get{{"command", "GET"}, {"key", "tw_item42"}, {"user", "tw_item42"}, {"full_args", "tw_item42"}};
    // Every accepted line gets the same reply. An empty first line keeps the session waiting until
    // the close, and 70000 bytes without a line feed hit the cap.
    const SessionCase cases[] = {
        {"get", mc, {send("get tw_item42\r\n")}, reply, {}, "tw_item42", {}, {}, get},
        {"line in segments", mc, {send("get tw_"), pause(50ms), send("item42"), pause(50ms), send("\r\n")}, reply, {}, "tw_item42",
         {}, {}, get},
        {"set, data never read", mc, {send("set tw_k 0 0 5\r\nhello\r\n")}, reply, {}, "tw_k", {}, {},
         {{"command", "SET"}, {"key", "tw_k"}, {"user", "tw_k"}, {"full_args", "tw_k 0 0 5"}}},
        {"stats has no user", mc, {send("stats\r\n")}, reply, {}, {}, {}, {}, {{"command", "STATS"}}},
        {"binary protocol", mc, {send(std::string("\x80\x0c\x00\x00", 4))}, "", SessionError::invalid("Invalid UTF-8")},
        {"empty first line holds the session", mc, {send("\r\nget k\r\n"), pause(50ms), shutdown_write()}, "", kClosed},
        {"oversized stream", mc, {send(std::string(70000, 'g'))}, "", kCap},
        {"refusal cannot be written", mc, {send("get tw_item42\r\n"), close_all()}, "", {}, "tw_item42", {}, {}, get},
    };
    for (const auto& c : cases) check(c);
}

struct TimeoutCase {
    lurk::tcp::PluginHandle plugin{};
    // The plugin's read time-out the elapsed time must match.
    std::chrono::milliseconds timeout{};
    // Bytes the client must see first; only this prefix is compared.
    std::string received{};
};

// Real clocks: each row costs its plugin's read time-out.
TEST(Db1Sessions, ReadTimeouts) {
    const TimeoutCase cases[] = {
        {lurk::tcp::make_postgres_plugin(), 5000ms, ""},
        {lurk::tcp::make_mysql_plugin(), 5000ms, kGreeting},
        {lurk::tcp::make_redis_plugin(), 10000ms, ""},
        {lurk::tcp::make_memcached_plugin(), 10000ms, ""},
    };
    // Sessions run in parallel so the test costs about the longest time-out, 10 s, not the sum.
    // Each client pauses 12 s, longer than any time-out, so the server side must give up first.
    std::vector<std::thread> threads;
    std::vector<Outcome> outs(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] { outs[i] = run_session(*cases[i].plugin, {pause(12000ms)}); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].plugin->name()));
        ASSERT_TRUE(outs[i].result);
        ASSERT_FALSE(*outs[i].result);
        EXPECT_EQ(outs[i].result->error(), SessionError::invalid("Read timeout"));
        // Allows 20 ms of timer slack below the configured time-out.
        EXPECT_GE(outs[i].elapsed, cases[i].timeout - 20ms);
        EXPECT_LT(outs[i].elapsed, cases[i].timeout + 3000ms);  // 5 s must not become 10 s
        // MySQL writes its greeting before waiting, so its prefix is the greeting; the others must
        // have sent nothing.
        EXPECT_EQ(outs[i].received.substr(0, cases[i].received.size()), cases[i].received);
    }
}

TEST(Db1Plugins, RegisteredWithTheirPorts) {
    const std::map<std::string, std::uint16_t> want{{"postgresql", 5432}, {"mysql", 3306}, {"redis", 6379}, {"memcached", 11211}};
    std::map<std::string, std::uint16_t> got;
    // Other registered plugins are ignored; only these four names must be present, with these
    // ports.
    for (const auto& p : lurk::tcp::default_plugins())
        if (want.contains(std::string(p->name()))) got[std::string(p->name())] = p->default_port();
    EXPECT_EQ(got, want);
    auto a = lurk::tcp::default_plugins();
    auto b = lurk::tcp::default_plugins();
    auto greeting = [](const std::vector<lurk::tcp::PluginHandle>& l) {
        for (const auto& p : l)
            if (p->name() == "mysql") return dynamic_cast<const lurk::tcp::MysqlPlugin&>(*p).greeting;
        return std::vector<std::uint8_t>{};
    };
    // Separate calls to default_plugins must give identical greeting bytes, 87 long as built in
    // the layout test.
    EXPECT_EQ(greeting(a), greeting(b));
    EXPECT_EQ(greeting(a).size(), 87u);
}

}  // namespace
