/*
 * Tests the HTTP beacon path from request target to reply. evaluate_beacon_request takes a request
 * and the peer endpoint and returns the path, the token, an optional redirect type, the reply kind
 * and, for a valid token, a DetectionEvent whose raw_params carry the path, the User-Agent and
 * fp_-prefixed query values. split_beacon_target, parse_beacon_path, parse_beacon_query and
 * percent_decode_value are the steps beneath it, and they are tested on their own here.
 * make_beacon_reply turns a reply kind into a Beast response. handle_beacon_request combines these
 * and also logs, sends the event to a telemetry sink and counts it, which the fixture at the end
 * observes.
 */
#include "http/beacon.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "codec/hex.hpp"
#include "log/log.hpp"
#include "codec/text.hpp"

namespace lurk::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The one client endpoint shared by most requests here; the handler tests expect its address as
// the logged client_ip.
const tcp::endpoint kPeer{make_address("203.0.113.7"), 51234};

// Builds a request with no headers; 11 is Beast's encoding of HTTP/1.1. GET is only a default,
// since the method does not change the outcome.
BeaconRequest make_request(std::string_view target, bhttp::verb method = bhttp::verb::get) {
    BeaconRequest req;
    req.method(method);
    req.target(target);
    req.version(11);
    return req;
}

// raw_params is an unordered_map, so copying it into a std::map gives a fixed order for equality
// checks and readable failure diffs.
std::map<std::string, std::string> sorted(const std::unordered_map<std::string, std::string>& m) {
    return {m.begin(), m.end()};
}

// Keeps the fields in stored order, so the reply tests check the header order and catch extra
// headers, not just that each expected one exists.
std::vector<std::pair<std::string, std::string>> header_list(const BeaconResponse& res) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : res) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

// One-shot SHA-256 through OpenSSL EVP; len receives the digest size (32), and the hex form lets a
// whole page template be pinned by one string.
std::string sha256_hex(std::string_view s) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    return codec::hex_encode(Bytes(md, len));
}

// ---------------------------------------------------------------------------------------------
// Paths: which token, which reply, whether a detection happens.

struct PathCase {
    std::string target;
    bool detected;
    std::string token;  // only when detected
    BeaconReply reply;
    // Compared only for detected cases; empty when the segment after the token is not exactly
    // fast_redirect or slow_redirect.
    std::optional<std::string> redirect_type;
};

// gtest uses this to name the parameter in failure output; debug_quoted keeps odd bytes readable.
void PrintTo(const PathCase& c, std::ostream* os) { *os << debug_quoted(c.target); }

class BeaconPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(BeaconPathTest, TokenRedirectAndReply) {
    const auto& c = GetParam();
    auto out = evaluate_beacon_request(make_request(c.target), kPeer);
    // ASSERT stops the case when detection disagrees, so the token and redirect checks below run
    // only when both sides agree an event exists.
    ASSERT_EQ(out.event.has_value(), c.detected) << c.target;
    EXPECT_EQ(out.reply, c.reply) << c.target;
    if (c.detected) {
        EXPECT_EQ(out.event->qname, c.token);
        EXPECT_EQ(out.token, c.token);
        // redirect_type is copied into std::optional<std::string> so it compares directly with the
        // case's expected value.
        EXPECT_EQ(out.redirect_type ? std::optional<std::string>(*out.redirect_type) : std::nullopt,
                  c.redirect_type)
            << c.target;
    }
}

// 300 bytes shows that a long token is still accepted and kept whole.
const std::string kLongToken(300, 'a');

