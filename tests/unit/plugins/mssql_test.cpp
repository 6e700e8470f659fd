/*
 * Checks the SQL Server plugin: the fixed PRELOGIN and login-failed replies byte for byte, the
 * parse of one TDS packet into its type and params, the offline parse into events, and sessions
 * driven over a socket pair. The session rows show a PRELOGIN answered with the PRELOGIN response,
 * a LOGIN7 or a second PRELOGIN answered with the login-failed reply, and other packet types
 * refused with an error naming the type in upper-case hex. After a PRELOGIN the wait for the next
 * packet ends in a Login7 timeout.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/mssql.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;
using namespace std::chrono_literals;

// PRELOGIN response and login-failed response as SQL Server lays them out.
const Buf kPreloginResponse = hex(
    "04 01 00 25 00 00 00 00"  // tabular response, end of message, 37 bytes
    "00 00 15 00 06"           // VERSION: data at 21, 6 bytes
    "01 00 1B 00 01"           // ENCRYPTION: at 27, 1 byte
    "02 00 1C 00 01"           // INSTOPT: at 28, 1 byte
    "03 00 1D 00 00"           // THREADID: at 29, empty
    "FF"                       // end of the option table
    "10 00 03 E8 00 06"        // version 16.0.1000.6
    "02"                       // encryption not supported
    "00");                     // instance matched
// The login-failed reply is a hex head, the message text as UTF-16LE and a hex tail, 82 bytes in
// all as the replies test checks.
const Buf kLoginFailed = hex("04 01 00 52 00 00 01 00 AA 3A 00 18 48 00 00 01 0E 16 00") +
                         utf16le(u"Login failed for user.") +
                         hex("00 00 01 00 00 00 FD 02 00 00 00 00 00 00 00 00 00 00 00");

// A TLS ClientHello record of 512 bytes: its version and length bytes read as a TDS length of 258.
const Buf kClientHello = tls_client_hello_record();

// The builders' buffers are compared as a whole; the size checks guard the two constants
// themselves, and 37 is what the session rows read after a PRELOGIN.
TEST(MssqlReplies, MatchTheServerBytes) {
    const auto& pre = lurk::tcp::build_prelogin_response();
    const auto& failed = lurk::tcp::build_login_failed_response();
    EXPECT_EQ(Buf(pre.begin(), pre.end()), kPreloginResponse);
    EXPECT_EQ(Buf(failed.begin(), failed.end()), kLoginFailed);
    EXPECT_EQ(kPreloginResponse.size(), 37u);
    EXPECT_EQ(kLoginFailed.size(), 82u);
}

// A parse row: with expected empty the parse must fail and its debug text must equal error;
// otherwise the params must match exactly.
struct TdsCase {
    const char* name;
    Buf data;
    std::optional<Map> expected;  // nothing: error
    std::string error = "";       // debug text of the error
};
void PrintTo(const TdsCase& c, std::ostream* os) { *os << c.name; }

class TdsParse : public ::testing::TestWithParam<TdsCase> {};

TEST_P(TdsParse, Reads) {
    const auto& c = GetParam();
    auto r = lurk::tcp::parse_tds_packet(bytes(c.data));
    if (!c.expected) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), c.error);
        return;
    }
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(Map(r->params.begin(), r->params.end()), *c.expected);
    // The session decides by the packet's type, which is its first byte.
    EXPECT_EQ(r->type, static_cast<std::uint8_t>(c.data[0]));
}

// A LOGIN7 cut to n bytes, with the header's length lowered to match so that it still parses.
Buf truncated_login7(std::size_t n) {
    Buf p = login7_packet(u"tw_sa", u"sqlcmd").substr(0, n);
    // Bytes 2 and 3 of the header hold the packet length big-endian, so cutting to 55 bytes
    // rewrites them to 00 37.
    return p.replace(2, 2, be16(static_cast<std::uint16_t>(n)));
}
// Overwrites the four bytes at pair_at with a little-endian offset and a length in UTF-16 units;
// at 48 this is the username pair, so offset 94 with 2000 units points past the packet and the
// user is dropped while app_name survives.
Buf login7_with(std::size_t pair_at, std::uint16_t offset, std::uint16_t units) {
    Buf p = login7_packet(u"tw_sa", u"sqlcmd");
    return p.replace(pair_at, 4, le16(offset) + le16(units));
}

// The hand-built bodies put the username pair 40 bytes in; in user_ends_exactly_at_last_byte it
// points at offset 50 with 3 units, so abc fills six bytes ending on the packet's last byte. Each
// UTF-16 surrogate unit becomes ?, so an emoji plus a lone high surrogate gives three. Bytes
// behind the declared length still count for bounds, and types 0x16, 0x01 and 0xAB are refused
// with the type in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, TdsParse,
    ::testing::Values(
        TdsCase{"prelogin", prelogin_packet(), Map{{"tds_packet_type", "0x12"}, {"phase", "prelogin"}}},
        TdsCase{"login7", login7_packet(u"tw_sa", u"sqlcmd"),
                Map{{"tds_packet_type", "0x10"}, {"username", "tw_sa"}, {"app_name", "sqlcmd"}}},
        TdsCase{"integrated_auth_no_user", login7_packet(u"", u"sqlcmd"),
                Map{{"tds_packet_type", "0x10"}, {"app_name", "sqlcmd"}}},
        TdsCase{"user_beyond_bytes", login7_with(48, 94, 2000), Map{{"tds_packet_type", "0x10"}, {"app_name", "sqlcmd"}}},
        TdsCase{"user_ends_exactly_at_last_byte",
                tds_packet(0x10, Buf(40, '\0') + le16(50) + le16(3) + Buf(6, '\0') + utf16le(u"abc")),
                Map{{"tds_packet_type", "0x10"}, {"username", "abc"}}},
        TdsCase{"shorter_than_56", truncated_login7(55), Map{{"tds_packet_type", "0x10"}}},
        TdsCase{"56_to_59_user_only", tds_packet(0x10, Buf(40, '\0') + le16(48) + le16(1) + Buf(4, '\0') + Buf("A\0", 2)),
                Map{{"tds_packet_type", "0x10"}, {"username", "A"}}},
        TdsCase{"surrogates_in_user", login7_packet(u"tw_\U0001F600\xD800", u"app"),
                Map{{"tds_packet_type", "0x10"}, {"username", "tw_???"}, {"app_name", "app"}}},
        TdsCase{"bytes_behind_packet_count_for_bounds",
                tds_packet(0x10, Buf(40, '\0') + le16(54) + le16(2) + Buf(10, '\0')).replace(2, 2, be16(8)) +
                    Buf("x\0y\0", 4),
                Map{{"tds_packet_type", "0x10"}, {"username", "xy"}}},
        TdsCase{"header_longer_than_read", prelogin_packet().substr(0, 20), std::nullopt, "Incomplete"},
        TdsCase{"seven_bytes", Buf("\x12\x01\x00\x08\x00\x00\x01", 7), std::nullopt, "Incomplete"},
        TdsCase{"tls_record", kClientHello, std::nullopt,
                "InvalidProtocol(\"Unknown TDS packet type: 0x16\")"},
        TdsCase{"sql_batch_type", tds_packet(0x01, "select 1"), std::nullopt,
                "InvalidProtocol(\"Unknown TDS packet type: 0x01\")"},
        TdsCase{"high_type_upper_hex", tds_packet(0xAB, ""), std::nullopt,
                "InvalidProtocol(\"Unknown TDS packet type: 0xAB\")"}),
    [](const auto& info) { return std::string(info.param.name); });

// PRELOGIN alone is an event with no username; for a LOGIN7 followed by a PRELOGIN only the first
// packet counts, its app_name stays in the raw params without filling application, and two bytes
// are Incomplete.
TEST(MssqlOfflineParse, PreloginIsAnEventToo) {
    lurk::tcp::MssqlPlugin plugin;
    auto pre = plugin.parse(bytes(prelogin_packet()), "203.0.113.9", 1234);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->protocol, "mssql");
    EXPECT_FALSE(pre->username);
    EXPECT_EQ(Map(pre->raw_params.begin(), pre->raw_params.end()), (Map{{"tds_packet_type", "0x12"}, {"phase", "prelogin"}}));
    auto login = plugin.parse(bytes(login7_packet(u"tw_sa", u"sqlcmd") + prelogin_packet()), "203.0.113.9", 1234);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->username, "tw_sa");
    EXPECT_EQ(login->evidence_depth, "interaction");
    EXPECT_FALSE(login->application);
    EXPECT_EQ(login->client_ip, "203.0.113.9");
    EXPECT_EQ(login->client_port, 1234);
    EXPECT_EQ(plugin.parse(bytes(Buf("\x10\x01")), "203.0.113.9", 1).error().debug(), "Incomplete");
}

// --- sessions over a socket pair -----------------------------------------------------------------

const lurk::tcp::PluginHandle ms = std::make_shared<const lurk::tcp::MssqlPlugin>();

class MssqlSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(MssqlSession, Behaves) { check(GetParam()); }

// The raw params every successful LOGIN7 row must report.
const Map kLoginParams{{"tds_packet_type", "0x10"}, {"username", "tw_sa"}, {"app_name", "sqlcmd"}};

// A LOGIN7 split across two segments is not put together: the session ends Incomplete with no
// reply. A reset right after LOGIN7 leaves the refusal unwritten, yet the user is still reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, MssqlSession,
    ::testing::Values(
        SessionCase{"prelogin_then_login7", ms,
                    {send(prelogin_packet()), read(37), send(login7_packet(u"tw_sa", u"sqlcmd"))},
                    kPreloginResponse + kLoginFailed, {}, "tw_sa", {}, {}, kLoginParams},
        SessionCase{"login7_first", ms, {send(login7_packet(u"tw_sa", u"sqlcmd"))}, kLoginFailed, {}, "tw_sa", {}, {},
                    kLoginParams},
        SessionCase{"integrated_auth_still_refused", ms, {send(login7_packet(u"", u"sqlcmd"))}, kLoginFailed, {}, {}, {},
                    {}, {{"tds_packet_type", "0x10"}, {"app_name", "sqlcmd"}}},
        SessionCase{"prelogin_twice", ms, {send(prelogin_packet()), read(37), send(prelogin_packet())},
                    kPreloginResponse + kLoginFailed, {}, {}, {}, {},
                    {{"tds_packet_type", "0x12"}, {"phase", "prelogin"}}},
        SessionCase{"no_login7_after_prelogin", ms, {send(prelogin_packet())}, kPreloginResponse,
                    invalid("Login7 timeout")},
        SessionCase{"silence", ms, {}, "", invalid("Read timeout")},
        SessionCase{"close_at_once", ms, {half_close()}, "", invalid("Connection closed")},
        SessionCase{"close_after_prelogin", ms, {send(prelogin_packet()), read(37), half_close()}, kPreloginResponse,
                    invalid("Connection closed")},
        SessionCase{"split_first_packet_not_completed", ms,
                    {send(login7_packet(u"tw_sa", u"sqlcmd").substr(0, 40)), wait(50ms),
                     send(login7_packet(u"tw_sa", u"sqlcmd").substr(40))},
                    "", kIncomplete},
        SessionCase{"tls_first", ms, {send(kClientHello)}, "", invalid("Unknown TDS packet type: 0x16")},
        SessionCase{"unknown_second_packet", ms, {send(prelogin_packet()), read(37), send(tds_packet(0x01, "select 1"))},
                    kPreloginResponse, invalid("Unknown TDS packet type: 0x01")},
        SessionCase{"reset_after_login7_still_reports", ms, {send(login7_packet(u"tw_sa", u"sqlcmd")), close()}, "", {},
                    "tw_sa", {}, {}, kLoginParams}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a PRELOGIN is sent, so the response goes out and the session then waits in vain for LOGIN7;
// the run ends 10 s in with the Login7 time-out.
TEST(MssqlSessionTimeout, DefaultIsTenSecondsAndLogin7TimeoutAfterPrelogin) {
    lurk::tcp::MssqlPlugin plugin;
    Outcome out = run(plugin, {send(prelogin_packet())});
    EXPECT_EQ(out.received, kPreloginResponse);
    ASSERT_TRUE(out.result) << "session did not end";
    ASSERT_FALSE(*out.result);
    EXPECT_EQ(out.result->error().debug(), "InvalidProtocol(\"Login7 timeout\")");
    EXPECT_EQ(out.elapsed, 10s);
}

}  // namespace
