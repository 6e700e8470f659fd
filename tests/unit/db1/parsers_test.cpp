// Table-driven checks of the four wire parsers and the fixed replies.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db1/harness.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/memcached.hpp"
#include "tcp/plugins/mysql.hpp"
#include "tcp/plugins/postgres.hpp"
#include "tcp/plugins/redis.hpp"
#include "util/unicode.hpp"

using lurk::tcp::SessionError;
using namespace db1test;
using Map = std::map<std::string, std::string>;

namespace {

// Builds an expected "invalid" error carrying the exact message text. The tables compare whole
// errors, so the text must match the parser's wording character for character.
SessionError invalid(const char* m) { return SessionError::invalid(m); }
// The incomplete error means "wait for more bytes". A parser returns it when the buffer could
// still grow into an acceptable message.
const SessionError kIncomplete = SessionError::incomplete();
// Expected for inputs the plugin declines outright, such as the gssenc request and the protocol
// 2.0 packet below.
const SessionError kNotThis = SessionError::not_this_protocol();

// Copies into an ordered map so EXPECT_EQ compares contents without depending on hash order, and
// failures print as a sorted listing.
Map sorted(const std::unordered_map<std::string, std::string>& m) { return Map(m.begin(), m.end()); }
// Converts test strings, including embedded NULs and raw high bytes, into the byte type the
// parsers take.
lurk::Bytes bytes(const std::string& s) { return lurk::as_bytes(s); }

// ---- PostgreSQL ----

struct PgCase {
    // Shown by SCOPED_TRACE so a failing row can be told apart from the others.
    const char* name;
    std::string input{};
    // When set, the row must fail with exactly this error and all later fields are ignored.
    std::optional<SessionError> error{};
    // Expected raw_params after sorting; an empty map means the parser must report no parameters
    // at all.
    Map params{};
    // An empty optional means the field must be absent, which differs from a present empty string
    // (see "empty user").
    std::optional<std::string> username{}, database{}, application{};
    // Defaults to "interaction"; every row that expects a username sets "attribution", even when
    // that name is empty.
    std::string_view depth = "interaction";
};

TEST(PostgresParse, Table) {
    // Reused by the first two rows and, cut by one byte, in "body not all there", where a partial
    // parameter list must still be reported as incomplete.
    const std::string three = pg_startup({{"user", "tw_a"}, {"database", "sales"}, {"application_name", "psql"},
                                          {"client_encoding", "UTF8"}});
    // Rows are positional, so a success row passes {} for the error to reach the later fields. The
    // length rows fix the bounds: 8 is accepted (length word plus code), 7 is rejected, 10001 is
    // rejected from the header alone while 10000 waits for its body. A missing NUL after the last
    // value is tolerated, a name with no NUL gives no parameters, a repeated name keeps its later
    // value, and invalid UTF-8 becomes the bytes EF BF BD.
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
        // The address and port only pass through into the event; they are checked after the parse.
        auto r = lurk::tcp::parse_postgres_startup(bytes(c.input), "198.51.100.4", 5555);
        // ASSERT_FALSE returns from the whole test, so one row that wrongly succeeds hides every
        // row after it.
        if (c.error) {
            ASSERT_FALSE(r);
            // debug() is streamed only on mismatch, to show detail the comparison does not.
            EXPECT_EQ(r.error(), *c.error) << r.error().debug();
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(sorted(r->raw_params), c.params);
        EXPECT_EQ(r->username, c.username);
        EXPECT_EQ(r->database, c.database);
        EXPECT_EQ(r->application, c.application);
        EXPECT_EQ(r->evidence_depth, c.depth);
        // The protocol name is fixed no matter which request code was parsed.
        EXPECT_EQ(r->protocol, "postgresql");
        EXPECT_EQ(r->client_ip, "198.51.100.4");
        EXPECT_EQ(r->client_port, 5555);
    }
}

TEST(PostgresReply, ErrorResponseBytes) {
    // Type byte E, then a big-endian length 0x3A = 58 that counts itself but not the type byte (59
    // − 1). Next come four fields, each NUL-terminated, and a final NUL that ends the field list.
    const std::string expected =
        std::string("E\0\0\0\x3A", 5) + std::string("SFATAL\0", 7) + std::string("VFATAL\0", 7) +
        std::string("C28P01\0", 7) + std::string("Mpassword authentication failed\0", 32) + std::string(1, '\0');
    // 5 + 7 + 7 + 7 + 32 + 1 = 59. This guards the hand-built literal itself, since a miscounted
    // std::string length would silently drop or pad bytes.
    ASSERT_EQ(expected.size(), 59u);
    EXPECT_EQ(std::string(lurk::tcp::kPgErrorResponse.begin(), lurk::tcp::kPgErrorResponse.end()), expected);
}

// ---- MySQL ----

struct MyCase {
    const char* name;
    std::string input{};
    std::optional<SessionError> error{};
    // The parser's result is this map directly, so no other fields are checked for MySQL.
    Map params{};
};

TEST(MysqlParse, Table) {
    // Combines to 0x00288208, the capabilities string the first row expects. Clearing 0x8 gives
    // 0x00288200 and drops the database even though the bytes are there, so 0x8 gates that field.
    const std::uint32_t all = 0x8 | 0x200 | 0x8000 | 0x80000 | 0x200000;
    // A length byte 0x14 = 20 followed by 20 filler bytes, readable as a length-prefixed auth
    // response.
    const std::string auth20 = std::string(1, '\x14') + std::string(20, '\xAB');
    // Database then plugin name, each NUL-terminated: 5 + 22 = 27 bytes.
    const std::string tail = std::string("shop\0mysql_native_password\0", 27);
    // Damage inside the optional part is not an error; it only drops the database and keeps user
    // and capabilities. Such damage includes length bytes 0xFB or 0xFF, an auth length of 0x40
    // over two bytes, a missing NUL, or an empty database. Capabilities print as "0x" plus eight
    // hex digits, e.g. 0x8 | 0x8000 gives "0x00008008". Only a short payload, a user without NUL
    // and a partial packet fail. A 31-byte payload is too short, while 32 bytes passes that check
    // and fails on the user.
    const MyCase cases[] = {
        {"lenenc data with database", mysql_packet(mysql_response_payload(all, "tw_x", auth20 + tail)), {},
         {{"user", "tw_x"}, {"capabilities", "0x00288208"}, {"database", "shop"}}},
        {"database present but flag absent", mysql_packet(mysql_response_payload(all & ~0x8u, "tw_x", auth20 + tail)), {},
         {{"user", "tw_x"}, {"capabilities", "0x00288200"}}},
        {"NUL-terminated auth response", mysql_packet(mysql_response_payload(0x8 | 0x200, "tw_y",
                                                       std::string("secret\0", 7) + tail)), {},
         {{"user", "tw_y"}, {"capabilities", "0x00000208"}, {"database", "shop"}}},
        {"secure connection length", mysql_packet(mysql_response_payload(0x8 | 0x8000, "u", auth20 + tail)), {},
         {{"user", "u"}, {"capabilities", "0x00008008"}, {"database", "shop"}}},
        {"lenenc length 251", mysql_packet(mysql_response_payload(all, "tw_x", std::string(1, '\xFB') + tail)), {},
         {{"user", "tw_x"}, {"capabilities", "0x00288208"}}},
        {"lenenc length 255", mysql_packet(mysql_response_payload(all, "tw_x", std::string(1, '\xFF') + tail)), {},
         {{"user", "tw_x"}, {"capabilities", "0x00288208"}}},
        {"auth length past the payload", mysql_packet(mysql_response_payload(0x8 | 0x8000, "u", std::string(1, '\x40') + "ab")),
         {}, {{"user", "u"}, {"capabilities", "0x00008008"}}},
        {"no NUL after auth response", mysql_packet(mysql_response_payload(0x8, "u", "abc")), {},
         {{"user", "u"}, {"capabilities", "0x00000008"}}},
        {"database without NUL", mysql_packet(mysql_response_payload(0x8 | 0x8000, "u", std::string(1, '\0') + "shop")),
         {}, {{"user", "u"}, {"capabilities", "0x00008008"}}},
        {"empty database", mysql_packet(mysql_response_payload(0x8 | 0x8000, "u", std::string("\0\0", 2))), {},
         {{"user", "u"}, {"capabilities", "0x00008008"}}},
        {"nothing after the user", mysql_packet(mysql_response_payload(0x8, "u", "")), {},
         {{"user", "u"}, {"capabilities", "0x00000008"}}},
        {"empty user", mysql_packet(mysql_response_payload(0x200, "", "")), {}, {{"user", ""}, {"capabilities", "0x00000200"}}},
        {"invalid utf-8 user", mysql_packet(mysql_response_payload(0x200, "a\xC3(", "")), {},
         {{"user", "a\xEF\xBF\xBD("}, {"capabilities", "0x00000200"}}},
        {"trailing bytes ignored", mysql_packet(mysql_response_payload(0x200, "u", "")) + "junk", {},
         {{"user", "u"}, {"capabilities", "0x00000200"}}},
        {"32-byte payload", mysql_packet(std::string(32, '\x01')), invalid("Username not null-terminated")},
        {"31-byte payload", mysql_packet(std::string(31, '\0')), invalid("Payload too short")},
        {"three bytes", std::string("\x40\x00\x00", 3), kIncomplete},
        {"payload not all there", mysql_packet(mysql_response_payload(0x200, "tw_x", "")).substr(0, 30), kIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input includes the 4-byte packet header. Fewer than four bytes, or fewer payload
        // bytes than declared, is incomplete; bytes past the declared length are not read.
        auto r = lurk::tcp::parse_handshake_response(bytes(c.input));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error) << r.error().debug();
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(sorted(*r), c.params);
    }
}

TEST(MysqlReply, GreetingLayout) {
    const auto g = lurk::tcp::build_mysql_greeting();
    // Payload length 0x53 = 83 with sequence 0, so 4 + 83 = 87 bytes in all. Then come the
    // protocol byte 0x0A, the NUL-terminated server string and a 4-byte connection id.
    std::string expected = std::string("\x53\x00\x00\x00\x0A", 5) + std::string("5.7.42-tripwire\0", 16) +
                           std::string("\x01\x00\x00\x00", 4);
    // Built from the constant so the test follows whatever 20 bytes it holds.
    const std::string challenge(reinterpret_cast<const char*>(lurk::tcp::kMysqlChallenge), 20);
    // First 8 challenge bytes, then a NUL filler.
    expected += challenge.substr(0, 8) + std::string(1, '\0');
    // Eight fixed bytes and ten reserved NULs, compared literally.
    expected += std::string("\x08\x82\x2D\x00\x00\x08\x00\x15", 8) + std::string(10, '\0');
    // The remaining 12 challenge bytes with a terminating NUL, then the auth plugin name: 25 + 9 +
    // 18 + 13 + 22 = 87.
    expected += challenge.substr(8) + std::string(1, '\0') + std::string("mysql_native_password\0", 22);
    ASSERT_EQ(expected.size(), 87u);
    EXPECT_EQ(std::string(g.begin(), g.end()), expected);
    // Both challenge halves are sent NUL-terminated, so a NUL inside the constant would make a
    // client read it short.
    EXPECT_EQ(challenge.find('\0'), std::string::npos);
    // A second build must match the first, so the greeting is fixed rather than made per
    // connection.
    EXPECT_EQ(lurk::tcp::build_mysql_greeting(), g);
}

TEST(MysqlReply, AccessDeniedPacket) {
    const auto p = lurk::tcp::build_mysql_access_denied("tw_x");
    // 9 bytes of error marker, code and SQL state, plus a 40-byte message quoting the user: 49 in
    // all.
    const std::string payload = std::string("\xFF\x15\x04#28000", 9) + "Access denied for user 'tw_x'@'honeypot'";
    ASSERT_EQ(payload.size(), 49u);
    // Length byte 0x31 = 49 matches the payload. Sequence 2 follows the greeting (0) and the
    // client's response (1).
    EXPECT_EQ(std::string(p.begin(), p.end()), std::string("\x31\x00\x00\x02", 4) + payload);
    // With an empty user the payload shrinks to 9 + 36 = 45 bytes, so the check skips the 4-byte
    // header instead of restating its length.
    const auto empty = lurk::tcp::build_mysql_access_denied("");
    EXPECT_EQ(std::string(empty.begin() + 4, empty.end()), std::string("\xFF\x15\x04#28000", 9) +
                                                            "Access denied for user ''@'honeypot'");
}

// ---- Redis ----

struct RedisCase {
    const char* name;
    std::string input{};
    std::optional<SessionError> error{};
    Map params{};
};

// AUTH with one argument reports it as both user and password. Inline input is split on white
// space across the whole buffer, CR LF included, so "AUTH tw_u s3\r\nPING\r\n" becomes one
// four-token AUTH and fails its argument count. Non-ASCII white space also separates tokens.
// Commands are fully upper-cased, which can lengthen them (the STRASSE row). Other arguments are
// joined with single spaces into "args".
TEST(RedisParse, Table) {
    // In RESP, lengths may carry a plus sign and leading zeros, and unknown lines such as ":7" or
    // an empty line are skipped. A bulk value is cut to its declared length (GETXYZ with $3 gives
    // GET), and a missing final CR LF is accepted. A cut count or length line is incomplete unless
    // what is there can no longer become valid ("*-", "$4x"), so "*0" waits while "*0\r\n" is an
    // empty command. 18446744073709551615 fits and waits for elements; one more overflows.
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
        // A bulk length that ends inside a multi-byte character, such as $1 before C3 A9, gets its
        // own error instead of the invalid UTF-8 one.
        auto r = lurk::tcp::parse_redis_command(bytes(c.input));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error) << r.error().debug();
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(sorted(*r), c.params);
    }
}

