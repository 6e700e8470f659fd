// PostgreSQL: the start-up packet parser, the fixed refusal, sessions over a socket pair (replies
// byte for byte, split segments, closes, failed writes, the buffer cap) and the offline parse.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/postgres.hpp"

using namespace lurk::test::harness;
using namespace lurk::test::wire;

namespace {

// One start-up parse case. The three optional strings are the expected fields, and depth defaults
// to "interaction". Cases with a user set "attribution".
struct PgCase {
    const char* name;
    std::string input{};
    std::optional<SessionError> error{};
    Map params{};
    std::optional<std::string> username{}, database{}, application{};
    std::string_view depth = "interaction";
};

TEST(PostgresParse, Table) {
    const std::string three = pg_startup({{"user", "tw_a"}, {"database", "sales"}, {"application_name", "psql"},
                                          {"client_encoding", "UTF8"}});
    // 196608 is protocol 3.0. 80877102, 80877103 and 80877104 are the cancel, SSL and GSSENC
    // request codes. The stated length must be 8 to 10000: 7 and 10001 fail on the length word
    // alone, and 10000 waits for the body. GSSENC and protocol 2.0 are handed off as another
    // protocol. Bad UTF-8 becomes U+FFFD, a repeated name keeps its last value, and a name with no
    // NUL is dropped.
    const PgCase cases[] = {
        {"full startup", three, {}, {{"user", "tw_a"}, {"database", "sales"}, {"application_name", "psql"},
                                     {"client_encoding", "UTF8"}}, "tw_a", "sales", "psql", "attribution"},
        {"trailing bytes ignored", three + "garbage", {}, {{"user", "tw_a"}, {"database", "sales"},
                                     {"application_name", "psql"}, {"client_encoding", "UTF8"}}, "tw_a", "sales", "psql", "attribution"},
        {"length 8, no parameters", pg_packet(196608), {}, {}, {}, {}, {}},
        {"seven bytes", pg_packet(196608).substr(0, 7), kIncomplete},
        {"length 7", be32(7) + be32(196608), invalid("Invalid message length")},
        {"length 10001 before the body", be32(10001) + be32(196608), invalid("Invalid message length")},
        {"length 10000 waits for the body", be32(10000) + be32(196608), kIncomplete},
        {"body not all there", three.substr(0, three.size() - 1), kIncomplete},
        {"cancel request", pg_packet(80877102, std::string(8, '\x01')), {}, {{"cancel_request", "true"}}},
        {"ssl request", pg_packet(80877103), {}, {{"ssl_request", "true"}}},
        {"gssenc request", pg_packet(80877104), kNotThis},
        {"protocol 2.0", pg_packet(0x00020000, std::string("user\0x\0\0", 8)), kNotThis},
        {"invalid utf-8 value", pg_startup({{"user", "tw_\xff"}}), {}, {{"user", "tw_\xEF\xBF\xBD"}},
         "tw_\xEF\xBF\xBD", {}, {}, "attribution"},
        {"last value without NUL", pg_packet(196608, std::string("user\0tw_b", 9)), {}, {{"user", "tw_b"}},
         "tw_b", {}, {}, "attribution"},
        {"name without NUL", pg_packet(196608, "user"), {}, {}},
        {"repeated name keeps the later", pg_startup({{"user", "a"}, {"user", "tw_c"}}), {}, {{"user", "tw_c"}},
         "tw_c", {}, {}, "attribution"},
        {"empty user", pg_startup({{"user", ""}}), {}, {{"user", ""}}, "", {}, {}, "attribution"},
        {"empty value kept", pg_startup({{"database", ""}, {"user", "u"}}), {}, {{"database", ""}, {"user", "u"}},
         "u", "", {}, "attribution"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client address passed here must come back unchanged in the result.
        auto r = lurk::tcp::parse_postgres_startup(bytes(c.input), "198.51.100.4", 5555);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error) << r.error().debug();
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        // The params are sorted before comparing, so their order on the wire does not matter.
        EXPECT_EQ(sorted(r->raw_params), c.params);
        EXPECT_EQ(r->username, c.username);
        EXPECT_EQ(r->database, c.database);
        EXPECT_EQ(r->application, c.application);
        EXPECT_EQ(r->evidence_depth, c.depth);
        EXPECT_EQ(r->protocol, "postgresql");
        EXPECT_EQ(r->client_ip, "198.51.100.4");
        EXPECT_EQ(r->client_port, 5555);
    }
}

TEST(PostgresReply, ErrorResponseBytes) {
    // 'E', then a length of 0x3A (58), which counts itself but not the type byte. Then the
    // severity, the non-localised severity, SQLSTATE 28P01, the message, and a final NUL that ends
    // the field list.
    const std::string expected =
        std::string("E\0\0\0\x3A", 5) + std::string("SFATAL\0", 7) + std::string("VFATAL\0", 7) +
        std::string("C28P01\0", 7) + std::string("Mpassword authentication failed\0", 32) + std::string(1, '\0');
    // 5 + 7 + 7 + 7 + 32 + 1 bytes.
    ASSERT_EQ(expected.size(), 59u);
    EXPECT_EQ(std::string(lurk::tcp::kPgErrorResponse.begin(), lurk::tcp::kPgErrorResponse.end()), expected);
}

const std::string kPgError(lurk::tcp::kPgErrorResponse.begin(), lurk::tcp::kPgErrorResponse.end());

TEST(PostgresSession, Table) {
    const auto pg = lurk::tcp::make_postgres_plugin();
    const auto ssl = pg_packet(80877103);
    const auto startup = pg_startup({{"user", "tw_a"}, {"database", "sales"}, {"application_name", "psql"}});
    const Map full{{"user", "tw_a"}, {"database", "sales"}, {"application_name", "psql"}};
    // Each SSL request is answered with one 'N' byte before the refusal, whether it arrives alone,
    // twice, or together with the start-up. An SSL code with a larger length is answered anyway,
    // and the start-up bytes after its 8 are read as the next packet. A parameter named
    // ssl_request is an ordinary parameter. A cancel request, GSSENC or a bad length gets no
    // reply. A 70000 length fails on the length check, before the buffer cap.
    const SessionCase cases[] = {
        {"startup", pg, {send(startup)}, kPgError, {}, "tw_a", "sales", "psql", full, "attribution"},
        {"ssl request, startup later",
         pg,
         {send(ssl), wait(50ms), send(startup)},
         "N" + kPgError,
         {},
         "tw_a",
         "sales",
         "psql",
         full,
         "attribution"},
        {"ssl request and startup together",
         pg,
         {send(ssl + startup)},
         "N" + kPgError,
         {},
         "tw_a",
         "sales",
         "psql",
         full,
         "attribution"},
        {"two ssl requests",
         pg,
         {send(ssl), wait(20ms), send(ssl), wait(20ms), send(startup)},
         "NN" + kPgError,
         {},
         "tw_a",
         "sales",
         "psql",
         full,
         "attribution"},
        {"ssl code with a longer length",
         pg,
         {send(be32(static_cast<std::uint32_t>(8 + startup.size())) + be32(80877103) + startup)},
         "N" + kPgError,
         {},
         "tw_a",
         "sales",
         "psql",
         full,
         "attribution"},
        {"startup in three segments",
         pg,
         {send(startup.substr(0, 3)), wait(30ms), send(startup.substr(3, 10)), wait(30ms), send(startup.substr(13))},
         kPgError,
         {},
         "tw_a",
         "sales",
         "psql",
         full,
         "attribution"},
        {"parameter named like a request marker",
         pg,
         {send(pg_startup({{"ssl_request", "x"}, {"user", "tw_s"}}))},
         kPgError,
         {},
         "tw_s",
         {},
         {},
         {{"ssl_request", "x"}, {"user", "tw_s"}},
         "attribution"},
        {"no parameters", pg, {send(pg_packet(196608))}, kPgError, {}},
        {"cancel request",
         pg,
         {send(pg_packet(80877102, std::string(8, '\x02')))},
         "",
         SessionError::invalid("Cancel request")},
        {"gssenc request", pg, {send(pg_packet(80877104))}, "", SessionError::not_this_protocol()},
        {"length 10001 ends at once",
         pg,
         {send(be32(10001) + be32(196608))},
         "",
         SessionError::invalid("Invalid message length")},
        {"oversized stream",
         pg,
         {send(be32(70000) + be32(196608) + std::string(70000, 'a'))},
         "",
         SessionError::invalid("Invalid message length")},
        {"close before a packet", pg, {send(startup.substr(0, 12)), half_close()}, "", kClosed},
        {"refusal cannot be written",
         pg,
         {send(startup), close()},
         "",
         {},
         "tw_a",
         "sales",
         "psql",
         full,
         "attribution"},
        {"N cannot be written", pg, {send(ssl), close()}, "", kIo},
    };
    // Each case runs against a fresh socket pair in the harness.
    for (const auto& c : cases) check(c);
}

TEST(PostgresOfflineParse, EventsAndDepth) {
    const auto pg = lurk::tcp::make_postgres_plugin();
    // An SSL request followed by a start-up gives only the SSL event offline, with no username.
    const OfflineCase cases[] = {
        {"pg ssl request is an event",
         pg,
         pg_packet(80877103) + pg_startup({{"user", "tw_a"}}),
         {},
         {},
         {},
         {},
         {{"ssl_request", "true"}}},
        {"pg startup", pg, pg_startup({{"user", "tw_a"}}), {}, "tw_a", {}, {}, {{"user", "tw_a"}}, "attribution"},
    };
    for (const auto& c : cases) check_offline(c);
}

}  // namespace