// Leading empty segments are skipped before the token, but later ones are not ("/abcd1234//fp"
// gets no redirect). A token needs at least 8 bytes of letters, digits or '-'; '_', '.' and '%'
// reject it. The next segment must match fast_redirect or slow_redirect exactly, case included.
// fast_redirect always redirects. slow_redirect serves the fingerprint page unless the segment
// after it is exactly "fp". The query is stripped, and an absolute-form target contributes only
// its path.
INSTANTIATE_TEST_SUITE_P(
    Paths, BeaconPathTest,
    ::testing::Values(
        PathCase{"/", false, "", BeaconReply::Pixel, {}},
        PathCase{"////", false, "", BeaconReply::Pixel, {}},
        PathCase{"//abcd1234/fast_redirect", true, "abcd1234", BeaconReply::Redirect, "fast_redirect"},
        PathCase{"/abc1234", false, "", BeaconReply::Pixel, {}},                  // 7 bytes
        PathCase{"/abc1234/fast_redirect", false, "", BeaconReply::Pixel, {}},    // no redirect without a token
        PathCase{"/abcd_1234", false, "", BeaconReply::Pixel, {}},
        PathCase{"/abcd.1234", false, "", BeaconReply::Pixel, {}},
        PathCase{"/abcd%411234", false, "", BeaconReply::Pixel, {}},              // path is never decoded
        PathCase{"/favicon.ico", false, "", BeaconReply::Pixel, {}},
        PathCase{"/abcd1234", true, "abcd1234", BeaconReply::Pixel, {}},
        PathCase{"/--------", true, "--------", BeaconReply::Pixel, {}},
        PathCase{"/" + kLongToken + "/fast_redirect", true, kLongToken, BeaconReply::Redirect, "fast_redirect"},
        PathCase{"/Abc-1234-XYZ/Fast_Redirect", true, "Abc-1234-XYZ", BeaconReply::Pixel, {}},
        PathCase{"/abcd1234/", true, "abcd1234", BeaconReply::Pixel, {}},
        PathCase{"/abcd1234/fast_redirectx", true, "abcd1234", BeaconReply::Pixel, {}},
        PathCase{"/abcd1234/slow_redirect", true, "abcd1234", BeaconReply::FingerprintPage, "slow_redirect"},
        PathCase{"/abcd1234/slow_redirect/fp", true, "abcd1234", BeaconReply::Redirect, "slow_redirect"},
        PathCase{"/abcd1234/slow_redirect/fp?sr=1x1", true, "abcd1234", BeaconReply::Redirect, "slow_redirect"},
        PathCase{"/abcd1234/slow_redirect/", true, "abcd1234", BeaconReply::FingerprintPage, "slow_redirect"},
        PathCase{"/abcd1234/slow_redirect/FP", true, "abcd1234", BeaconReply::FingerprintPage, "slow_redirect"},
        PathCase{"/abcd1234/slow_redirect/fpx", true, "abcd1234", BeaconReply::FingerprintPage, "slow_redirect"},
        PathCase{"/abcd1234/slow_redirect/fp/more", true, "abcd1234", BeaconReply::Redirect, "slow_redirect"},
        PathCase{"/abcd1234/slow_redirect//fp", true, "abcd1234", BeaconReply::FingerprintPage, "slow_redirect"},
        PathCase{"/abcd1234//fp", true, "abcd1234", BeaconReply::Pixel, {}},
        PathCase{"/abcd1234/fast_redirect/anything/more", true, "abcd1234", BeaconReply::Redirect, "fast_redirect"},
        PathCase{"/abcd1234/fast_redirect/fp", true, "abcd1234", BeaconReply::Redirect, "fast_redirect"},
        PathCase{"http://example.com/abcd1234/slow_redirect", true, "abcd1234", BeaconReply::FingerprintPage,
                 "slow_redirect"},
        PathCase{"http://example.com", false, "", BeaconReply::Pixel, {}},
        PathCase{"*", false, "", BeaconReply::Pixel, {}},
        PathCase{"/abcd1234?", true, "abcd1234", BeaconReply::Pixel, {}}));