// ---- memcached ----

struct McCase {
    const char* name;
    std::string input{};
    std::optional<SessionError> error{};
    Map params{};
};

// Only the first line is read, ending at LF with or without CR; an empty first line is incomplete
// rather than skipped. The line is trimmed of white space, then cut at its first ASCII space. The
// part before it is upper-cased as the command, so a tab leaves "GET\tK" as one command. The rest
// is full_args, untrimmed at its start (" k" after two spaces).
TEST(MemcachedParse, Table) {
    // The key is the first white-space token of full_args and is copied into user; a command with
    // no arguments, like stats, reports neither. The data block after set is never read, and a
    // binary first byte 0x80 fails as invalid UTF-8.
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
        SCOPED_TRACE(c.name);
        auto r = lurk::tcp::parse_memcached_command(bytes(c.input));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error) << r.error().debug();
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(sorted(*r), c.params);
    }
}

// ---- offline parse of the plugins ----

struct OfflineCase {
    const char* name;
    // Shared plugin instance whose parse() is called directly, without a socket.
    lurk::tcp::PluginHandle plugin{};
    std::string input{};
    std::optional<std::string> username{}, database{};
    // Compared even on error rows, where it is left empty.
    std::string_view depth{};
    std::optional<SessionError> error{};
};

TEST(OfflineParse, EventsAndDepth) {
    const auto pg = lurk::tcp::make_postgres_plugin();
    const auto my = lurk::tcp::make_mysql_plugin();
    const auto rd = lurk::tcp::make_redis_plugin();
    const auto mc = lurk::tcp::make_memcached_plugin();
    // Flags 0x8 | 0x8000 with a zero auth length, then "db1" and its NUL, so the plugin reports
    // database "db1".
    const std::string resp_db = mysql_response_payload(0x8 | 0x8000, "tw_m", std::string(1, '\0') + std::string("db1\0", 4));
    // An SSL request followed by a startup packet yields only the SSL request event, with no user
    // and depth "interaction": the first message in the buffer decides. Redis commands other than
    // AUTH and memcached commands without a key are "interaction" events. A memcached key counts
    // as the username and gives "attribution".
    const OfflineCase cases[] = {
        {"pg ssl request is an event", pg, pg_packet(80877103) + pg_startup({{"user", "tw_a"}}), {}, {}, "interaction"},
        {"pg startup", pg, pg_startup({{"user", "tw_a"}}), "tw_a", {}, "attribution"},
        {"mysql response", my, mysql_packet(resp_db), "tw_m", "db1", "attribution"},
        {"mysql error unchanged", my, mysql_packet(std::string(31, '\0')), {}, {}, "", invalid("Payload too short")},
        {"redis get is an event", rd, resp({"GET", "k"}), {}, {}, "interaction"},
        {"redis auth", rd, resp({"AUTH", "tw_r", "pw"}), "tw_r", {}, "attribution"},
        {"redis ping is an event", rd, resp({"PING"}), {}, {}, "interaction"},
        {"memcached get", mc, "get tw_k\r\n", "tw_k", {}, "attribution"},
        {"memcached stats", mc, "stats\r\n", {}, {}, "interaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike the bare parsers, parse() returns a full event; parser errors pass through
        // unchanged, as the MySQL row shows.
        auto r = c.plugin->parse(bytes(c.input), "2001:db8::1", 7);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->protocol, c.plugin->name());
        // Every plugin sets the same detection type, whatever the protocol.
        EXPECT_EQ(r->detection_type, "LURKMERE_TRIGGERED");
        EXPECT_EQ(r->client_ip, "2001:db8::1");
        EXPECT_EQ(r->client_port, 7);
        EXPECT_EQ(r->username, c.username);
        EXPECT_EQ(r->database, c.database);
        EXPECT_EQ(r->evidence_depth, c.depth);
    }
}

