// MySQL: the handshake response parser, the greeting and the refusal, sessions over a socket
// pair and the offline parse.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/parse_expect.hpp"
#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/mysql.hpp"

using namespace lurk::test::harness;
using namespace lurk::test::wire;

namespace {

// One parser case. With no error set, the parse must succeed and give exactly these params.
struct MyCase {
    const char* name;
    std::string input{};
    std::optional<SessionError> error{};
    Map params{};
};

TEST(MysqlParse, Table) {
    // The cases combine these five capability bits. ORed together they make 0x00288208, which the
    // parser reports as eight hex digits. Without 0x8 the value is 0x00288200, and the database is
    // no longer reported even though its bytes are still in the payload.
    const std::uint32_t all = 0x8 | 0x200 | 0x8000 | 0x80000 | 0x200000;
    // A one-byte length of 0x14 (20) followed by 20 bytes. The cases with 0x8000 or the lenenc bit
    // read the auth response this way.
    const std::string auth20 = std::string(1, '\x14') + std::string(20, '\xAB');
    // 27 bytes: "shop", a NUL, the plugin name and a closing NUL. The database is read only when
    // 0x8 is set and it ends in a NUL.
    const std::string tail = std::string("shop\0mysql_native_password\0", 27);
    // 32 bytes is the smallest payload that gets past the length check. 31 zero bytes fail as too
    // short, and 32 bytes of 0x01 fail on the username instead. Fewer than four bytes, or a
    // payload shorter than its header claims, stays Incomplete. Bad auth lengths (0xFB, 0xFF, past
    // the end) or a database with no NUL still succeed; only the database is dropped.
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
        // The harness compares the parse result with the expected error, or with the expected
        // params when no error is given.
        lurk::test::parse_expect::check(lurk::tcp::parse_handshake_response(bytes(c.input)), {c.error, c.params});
    }
}

TEST(MysqlReply, GreetingLayout) {
    const auto g = lurk::tcp::build_mysql_greeting();
    // Packet header: payload length 0x53 (83) and sequence 0. Then protocol version 10, the
    // NUL-terminated server version, and connection id 1 in little-endian order.
    std::string expected = std::string("\x53\x00\x00\x00\x0A", 5) + std::string("5.7.42-tripwire\0", 16) +
                           std::string("\x01\x00\x00\x00", 4);
    const std::string challenge(reinterpret_cast<const char*>(lurk::tcp::kMysqlChallenge), 20);
    // The first 8 challenge bytes, then one filler NUL.
    expected += challenge.substr(0, 8) + std::string(1, '\0');
    // The low capability word 0x8208, charset 0x2D and status 0. Then the high capability word
    // 0x0008, which makes 0x00088208 overall. Then auth data length 0x15 (20 challenge bytes plus
    // a NUL) and 10 reserved zero bytes.
    expected += std::string("\x08\x82\x2D\x00\x00\x08\x00\x15", 8) + std::string(10, '\0');
    // The other 12 challenge bytes end with a NUL, and the plugin name follows.
    expected += challenge.substr(8) + std::string(1, '\0') + std::string("mysql_native_password\0", 22);
    // 4 header bytes plus the 83 stated in the header.
    ASSERT_EQ(expected.size(), 87u);
    EXPECT_EQ(std::string(g.begin(), g.end()), expected);
    // The greeting ends the challenge's second part with a NUL, so the challenge itself must
    // contain no zero byte.
    EXPECT_EQ(challenge.find('\0'), std::string::npos);
    // Repeated builds must give the same bytes, so the challenge does not change between calls.
    EXPECT_EQ(lurk::tcp::build_mysql_greeting(), g);
}