TEST(BeaconPath, NonAsciiTokenIsInvalid) {
    // The connection refuses such targets before this point; the rule still holds on its own.
    for (std::string_view path : {"/abcd\xc3\xa9" "1234", "/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "/abcd1234\x80"}) {
        // Any byte at 0x80 or above invalidates the token, including one that follows eight valid
        // characters.
        EXPECT_FALSE(parse_beacon_path(path).token_valid) << debug_quoted(path);
    }
}

// An authority-form target yields an empty path, so there is no token and the reply stays the
// pixel.
TEST(BeaconPath, ConnectTargetHasEmptyPath) {
    auto out = evaluate_beacon_request(make_request("abcd1234.example:443", bhttp::verb::connect), kPeer);
    EXPECT_EQ(out.path, "");
    EXPECT_FALSE(out.event);
    EXPECT_EQ(out.reply, BeaconReply::Pixel);
}

// The verb is not consulted: each of these gets the event and fingerprint page a GET would.
TEST(BeaconPath, AnyMethodIsHandledLikeGet) {
    for (auto verb : {bhttp::verb::head, bhttp::verb::post, bhttp::verb::options, bhttp::verb::put,
                      bhttp::verb::delete_}) {
        auto out = evaluate_beacon_request(make_request("/abcd1234/slow_redirect", verb), kPeer);
        ASSERT_TRUE(out.event);
        EXPECT_EQ(out.reply, BeaconReply::FingerprintPage);
    }
}

// ---------------------------------------------------------------------------------------------
// Request targets as the driver hands them over.

struct TargetCase {
    std::string target;
    // Passed through to split_beacon_target; the cases show authority-form targets give an empty
    // path whether or not it is set.
    bool connect;
    std::string path;
    // nullopt means there was no '?'; an empty string means a '?' with nothing after it.
    std::optional<std::string> query;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << debug_quoted(c.target); }

class BeaconTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(BeaconTargetTest, SplitsPathAndQuery) {
    const auto& c = GetParam();
    auto t = split_beacon_target(c.target, c.connect);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query ? std::optional<std::string>(*t.query) : std::nullopt, c.query) << c.target;
}

// The query starts after the first '?', and later '?' stay in its value. '#' ends both path and
// query, so a '?' after it opens no query. Absolute-form targets drop the scheme (in any case),
// userinfo, host and port, and an absent path becomes "/".
INSTANTIATE_TEST_SUITE_P(Targets, BeaconTargetTest,
                         ::testing::Values(TargetCase{"/", false, "/", {}},
                                           TargetCase{"/a/b", false, "/a/b", {}},
                                           TargetCase{"/a?b=1", false, "/a", "b=1"},
                                           TargetCase{"/a?", false, "/a", ""},
                                           TargetCase{"/a?b=1?c", false, "/a", "b=1?c"},
                                           TargetCase{"/a?x=1#frag", false, "/a", "x=1"},
                                           TargetCase{"/a#frag?x=1", false, "/a", {}},
                                           TargetCase{"http://example.com", false, "/", {}},
                                           TargetCase{"http://example.com:8080/p/q?r=s", false, "/p/q", "r=s"},
                                           TargetCase{"http://example.com?r=s", false, "/", "r=s"},
                                           TargetCase{"HTTPS://user@example.com/x", false, "/x", {}},
                                           TargetCase{"*", false, "*", {}},
                                           TargetCase{"example.com:443", true, "", {}},
                                           TargetCase{"example.com:443", false, "", {}}));

// Acceptable means non-empty and visible ASCII only: quotes, braces, pipe and angle brackets pass,
// while space, tab, DEL, UTF-8 bytes and an embedded NUL fail.
TEST(BeaconTarget, OnlyVisibleAsciiIsAcceptable) {
    EXPECT_TRUE(beacon_target_acceptable("/abcd1234/slow_redirect/fp?tz=Europe%2FBerlin&x={}|\"'<>"));
    // The NUL case is built with an explicit length because a plain literal would end at the NUL.
    for (std::string_view t : std::vector<std::string_view>{"", "/a b", "/a\tb", "/\x7f", "/caf\xc3\xa9", std::string_view("/a\0b", 4)}) {
        EXPECT_FALSE(beacon_target_acceptable(t)) << debug_quoted(t);
    }
}

// ---------------------------------------------------------------------------------------------
// Percent decoding of query values.

struct DecodeCase {
    std::string in;
    std::string out;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << debug_quoted(c.in); }

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, Decodes) {
    EXPECT_EQ(percent_decode_value(GetParam().in), GetParam().out) << GetParam().in;
}

