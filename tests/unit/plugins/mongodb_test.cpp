/*
 * Checks the MongoDB plugin at three levels: the two fixed replies byte for byte, the parse of one
 * wire message into named params and its request id, and whole sessions driven by scripted client
 * steps over a socket pair. Expected replies are built from hex templates by writing the request
 * id into the responseTo slot, so one template serves every id. The same request buffers feed both
 * the parser rows and the session rows.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/mongodb.hpp"
#include "tcp/session.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;
using namespace std::chrono_literals;

// The two fixed replies as a MongoDB server writes them, with responseTo left as RR RR RR RR.
const char* kHelloHex =
    "59 00 00 00 01 00 00 00 RR RR RR RR dd 07 00 00 00 00 00 00 00 44 00 00 00 08 69 73 6d 61 73 74 65 72 00 01 "
    "10 6d 61 78 57 69 72 65 56 65 72 73 69 6f 6e 00 11 00 00 00 10 6d 69 6e 57 69 72 65 56 65 72 73 69 6f 6e 00 "
    "00 00 00 00 01 6f 6b 00 00 00 00 00 00 00 f0 3f 00";
const char* kAuthFailedHex =
    "76 00 00 00 01 00 00 00 RR RR RR RR dd 07 00 00 00 00 00 00 00 61 00 00 00 01 6f 6b 00 00 00 00 00 00 00 00 "
    "00 02 65 72 72 6d 73 67 00 17 00 00 00 41 75 74 68 65 6e 74 69 63 61 74 69 6f 6e 20 66 61 69 6c 65 64 2e 00 "
    "10 63 6f 64 65 00 12 00 00 00 02 63 6f 64 65 4e 61 6d 65 00 15 00 00 00 41 75 74 68 65 6e 74 69 63 61 74 69 "
    "6f 6e 46 61 69 6c 65 64 00 00";

// Splits the template at the placeholder, hex-decodes both sides and puts response_to between them
// as four little-endian bytes; the placeholder text is 11 characters, so at + 11 resumes just
// after it. For id 7 the slot becomes 07 00 00 00 and the reply keeps its length, 89 bytes for
// hello.
Buf expected_reply(const char* pattern, std::int32_t response_to) {
    std::string h(pattern);
    const std::size_t at = h.find("RR RR RR RR");
    Buf head = hex(h.substr(0, at));
    return head + le32(response_to) + hex(h.substr(at + 11));
}
Buf hello_reply(std::int32_t id) { return expected_reply(kHelloHex, id); }
Buf auth_failed_reply(std::int32_t id) { return expected_reply(kAuthFailedHex, id); }

// SCRAM client-first message sent as the saslStart payload; the parse rows expect tw_alice, the
// value after n=, to come out as the user.
const Buf kClientFirst = "n,,n=tw_alice,r=fyko+d2lbbFgONRv9qkxdawL";

// Request builders: hello and ping are OP_MSG with an int32 command of 1 and $db admin, while
// saslStart also carries the mechanism and the binary payload above.
Buf hello_msg(std::int32_t id) { return op_msg(id, doc({e_i32("hello", 1), e_str("$db", "admin")})); }
Buf sasl_start_msg(std::int32_t id) {
    return op_msg(id, doc({e_i32("saslStart", 1), e_str("mechanism", "SCRAM-SHA-256"), e_bin("payload", kClientFirst),
                           e_i32("autoAuthorize", 1), e_str("$db", "admin")}));
}
Buf ping_msg(std::int32_t id) { return op_msg(id, doc({e_i32("ping", 1), e_str("$db", "admin")})); }

// The ids cover zero, a negative and a value with four distinct bytes, so a wrong byte order in
// responseTo would show; the size checks pin the length that the session rows wait for with
// read(89).
TEST(MongodbReplies, MatchTheServerBytes) {
    for (std::int32_t id : {0, 7, -2, 0x01020304}) {
        auto hello = lurk::tcp::build_hello_reply(id);
        auto failed = lurk::tcp::build_auth_failed_reply(id);
        EXPECT_EQ(Buf(hello.begin(), hello.end()), hello_reply(id)) << id;
        EXPECT_EQ(Buf(failed.begin(), failed.end()), auth_failed_reply(id)) << id;
    }
    EXPECT_EQ(hello_reply(0).size(), 89u);
    EXPECT_EQ(auth_failed_reply(0).size(), 118u);
}

// A parse row: with expected empty the parse must fail as Incomplete, otherwise the params must
// match exactly and must include request_id, which is also checked against the decoded number.
struct MessageCase {
    const char* name;
    Buf data;
    std::optional<Map> expected;  // nothing: Incomplete
};
// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MongoMessageParse : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MongoMessageParse, Reads) {
    const auto& c = GetParam();
    auto r = lurk::tcp::parse_mongodb_message(bytes(c.data));
    if (!c.expected) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SessionError::Kind::Incomplete);
        return;
    }
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(Map(r->params.begin(), r->params.end()), *c.expected);
    // The numeric request id must turn into the same text as the param, so hello_msg(-17) yields
    // -17 in both.
    EXPECT_EQ(std::to_string(r->request_id), c.expected->at("request_id"));
}

// Only the first keep bytes of a hello with id 3, used to show that a cut message is Incomplete
// rather than an error.
Buf hello_split_head(std::size_t keep) { return hello_msg(3).substr(0, keep); }

// Notable rows: a hello whose value is a double gives no command field; an invalid byte in an
// OP_QUERY collection name becomes the replacement character; an OP_QUERY missing its name
// terminator or document still yields the header fields; a declared length of 3 is accepted once
// 16 bytes are there; only the first of two messages is read. Incomplete covers fewer than 16
// bytes, a length beyond the data, a negative length and a cut OP_MSG or document.
INSTANTIATE_TEST_SUITE_P(
    Cases, MongoMessageParse,
    ::testing::Values(
        MessageCase{"op_msg_hello", hello_msg(42),
                    Map{{"request_id", "42"}, {"op_code", "2013"}, {"command", "hello"}, {"database", "admin"}}},
        MessageCase{"op_msg_hello_double", op_msg(1, doc({e_double("hello", 1.0), e_str("$db", "admin")})),
                    Map{{"request_id", "1"}, {"op_code", "2013"}, {"database", "admin"}}},
        MessageCase{"op_query_ismaster", op_query(5, "admin.$cmd", doc({e_i32("isMaster", 1)})),
                    Map{{"request_id", "5"}, {"op_code", "2004"}, {"collection", "admin.$cmd"}, {"command", "isMaster"}}},
        MessageCase{"op_query_collection_lossy", op_query(5, "a\xff", doc({})),
                    Map{{"request_id", "5"}, {"op_code", "2004"}, {"collection", "a\xEF\xBF\xBD"}}},
        MessageCase{"op_query_without_name_terminator", mongo_header(24, 5, 2004) + le32(0) + "abcd",
                    Map{{"request_id", "5"}, {"op_code", "2004"}}},
        MessageCase{"op_query_without_document", mongo_header(28, 5, 2004) + le32(0) + cstr("db.c") + le32(0) + "\0\0\0",
                    Map{{"request_id", "5"}, {"op_code", "2004"}, {"collection", "db.c"}}},
        MessageCase{"sasl_start_binary_payload", sasl_start_msg(9),
                    Map{{"request_id", "9"}, {"op_code", "2013"}, {"command", "saslStart"},
                        {"mechanism", "SCRAM-SHA-256"}, {"user", "tw_alice"}, {"database", "admin"}}},
        MessageCase{"negative_request_id", hello_msg(-17),
                    Map{{"request_id", "-17"}, {"op_code", "2013"}, {"command", "hello"}, {"database", "admin"}}},
        MessageCase{"unknown_opcode_header_only", mongo_header(16, 8, 2012),
                    Map{{"request_id", "8"}, {"op_code", "2012"}}},
        MessageCase{"first_section_kind_1", op_msg(4, Buf(cstr("documents")) + doc({e_str("user", "x")}), 1),
                    Map{{"request_id", "4"}, {"op_code", "2013"}}},
        MessageCase{"short_length_complete_at_once", mongo_header(3, 2, 1),
                    Map{{"request_id", "2"}, {"op_code", "1"}}},
        MessageCase{"only_first_of_two_messages", hello_msg(1) + sasl_start_msg(2),
                    Map{{"request_id", "1"}, {"op_code", "2013"}, {"command", "hello"}, {"database", "admin"}}},
        MessageCase{"fifteen_bytes", Buf(15, '\0'), std::nullopt},
        MessageCase{"declared_200_of_100", mongo_header(200, 1, 2013) + Buf(84, '\0'), std::nullopt},
        MessageCase{"message_split", hello_split_head(30), std::nullopt},
        MessageCase{"negative_length_never_complete", mongo_header(-1, 1, 2013) + Buf(100, '\0'), std::nullopt},
        MessageCase{"op_msg_twenty_bytes", mongo_header(20, 1, 2013) + le32(0), std::nullopt},
        MessageCase{"op_msg_document_longer_than_data",
                    mongo_header(30, 1, 2013) + le32(0) + '\0' + le32(100) + Buf(5, 'x'), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The offline parse turns one buffer into an event: saslStart is attribution-depth evidence with
// the user, hello and ping are interaction-depth with no user, all three carry database admin, and
// the client address and port are copied through as given.
TEST(MongodbOfflineParse, EveryMessageYieldsAnEvent) {
    lurk::tcp::MongodbPlugin plugin;
    struct Row {
        Buf data;
        const char* depth;
        std::optional<std::string> user, database;
    };
    for (const Row& row : {Row{sasl_start_msg(9), "attribution", "tw_alice", "admin"},
                           Row{hello_msg(1), "interaction", std::nullopt, "admin"},
                           Row{ping_msg(1), "interaction", std::nullopt, "admin"}}) {
        auto ev = plugin.parse(bytes(row.data), "198.51.100.4", 5555);
        ASSERT_TRUE(ev) << ev.error().debug();
        EXPECT_EQ(ev->protocol, "mongodb");
        EXPECT_EQ(ev->evidence_depth, row.depth);
        EXPECT_EQ(ev->client_ip, "198.51.100.4");
        EXPECT_EQ(ev->client_port, 5555);
        EXPECT_EQ(ev->username, row.user);
        EXPECT_EQ(ev->database, row.database);
        EXPECT_EQ(*param(*ev, "op_code"), "2013");
    }
    // Twenty bytes hold the header but not the whole hello, so the offline parse also fails as
    // Incomplete.
    auto partial = plugin.parse(bytes(hello_msg(1).substr(0, 20)), "198.51.100.4", 5555);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind(), SessionError::Kind::Incomplete);
}

// --- sessions over a socket pair -----------------------------------------------------------------

// The whole raw_params of a hello to admin and of a SCRAM saslStart by tw_alice, as OP_MSG with this request id.
Map hello_params(const char* request_id) {
    return {{"command", "hello"}, {"database", "admin"}, {"op_code", "2013"}, {"request_id", request_id}};
}
Map sasl_params(const char* request_id) {
    return {{"command", "saslStart"}, {"mechanism", "SCRAM-SHA-256"}, {"user", "tw_alice"}, {"database", "admin"},
            {"op_code", "2013"},      {"request_id", request_id}};
}
// One plugin instance, held as a handle to const, is shared by every session row.
const lurk::tcp::PluginHandle mg = std::make_shared<const lurk::tcp::MongodbPlugin>();

class MongodbSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(MongodbSession, Behaves) { check(GetParam()); }

// A header declaring length -1 can never complete, so the session keeps reading; the 70 KiB behind
// it crosses the 65536-byte limit.
Buf oversized() { return mongo_header(-1, 1, 2013) + Buf(70 * 1024, 'A'); }

// A hello or isMaster gets the hello reply and becomes the pending result; other requests with a
// command or user get the auth-failed reply with their own id. saslStart or a second handshake
// replaces the pending result, a ping does not. On silence after a hello the auth-failed reply
// goes out with the pending id and the hello is reported; half-close or an oversized stream report
// it without a reply. With nothing pending, close, silence or a double-valued hello end in an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, MongodbSession,
    ::testing::Values(
        SessionCase{"hello_then_sasl_start", mg, {send(hello_msg(11)), read(89), send(sasl_start_msg(12))},
                    hello_reply(11) + auth_failed_reply(12), {}, "tw_alice", "admin", {}, sasl_params("12")},
        SessionCase{"hello_then_silence_returns_pending", mg, {send(hello_msg(21))},
                    hello_reply(21) + auth_failed_reply(21), {}, {}, {}, {}, hello_params("21")},
        SessionCase{"hello_then_close_returns_pending_silently", mg, {send(hello_msg(31)), read(89), half_close()},
                    hello_reply(31), {}, {}, {}, {}, hello_params("31")},
        SessionCase{"nothing_then_close", mg, {half_close()}, "", invalid("Connection closed")},
        SessionCase{"nothing_then_silence", mg, {}, "", invalid("Read timeout")},
        SessionCase{"hello_double_gets_no_reply", mg,
                    {send(op_msg(5, doc({e_double("hello", 1.0), e_str("$db", "admin")})))}, "",
                    invalid("Read timeout")},
        SessionCase{"ping_after_hello_moves_response_to", mg, {send(hello_msg(1)), read(89), send(ping_msg(2))},
                    hello_reply(1) + auth_failed_reply(2), {}, {}, {}, {}, hello_params("1")},
        SessionCase{"op_query_ismaster_gets_op_msg_hello", mg,
                    {send(op_query(77, "admin.$cmd", doc({e_i32("isMaster", 1)}))), read(89), half_close()},
                    hello_reply(77), {}, {}, {}, {},
                    {{"command", "isMaster"}, {"collection", "admin.$cmd"}, {"op_code", "2004"}, {"request_id", "77"}}},
        SessionCase{"handshake_replaces_pending", mg,
                    {send(hello_msg(1)), read(89), send(op_msg(2, doc({e_i32("isMaster", 1), e_str("$db", "other")}))), read(89),
                     half_close()},
                    hello_reply(1) + hello_reply(2), {}, {}, {}, {},
                    {{"command", "isMaster"}, {"database", "other"}, {"op_code", "2013"}, {"request_id", "2"}}},
        SessionCase{"split_over_segments", mg,
                    {send(sasl_start_msg(8).substr(0, 10)), wait(30ms), send(sasl_start_msg(8).substr(10, 40)), wait(30ms),
                     send(sasl_start_msg(8).substr(50))},
                    auth_failed_reply(8), {}, "tw_alice", "admin", {}, sasl_params("8")},
        SessionCase{"second_message_in_same_read_discarded", mg, {send(hello_msg(1) + sasl_start_msg(2))},
                    hello_reply(1) + auth_failed_reply(1), {}, {}, {}, {}, hello_params("1")},
        SessionCase{"authenticate_without_user", mg,
                    {send(op_msg(6, doc({e_i32("authenticate", 1), e_str("mechanism", "MONGODB-X509")})))},
                    auth_failed_reply(6), {}, {}, {}, {},
                    {{"command", "authenticate"}, {"mechanism", "MONGODB-X509"}, {"op_code", "2013"},
                     {"request_id", "6"}}},
        SessionCase{"user_without_command", mg,
                    {send(op_query(6, "admin.$cmd", doc({e_str("user", "tw_bob"), e_str("db", "sales")})))},
                    auth_failed_reply(6), {}, "tw_bob", "sales", {},
                    {{"collection", "admin.$cmd"}, {"user", "tw_bob"}, {"database", "sales"}, {"op_code", "2004"},
                     {"request_id", "6"}}},
        SessionCase{"reset_after_credentials_still_reports", mg, {send(sasl_start_msg(4)), close()}, "", {}, "tw_alice",
                    "admin", {}, sasl_params("4")},
        SessionCase{"oversized_stream_ends_session", mg, {send(oversized())}, "",
                    invalid("Message exceeds the 65536-byte limit")},
        SessionCase{"oversized_after_hello_keeps_pending", mg, {send(hello_msg(3)), read(89), send(oversized())},
                    hello_reply(3), {}, {}, {}, {}, hello_params("3")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MongodbSessionTimeout, DefaultIsTenSecondsPerRead) {
    // A byte every 6 s never completes a message but keeps the session alive past 10 s; the time-out
    // then ends it 10 s after the last byte.
    lurk::tcp::MongodbPlugin plugin;
    Buf hello = hello_msg(9);
    // run drives the plugin through the steps under its default time-out and returns the result,
    // the bytes received and the elapsed time.
    Outcome out = run(plugin, {send(hello.substr(0, 1)), wait(6s), send(hello.substr(1, 1))});
    // An empty result means the session was still running when run returned; the inner value being
    // false means it ended with an error.
    ASSERT_TRUE(out.result) << "session did not end";
    ASSERT_FALSE(*out.result);
    EXPECT_EQ(out.result->error().debug(), "InvalidProtocol(\"Read timeout\")");
    EXPECT_EQ(out.elapsed, 16s);
}

}  // namespace