// ---- Unicode helpers ----

TEST(Db1Unicode, WhiteSpaceAndUpperCase) {
    struct Case {
        std::string in;
        std::string trimmed;
        std::vector<std::string> tokens;
        std::string upper;
    };
    // Non-ASCII white space at the ends is trimmed, VT, FF and CR included. A separator between
    // letters stays in the trimmed string yet still splits tokens. A character not counted as
    // white space stays attached to its token. Full upper-casing can make the output longer than
    // the input (a two-byte-wide ligature becomes "FI") and leaves white space bytes untouched.
    // Empty input gives an empty string and no tokens.
    const Case cases[] = {
        {"  a b  ", "a b", {"a", "b"}, "  A B  "},
        {"\xE2\x80\x83x\xE2\x80\xA8y\xC2\x85", "x\xE2\x80\xA8y", {"x", "y"}, "\xE2\x80\x83X\xE2\x80\xA8Y\xC2\x85"},
        {"\x0B\x0C\x0Dz", "z", {"z"}, "\x0B\x0C\x0DZ"},
        {"\xE2\x80\x8Bq", "\xE2\x80\x8Bq", {"\xE2\x80\x8Bq"}, "\xE2\x80\x8BQ"},  // zero-width space is not white space
        {"\xEF\xAC\x81 \xC3\xBF", "\xEF\xAC\x81 \xC3\xBF", {"\xEF\xAC\x81", "\xC3\xBF"}, "FI \xC5\xB8"},
        {"", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lurk::trim_unicode_white_space(c.in), c.trimmed);
        auto t = lurk::split_unicode_white_space(c.in);
        // Tokens are copied into a vector so any sequence type returned by the splitter can be
        // compared.
        EXPECT_EQ(std::vector<std::string>(t.begin(), t.end()), c.tokens);
        EXPECT_EQ(lurk::to_upper_full(c.in), c.upper);
    }
}

}  // namespace