// '+' is never turned into a space, and hex digits may be either case. An incomplete or non-hex
// escape is copied as written and scanning resumes at the next byte, so "%%41" gives "%A". A NUL
// byte may be produced. The UTF-8 fallback covers the whole value, so in "ok%41%FF" even the valid
// %41 stays encoded.
INSTANTIATE_TEST_SUITE_P(
    Values, PercentDecodeTest,
    ::testing::Values(DecodeCase{"", ""}, DecodeCase{"plain", "plain"}, DecodeCase{"a+b", "a+b"},
                      DecodeCase{"a+b%20c", "a+b c"}, DecodeCase{"%41%62", "Ab"}, DecodeCase{"%4a%4A%4b", "JJK"},
                      DecodeCase{"Europe%2FBerlin", "Europe/Berlin"}, DecodeCase{"%zz", "%zz"},
                      DecodeCase{"%4", "%4"}, DecodeCase{"%", "%"}, DecodeCase{"abc%", "abc%"},
                      DecodeCase{"abc%4", "abc%4"}, DecodeCase{"%%41", "%A"}, DecodeCase{"%4%41", "%4A"},
                      DecodeCase{"%4g", "%4g"}, DecodeCase{"%g4", "%g4"}, DecodeCase{"%41%", "A%"},
                      DecodeCase{"%41%4", "A%4"}, DecodeCase{"%E2%82%AC", "\xe2\x82\xac"},
                      DecodeCase{"%e2%82%ac", "\xe2\x82\xac"}, DecodeCase{"%C3%a9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
                      DecodeCase{"%00", std::string("\0", 1)},
                      // Results that are not UTF-8 fall back to the text as written.
                      DecodeCase{"%FF", "%FF"}, DecodeCase{"ok%41%FF", "ok%41%FF"}, DecodeCase{"%C3", "%C3"},
                      DecodeCase{"%C3%28", "%C3%28"}, DecodeCase{"%ED%A0%80", "%ED%A0%80"},
                      DecodeCase{"%C0%AF", "%C0%AF"}));

// ---------------------------------------------------------------------------------------------
// The query map and the event's raw_params.

struct QueryCase {
    std::string target;
    std::map<std::string, std::string> fp;  // the raw_params entries besides path and user_agent
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << debug_quoted(c.target); }

class BeaconQueryTest : public ::testing::TestWithParam<QueryCase> {};

// The path entry is compared with out.path, showing it holds the path without the query, and then
// removed; no user_agent appears because these requests send none.
TEST_P(BeaconQueryTest, ReportsParameters) {
    const auto& c = GetParam();
    auto out = evaluate_beacon_request(make_request(c.target), kPeer);
    ASSERT_TRUE(out.event);
    auto params = sorted(out.event->raw_params);
    ASSERT_TRUE(params.contains("path"));
    EXPECT_EQ(params["path"], out.path);
    params.erase("path");
    EXPECT_EQ(params, c.fp) << c.target;
}

// Pairs split at the first '='. Pairs without '=' and empty pieces between '&' are dropped, and an
// empty key becomes "fp_". Keys are prefixed and left undecoded while values are decoded, and a
// repeated key keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Queries, BeaconQueryTest,
    ::testing::Values(
        QueryCase{"/abcd1234", {}}, QueryCase{"/abcd1234?", {}}, QueryCase{"/abcd1234?&&&", {}},
        QueryCase{"/abcd1234?novalue", {}},
        QueryCase{"/abcd1234?a=1&a=2&b&=x&c=d=e", {{"fp_a", "2"}, {"fp_", "x"}, {"fp_c", "d=e"}}},
        QueryCase{"/abcd1234?=", {{"fp_", ""}}}, QueryCase{"/abcd1234?a=", {{"fp_a", ""}}},
        QueryCase{"/abcd1234?k%41=%41", {{"fp_k%41", "A"}}},
        QueryCase{"/abcd1234?a+b=a+b&c=%zz&d=%4&e=%E2%82%AC&f=%FF",
                  {{"fp_a+b", "a+b"}, {"fp_c", "%zz"}, {"fp_d", "%4"}, {"fp_e", "\xe2\x82\xac"}, {"fp_f", "%FF"}}},
        // Query keys never overwrite the request's own entries.
        QueryCase{"/abcd1234?path=/etc/passwd&user_agent=x", {{"fp_path", "/etc/passwd"}, {"fp_user_agent", "x"}}},
        QueryCase{"/abcd1234/slow_redirect/fp?sr=1920x1080&tz=Europe%2FBerlin&lang=de-DE&plat=Linux%20x86_64",
                  {{"fp_sr", "1920x1080"}, {"fp_tz", "Europe/Berlin"}, {"fp_lang", "de-DE"},
                   {"fp_plat", "Linux x86_64"}}}));