TEST(MysqlReply, AccessDeniedPacket) {
    const auto p = lurk::tcp::build_mysql_access_denied("tw_x");
    // The payload is 0xFF, error code 0x0415 (1045) in little-endian order, '#', SQL state 28000,
    // then the message: 9 + 40 = 49 bytes.
    const std::string payload = std::string("\xFF\x15\x04#28000", 9) + "Access denied for user 'tw_x'@'honeypot'";
    ASSERT_EQ(payload.size(), 49u);
    // The header gives length 0x31 (49) and sequence 2.
    EXPECT_EQ(std::string(p.begin(), p.end()), std::string("\x31\x00\x00\x02", 4) + payload);
    const auto empty = lurk::tcp::build_mysql_access_denied("");
    // With an empty user the quotes are still written. The 4 header bytes are skipped here.
    EXPECT_EQ(std::string(empty.begin() + 4, empty.end()), std::string("\xFF\x15\x04#28000", 9) +
                                                            "Access denied for user ''@'honeypot'");
}

// The greeting bytes, built once, which every session case expects to see first.
const std::string kGreeting = [] {
    auto g = lurk::tcp::build_mysql_greeting();
    return std::string(g.begin(), g.end());
}();
std::string denied(std::string_view user) {
    auto p = lurk::tcp::build_mysql_access_denied(user);
    return std::string(p.begin(), p.end());
}

TEST(MysqlSession, Table) {
    const auto my = lurk::tcp::make_mysql_plugin();
    // The lenenc bit is left out, so the reported capabilities are 0x00088208. The auth response
    // still uses the 0x14 length prefix.
    const std::uint32_t flags = 0x8 | 0x200 | 0x8000 | 0x80000;
    const auto response = mysql_packet(mysql_response_payload(
        flags, "tw_x", std::string(1, '\x14') + std::string(20, '\x11') + std::string("shop\0mysql_native_password\0", 27)));
    const Map params{{"user", "tw_x"}, {"capabilities", "0x00088208"}, {"database", "shop"}};
    // A refusal is written only after a full response. A parse error leaves only the greeting on
    // the wire. A 0xFFFFFF length with 70000 bytes ends on the buffer cap. When the refusal cannot
    // be written because the peer closed, the parsed event is still returned.
    const SessionCase cases[] = {
        {"login with database", my, {send(response)}, kGreeting + denied("tw_x"), {}, "tw_x", "shop", {}, params},
        {"response in segments", my, {send(response.substr(0, 2)), wait(30ms), send(response.substr(2, 40)), wait(30ms),
                                      send(response.substr(42))}, kGreeting + denied("tw_x"), {}, "tw_x", "shop", {}, params},
        {"short payload", my, {send(mysql_packet(std::string(31, '\0')))}, kGreeting, SessionError::invalid("Payload too short")},
        {"tls request size", my, {send(mysql_packet(std::string(32, '\x05')))}, kGreeting,
         SessionError::invalid("Username not null-terminated")},
        {"oversized stream", my, {send(std::string("\xFF\xFF\xFF\x01", 4) + std::string(70000, 'a'))}, kGreeting, kCap},
        {"close after the greeting", my, {half_close()}, kGreeting, kClosed},
        {"refusal cannot be written", my, {send(response), close()}, "", {}, "tw_x", "shop", {}, params},
        {"greeting cannot be written", my, {}, "", kIo, {}, {}, {}, {}, "interaction", true},
    };
    for (const auto& c : cases) check(c);
}

TEST(MysqlOfflineParse, EventsAndDepth) {
    const auto my = lurk::tcp::make_mysql_plugin();
    // The auth length byte is 0, so the database follows right after it.
    const std::string resp_db = mysql_response_payload(0x8 | 0x8000, "tw_m", std::string(1, '\0') + std::string("orders\0", 7));
    // An offline parse with a user gives "attribution" depth. A parse error comes back exactly as
    // the parser returned it.
    const OfflineCase cases[] = {
        {"mysql response", my, mysql_packet(resp_db), {}, "tw_m", "orders", {},
         {{"user", "tw_m"}, {"capabilities", "0x00008008"}, {"database", "orders"}}, "attribution"},
        {"mysql error unchanged", my, mysql_packet(std::string(31, '\0')), invalid("Payload too short")},
    };
    for (const auto& c : cases) check_offline(c);
}

}  // namespace
