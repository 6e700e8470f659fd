/*
 * Tests the Elasticsearch plugin at three levels: the fixed 401 reply bytes, the request-head
 * parser that turns a raw buffer into a string map, and full sessions run over a socket pair
 * through the shared harness. Parser cases build requests with get(), which appends header lines
 * and the blank line that ends the head. Each parser case either compares the parsed map with the
 * expected Map, or compares the failure's debug text when no map is expected. Session cases reuse
 * kCurl and k401, so one table checks a parsed request together with the reply it draws. A last
 * test fixes the ten-second read timeout.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/elasticsearch.hpp"
#include "codec/base64.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;
using namespace std::chrono_literals;

// The exact reply a completed session writes. Content-Length 189 counts only the JSON body, and
// the size check below fixes the whole message at 337 bytes, so an edit to either the headers or
// the body fails the test.
const Buf k401 =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"elasticsearch\"\r\n"
    "Content-Type: application/json\r\nContent-Length: 189\r\nConnection: close\r\n\r\n"
    "{\"error\":{\"root_cause\":[{\"type\":\"security_exception\",\"reason\":\"missing authentication "
    "credentials\"}],\"type\":\"security_exception\",\"reason\":\"missing authentication credentials\"},"
    "\"status\":401}";

// Compares the plugin's reply with k401 byte for byte, so changing only one of them makes this
// test fail.
TEST(ElasticsearchReply, IsTheSecurityPlugins401) {
    EXPECT_EQ(Buf(lurk::tcp::elasticsearch_401_reply()), k401);
    EXPECT_EQ(k401.size(), 337u);
}

// Base64 of the raw bytes of s, so that cases can state their credentials in plain text.
Buf b64(std::string_view s) { return lurk::codec::base64_encode(lurk::as_bytes(s)); }
// Each line in extra_headers must end in CRLF. The CRLF added here is the blank line that
// completes the head, so get("") is the smallest complete request and carries no credentials.
Buf get(std::string_view extra_headers) {
    return "GET /_cat/indices HTTP/1.1\r\nHost: es:9200\r\n" + Buf(extra_headers) + "\r\n";
}
// The password holds a colon. The expected params split user from password at the first colon
// only, giving user tw_es and password s3cr:et.
const Buf kCurl = get("User-Agent: curl/8.0\r\nAuthorization: Basic " + b64("tw_es:s3cr:et") + "\r\n");

// One parser case. When expected is empty the parse must fail and error must equal the failure's
// debug text; otherwise error is unused.
struct RequestCase {
    const char* name;
    Buf data;
    std::optional<Map> expected;
    std::string error = "";
};
// Makes gtest print a failing case by its name instead of dumping its raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class EsParse : public ::testing::TestWithParam<RequestCase> {};

TEST_P(EsParse, Reads) {
    const auto& c = GetParam();
    // On success the result is a range of key/value pairs, which is copied into a Map below so it
    // can be compared with the expected one.
    auto r = lurk::tcp::parse_elasticsearch_request(bytes(c.data));
    if (!c.expected) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), c.error);
        return;
    }
    // On an unexpected failure, the error's debug text is streamed into the message to show why
    // the parse failed.
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(Map(r->begin(), r->end()), *c.expected);
}

// What a head without usable Basic credentials yields: method and path, plus no_auth set to true.
// Every rejected Authorization value in the table ends up here as well.
const Map kNoAuth{{"method", "GET"}, {"path", "/_cat/indices"}, {"no_auth", "true"}};
// Returns a copy of m with the entries of more laid over it, so a key present in both takes the
// value from more.
Map with(Map m, const Map& more) {
    for (const auto& [k, v] : more) m[k] = v;
    return m;
}
// The expected params when credentials were found. No no_auth key appears alongside them.
Map creds(std::string user, std::string password) {
    return {{"method", "GET"}, {"path", "/_cat/indices"}, {"user", user}, {"password", password}};
}

// Credentials are dropped without failing the parse in several cases: two spaces after Basic,
// unpadded base64, non-zero pad bits, a decoded value with no colon, or a decoded value that is
// not UTF-8. A later good Authorization line replaces earlier credentials, while a later bad one
// leaves them in place. A line placed after the blank line is still read. The UTF-8 check runs
// before the completeness check, yet a character cut at the very end of the buffer only counts as
// incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, EsParse,
    ::testing::Values(
        RequestCase{"curl_basic", kCurl, with(creds("tw_es", "s3cr:et"), {{"user_agent", "curl/8.0"}})},
        RequestCase{"no_authorization", get("User-Agent: curl/8.0\r\n"), with(kNoAuth, {{"user_agent", "curl/8.0"}})},
        RequestCase{"any_letter_case", get("AUTHORIZATION: bAsIc " + b64("tw_es:pw") + "\r\n"), creds("tw_es", "pw")},
        RequestCase{"value_trimmed", get("Authorization: \t Basic " + b64("u:p") + " \t\r\n"), creds("u", "p")},
        RequestCase{"two_spaces_after_scheme", get("Authorization: Basic  " + b64("u:p") + "\r\n"), kNoAuth},
        RequestCase{"unpadded_base64", get("Authorization: Basic dTpwcQ\r\n"), kNoAuth},
        RequestCase{"padded_base64", get("Authorization: Basic dTo=\r\n"), creds("u", "")},
        RequestCase{"nonzero_pad_bits", get("Authorization: Basic dTp=\r\n"), kNoAuth},
        RequestCase{"no_colon", get("Authorization: Basic " + b64("justuser") + "\r\n"), kNoAuth},
        RequestCase{"decoded_not_utf8", get("Authorization: Basic " + b64("u\xff:p") + "\r\n"), kNoAuth},
        RequestCase{"bearer_ignored", get("Authorization: Bearer abc.def\r\n"), kNoAuth},
        RequestCase{"colon_alone", get("Authorization: Basic " + b64(":") + "\r\n"), creds("", "")},
        RequestCase{"later_line_replaces",
                    get("Authorization: Basic " + b64("a:1") + "\r\nAuthorization: Basic " + b64("b:2") + "\r\n"),
                    creds("b", "2")},
        RequestCase{"later_bad_line_keeps_earlier",
                    get("Authorization: Basic " + b64("a:1") + "\r\nAuthorization: Basic !!\r\n"), creds("a", "1")},
        RequestCase{"authorization_in_body", get("") + "Authorization: Basic " + b64("tw_b:x") + "\r\n",
                    creds("tw_b", "x")},
        RequestCase{"empty_user_agent", get("User-Agent:\r\n"), with(kNoAuth, {{"user_agent", ""}})},
        RequestCase{"unicode_space_trimmed", get("User-Agent:\xC2\xA0x y\xE3\x80\x80\r\n"),
                    with(kNoAuth, {{"user_agent", "x y"}})},
        RequestCase{"header_name_without_colon_ignored", get("User-Agent curl\r\n"), kNoAuth},
        RequestCase{"request_line_one_word", "GET\r\n\r\n", Map{{"no_auth", "true"}}},
        RequestCase{"request_line_unicode_spaces", "PUT\xE2\x80\x83/idx\tHTTP/1.1\r\n\r\n",
                    Map{{"method", "PUT"}, {"path", "/idx"}, {"no_auth", "true"}}},
        RequestCase{"path_not_decoded", "GET /a%20b?q=1 HTTP/1.1\r\n\r\n",
                    Map{{"method", "GET"}, {"path", "/a%20b?q=1"}, {"no_auth", "true"}}},
        RequestCase{"head_incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt, "Incomplete"},
        RequestCase{"bare_line_feeds_never_complete", "GET / HTTP/1.1\nHost: x\n\n", std::nullopt, "Incomplete"},
        RequestCase{"invalid_utf8", get("User-Agent: \xff\r\n"), std::nullopt, "InvalidProtocol(\"Invalid UTF-8\")"},
        RequestCase{"utf8_checked_before_completeness", "GET /\xC3\x28", std::nullopt,
                    "InvalidProtocol(\"Invalid UTF-8\")"},
        RequestCase{"cut_character_waits", "GET /\xC3", std::nullopt, "Incomplete"}),
    [](const auto& info) { return std::string(info.param.name); });

// Evidence depth is attribution only when a user was found, and interaction otherwise. application
// stays empty in both cases, and a head with no blank line fails with Incomplete.
TEST(ElasticsearchOfflineParse, AttributionOnlyWithUser) {
    lurk::tcp::ElasticsearchPlugin plugin;
    auto with_user = plugin.parse(bytes(kCurl), "198.51.100.1", 80);
    ASSERT_TRUE(with_user);
    EXPECT_EQ(with_user->protocol, "elasticsearch");
    EXPECT_EQ(with_user->evidence_depth, "attribution");
    EXPECT_EQ(with_user->username, "tw_es");
    EXPECT_FALSE(with_user->application);
    auto anonymous = plugin.parse(bytes(get("")), "198.51.100.1", 80);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->evidence_depth, "interaction");
    EXPECT_FALSE(anonymous->username);
    EXPECT_EQ(plugin.parse(bytes(Buf("GET /")), "198.51.100.1", 80).error().debug(), "Incomplete");
}

// --- sessions over a socket pair -----------------------------------------------------------------

const Map kCurlParams{{"method", "GET"},
                      {"path", "/_cat/indices"},
                      {"user", "tw_es"},
                      {"password", "s3cr:et"},
                      {"user_agent", "curl/8.0"}};
// One shared, const plugin handle used by every session case.
const lurk::tcp::PluginHandle es = std::make_shared<const lurk::tcp::ElasticsearchPlugin>();

class EsSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(EsSession, Behaves) { check(GetParam()); }

// The split case sends 5 bytes, then all but the last 2, then the final CRLF, with 30 ms between
// sends, so the head completes only on the third read. The POST case gets its reply as soon as the
// blank line arrives, although Content-Length promises 100 bytes. Failing cases receive no bytes,
// a head over 65536 bytes ends the session, and a reset right after a full request still yields
// the event.
INSTANTIATE_TEST_SUITE_P(
    Cases, EsSession,
    ::testing::Values(
        SessionCase{"basic_request", es, {send(kCurl)}, k401, {}, "tw_es", {}, {}, kCurlParams},
        SessionCase{"anonymous_request", es, {send(get(""))}, k401, {}, {}, {}, {}, kNoAuth},
        SessionCase{"head_split_over_segments", es,
                    {send(kCurl.substr(0, 5)), wait(30ms), send(kCurl.substr(5, kCurl.size() - 7)), wait(30ms),
                     send(kCurl.substr(kCurl.size() - 2))},
                    k401, {}, "tw_es", {}, {}, kCurlParams},
        SessionCase{"body_never_waited_for", es,
                    {send("POST /i/_doc HTTP/1.1\r\nContent-Length: 100\r\nAuthorization: Basic " + b64("tw_p:q") +
                          "\r\n\r\n{")},
                    k401, {}, "tw_p", {}, {},
                    {{"method", "POST"}, {"path", "/i/_doc"}, {"user", "tw_p"}, {"password", "q"}}},
        SessionCase{"invalid_utf8_no_reply", es, {send(get("User-Agent: \xC0\xAF\r\n"))}, "", invalid("Invalid UTF-8")},
        SessionCase{"bare_line_feeds_time_out", es, {send("GET / HTTP/1.1\nHost: x\n\n")}, "", invalid("Read timeout")},
        SessionCase{"close_before_head", es, {send("GET / HTTP/1.1\r\n"), half_close()}, "",
                    invalid("Connection closed")},
        SessionCase{"silence", es, {}, "", invalid("Read timeout")},
        SessionCase{"oversized_head_ends_session", es, {send("GET / HTTP/1.1\r\n" + Buf(70 * 1024, 'h'))}, "",
                    invalid("Message exceeds the 65536-byte limit")},
        SessionCase{"reset_after_request_still_reports", es, {send(kCurl), close()}, "", {}, "tw_es", {}, {},
                    kCurlParams}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends one request line and nothing more. The session must end with a Read timeout error, and the
// harness must report exactly 10 s elapsed.
TEST(ElasticsearchSessionTimeout, DefaultIsTenSeconds) {
    lurk::tcp::ElasticsearchPlugin plugin;
    Outcome out = run(plugin, {send("GET / HTTP/1.1\r\n")});
    ASSERT_TRUE(out.result) << "session did not end";
    ASSERT_FALSE(*out.result);
    EXPECT_EQ(out.result->error().debug(), "InvalidProtocol(\"Read timeout\")");
    EXPECT_EQ(out.elapsed, 10s);
}

}  // namespace