// Order is that of first appearance: b keeps its first slot but takes the later value 3, and "c"
// without '=' is dropped.
TEST(BeaconQuery, PairsKeepOrderAndLaterKeysReplace) {
    auto pairs = parse_beacon_query("b=1&a=2&b=3&c");
    std::vector<std::pair<std::string, std::string>> want{{"b", "3"}, {"a", "2"}};
    EXPECT_EQ(pairs, want);
}

// The token is checked before the query is read; "short" has only 5 bytes, so no event is made
// even though sr is present.
TEST(BeaconQuery, InvalidTokenDoesNotReadTheQuery) {
    auto out = evaluate_beacon_request(make_request("/short?sr=1"), kPeer);
    EXPECT_FALSE(out.event);
}

// ---------------------------------------------------------------------------------------------
// User-Agent.

struct UaCase {
    std::string name;
    std::vector<std::string> values;  // User-Agent headers in order; none when empty
    // nullopt when no header is sent or the first value fails the check; an empty header is kept
    // as "".
    std::optional<std::string> kept;
};

void PrintTo(const UaCase& c, std::ostream* os) { *os << c.name; }

class BeaconUserAgentTest : public ::testing::TestWithParam<UaCase> {};

// Whatever is kept must appear both as application and as raw_params["user_agent"]; when the value
// is dropped, neither holds it.
TEST_P(BeaconUserAgentTest, KeepsOnlyPrintableAscii) {
    const auto& c = GetParam();
    auto req = make_request("/abcd1234");
    // insert appends, so repeated calls produce repeated User-Agent headers in this order.
    for (const auto& v : c.values) req.insert(bhttp::field::user_agent, v);
    auto out = evaluate_beacon_request(req, kPeer);
    ASSERT_TRUE(out.event);
    EXPECT_EQ(out.event->application, c.kept);
    auto it = out.event->raw_params.find("user_agent");
    if (c.kept) {
        ASSERT_NE(it, out.event->raw_params.end());
        EXPECT_EQ(it->second, *c.kept);
    } else {
        EXPECT_EQ(it, out.event->raw_params.end());
    }
}

// Kept values may contain a tab and any byte from space to '~'; DEL, other controls and non-ASCII
// bytes drop the value. Only the first header counts, so an invalid first value is not replaced by
// a valid second one.
INSTANTIATE_TEST_SUITE_P(
    UserAgents, BeaconUserAgentTest,
    ::testing::Values(UaCase{"Missing", {}, std::nullopt}, UaCase{"Plain", {"curl/8.0.1"}, "curl/8.0.1"},
                      UaCase{"Empty", {""}, ""}, UaCase{"Tab", {"a\tb"}, "a\tb"},
                      UaCase{"AllVisible", {"a !~"}, "a !~"}, UaCase{"Del", {"bad\x7f"}, std::nullopt},
                      UaCase{"Utf8", {"Mozilla \xc3\xa9"}, std::nullopt},
                      UaCase{"ControlChar", {std::string("a\x01", 2)}, std::nullopt},
                      UaCase{"FirstOfTwo", {"first/1", "second/2"}, "first/1"},
                      UaCase{"FirstOfTwoInvalid", {"bad\x80", "good/2"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The event as a whole.

TEST(BeaconEvent, CarriesTheDetection) {
    // The token keeps its mixed case and hyphens as written.
    auto req = make_request("/Abc-1234-XYZ/slow_redirect/fp?sr=1x1");
    req.insert(bhttp::field::user_agent, "Mozilla/5.0");
    // Host and X-Forwarded-For do not feed the event: client_ip and client_port below come from
    // the endpoint argument.
    req.insert(bhttp::field::host, "ignored.example");
    req.insert("X-Forwarded-For", "198.51.100.1");
    auto out = evaluate_beacon_request(req, tcp::endpoint{make_address("2001:db8::1"), 80});
    ASSERT_TRUE(out.event);
    const auto& ev = *out.event;
    EXPECT_EQ(ev.protocol, "http");
    EXPECT_EQ(ev.detection_type, "HTTP_BEACON");
    EXPECT_EQ(ev.evidence_depth, "discovery");
    EXPECT_EQ(ev.transport, "tcp");
    EXPECT_EQ(ev.client_ip, "2001:db8::1");
    EXPECT_EQ(ev.client_port, 80);
    EXPECT_EQ(ev.application, "Mozilla/5.0");
    EXPECT_EQ(ev.qname, "Abc-1234-XYZ");
    // Fields that belong to other detection kinds stay empty, and so does node_id.
    EXPECT_FALSE(ev.username);
    EXPECT_FALSE(ev.database);
    EXPECT_FALSE(ev.qtype);
    EXPECT_FALSE(ev.qtype_name);
    EXPECT_FALSE(ev.node_id);
    // raw_params holds only the path without its query, the User-Agent and the fp_ entries.
    std::map<std::string, std::string> want{
        {"path", "/Abc-1234-XYZ/slow_redirect/fp"}, {"user_agent", "Mozilla/5.0"}, {"fp_sr", "1x1"}};
    EXPECT_EQ(sorted(ev.raw_params), want);
    // The timestamp is written with an explicit UTC offset.
    EXPECT_THAT(ev.timestamp, ::testing::EndsWith("+00:00"));
}

// ---------------------------------------------------------------------------------------------
// Replies.

TEST(BeaconReplies, PixelIsTheTransparentGif) {
    auto res = make_beacon_reply(BeaconReply::Pixel);
    EXPECT_EQ(res.result(), bhttp::status::ok);
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "image/gif"},
        {"Cache-Control", "no-store, no-cache, must-revalidate"},
        {"Pragma", "no-cache"},
        {"Expires", "0"}};
    EXPECT_EQ(header_list(res), headers);
    const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61,                          // GIF89a
                                 0x01, 0x00, 0x01, 0x00,                                      // 1x1
                                 0x80, 0x00, 0x00,                                            // 2-entry table
                                 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,                          // black, white
                                 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,              // transparency
                                 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,  // descriptor
                                 0x02, 0x01, 0x44, 0x00,                                      // image data
                                 0x3b};
    EXPECT_EQ(res.body(), std::string(reinterpret_cast<const char*>(gif), sizeof gif));
    // The byte count double-checks the length of the table above.
    EXPECT_EQ(res.body().size(), 42u);
}

TEST(BeaconReplies, RedirectGoesToTheDestination) {
    auto res = make_beacon_reply(BeaconReply::Redirect);
    EXPECT_EQ(res.result(), bhttp::status::found);
    const std::vector<std::pair<std::string, std::string>> headers{{"Location", std::string(kBeaconDestination)},
                                                                   {"Cache-Control", "no-store"}};
    EXPECT_EQ(header_list(res), headers);
    EXPECT_TRUE(res.body().empty());
    // Location is kBeaconDestination verbatim; these checks matter because the same string is
    // substituted three times into the fingerprint page body.
    EXPECT_TRUE(kBeaconDestination.starts_with("https://"));
    EXPECT_EQ(kBeaconDestination.find_first_of("'\"\\<> "), std::string_view::npos);
}

TEST(BeaconReplies, FingerprintPageFillsEveryPlaceholder) {
    auto res = make_beacon_reply(BeaconReply::FingerprintPage);
    EXPECT_EQ(res.result(), bhttp::status::ok);
    const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/html"},
                                                                   {"Cache-Control", "no-store"}};
    EXPECT_EQ(header_list(res), headers);

    const std::string& body = res.body();
    const std::string dest(kBeaconDestination);
    // 746 bytes of fixed page text plus three copies of the destination.
    EXPECT_EQ(body.size(), 746 + 3 * dest.size());
    EXPECT_EQ(body.find("%DEST%"), std::string::npos);

    // Put the placeholders back: the result must be the page template, byte for byte.
    std::string tmpl;
    std::vector<std::size_t> dest_lines;
    std::size_t line = 1;
    // Scans byte by byte: where the destination matches at i, it emits the placeholder and skips
    // past it; otherwise it copies one byte, counting newlines to record the line of each
    // substitution. This relies on the destination not appearing elsewhere in the page.
    for (std::size_t i = 0; i < body.size();) {
        if (body.compare(i, dest.size(), dest) == 0) {
            tmpl += "%DEST%";
            dest_lines.push_back(line);
            i += dest.size();
        } else {
            if (body[i] == '\n') ++line;
            tmpl += body[i++];
        }
    }
    // Line numbers are 1-based, from the counter's start at 1.
    EXPECT_EQ(dest_lines, (std::vector<std::size_t>{20, 22, 25}));
    // "%DEST%" is 6 bytes, so 746 + 3 * 6 = 764.
    EXPECT_EQ(tmpl.size(), 764u);
    // 26 newlines with no trailing newline means 27 lines.
    EXPECT_EQ(std::count(tmpl.begin(), tmpl.end(), '\n'), 26);
    EXPECT_NE(tmpl.back(), '\n');
    // The hash pins every byte of the template, so any edit to the page must update it.
    EXPECT_EQ(sha256_hex(tmpl), "ac9a2554c7d32f06446b5494d942bb7faef75f86e1f44f605b42bb1a9cb21ba4");
    // The fingerprint request path is built from the current pathname plus "/fp?", which matches
    // the slow_redirect/fp cases above.
    EXPECT_THAT(tmpl, ::testing::HasSubstr("  img.src = window.location.pathname + '/fp?' +\n"
                                           "    'sr=' + encodeURIComponent(d.sr) +\n"));
}

// ---------------------------------------------------------------------------------------------
// The handler: what it logs, sends and counts.

class BeaconHandlerTest : public ::testing::Test {
protected:
    // The filter enables DEBUG for the server's target so the invalid-path line is emitted; the
    // writer collects each written line into lines_.
    void SetUp() override {
        lurk::log::install({"lurkmere_sink::http::server=debug", true, false}, [](std::string_view) {});
        lurk::log::set_writer([this](std::string_view line) { lines_.emplace_back(line); });
    }
    // Removes the writer before the fixture and its lines_ go away, and resets the filter for
    // later tests.
    void TearDown() override {
        lurk::log::set_writer({});
        lurk::log::install({"", false, false}, [](std::string_view) {});
    }

    // Runs a coroutine on the receiver's executor that takes events until a receive returns
    // anything other than Event, which the 1 ms timeout ensures once the channel is empty. io_.run
    // returns when it ends, and restart lets a later drain run again.
    std::vector<DetectionEvent> drain() {
        std::vector<DetectionEvent> got;
        boost::asio::co_spawn(
            channel_.receiver.executor(),
            [&]() -> boost::asio::awaitable<void> {
                DetectionEvent ev;
                while (co_await channel_.receiver.receive(ev, std::chrono::milliseconds(1)) ==
                       DetectionReceiver::Status::Event)
                    got.push_back(std::move(ev));
            },
            boost::asio::detached);
        io_.run();
        io_.restart();
        return got;
    }

    // The logged lines as (level, fields) pairs.
    std::vector<std::pair<std::string, boost::json::object>> logged() const {
        std::vector<std::pair<std::string, boost::json::object>> out;
        for (const auto& l : lines_) {
            // Each line must be one JSON object whose target is the server's; the fields object
            // keeps its insertion order, which the key-order check below relies on.
            auto v = boost::json::parse(l).as_object();
            EXPECT_EQ(v.at("target").as_string(), "lurkmere_sink::http::server");
            out.emplace_back(std::string(v.at("level").as_string()), v.at("fields").as_object());
        }
        return out;
    }

    boost::asio::io_context io_;
    // The channel runs on io_, so sent events are only observed when drain runs it.
    TelemetryChannel channel_ = make_telemetry_channel(io_.get_executor(), 8, std::make_shared<TelemetryStats>());
    DetectionCounters counters_;
    std::vector<std::string> lines_;
};

TEST_F(BeaconHandlerTest, InvalidTokenIsLoggedAtDebugAndNotReported) {
    // A rejected token still gets a 200 pixel; nothing is counted or sent, and the DEBUG line's
    // path excludes the query.
    auto res = handle_beacon_request(make_request("/abc1234/fast_redirect?sr=1"), kPeer, channel_.sink, counters_);
    EXPECT_EQ(res.result(), bhttp::status::ok);
    EXPECT_EQ(res.body(), pixel_image());
    EXPECT_EQ(counters_.http.load(), 0u);
    EXPECT_TRUE(drain().empty());
    auto logs = logged();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].first, "DEBUG");
    EXPECT_EQ(logs[0].second.at("message").as_string(), "Invalid beacon path, no subdomain found");
    EXPECT_EQ(logs[0].second.at("path").as_string(), "/abc1234/fast_redirect");
}

TEST_F(BeaconHandlerTest, ValidTokenIsLoggedSentAndCounted) {
    auto page = make_request("/abcd1234/slow_redirect");
    // The quotes here test how the log escapes the Some("...") form.
    page.insert(bhttp::field::user_agent, "Mozilla/5.0 \"x\"");
    auto fp = make_request("/abcd1234/slow_redirect/fp?sr=1x2");
    // DEL makes this User-Agent rejected, so the event has no application and the log shows None.
    fp.insert(bhttp::field::user_agent, "bad\x7f");

    EXPECT_EQ(handle_beacon_request(page, kPeer, channel_.sink, counters_).body(), fingerprint_page_body());
    EXPECT_EQ(handle_beacon_request(fp, kPeer, channel_.sink, counters_).result(), bhttp::status::found);
    // Each detected request is counted once, and so is each request that ends in a redirect.
    EXPECT_EQ(counters_.http.load(), 2u);

    auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].raw_params.at("path"), "/abcd1234/slow_redirect");
    EXPECT_EQ(events[1].raw_params.at("fp_sr"), "1x2");
    EXPECT_FALSE(events[1].application);

    auto logs = logged();
    ASSERT_EQ(logs.size(), 2u);
    for (const auto& [level, f] : logs) {
        EXPECT_EQ(level, "INFO");
        EXPECT_EQ(f.at("message").as_string(), "HTTP beacon triggered");
        EXPECT_EQ(f.at("subdomain").as_string(), "abcd1234");
        EXPECT_EQ(f.at("redirect_type").as_string(), "Some(\"slow_redirect\")");
        EXPECT_EQ(f.at("client_ip").as_string(), "203.0.113.7");
        std::vector<std::string> keys;
        for (const auto& kv : f) keys.emplace_back(kv.key());
        // The log fields come in this fixed order, whether optional values are present or not.
        EXPECT_EQ(keys, (std::vector<std::string>{"message", "subdomain", "redirect_type", "client_ip",
                                                  "user_agent", "path"}));
    }
    // Optional values are logged as Some("...") with inner quotes backslash-escaped, or as None.
    EXPECT_EQ(logs[0].second.at("user_agent").as_string(), "Some(\"Mozilla/5.0 \\\"x\\\"\")");
    EXPECT_EQ(logs[1].second.at("user_agent").as_string(), "None");
    EXPECT_EQ(logs[1].second.at("path").as_string(), "/abcd1234/slow_redirect/fp");
}

TEST_F(BeaconHandlerTest, NoRedirectTypeIsLoggedAsNone) {
    // Fast_Redirect is not matched case-insensitively, so this detection has no redirect type and
    // logs None.
    handle_beacon_request(make_request("/Abc-1234-XYZ/Fast_Redirect"), kPeer, channel_.sink, counters_);
    auto logs = logged();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].second.at("redirect_type").as_string(), "None");
    EXPECT_EQ(counters_.http.load(), 1u);
}

}  // namespace
}  // namespace lurk::http
