// Signing against the public SigV4 suite and against requests botocore signed.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "aws/crypto.hpp"
#include "aws/sigv4.hpp"
#include "aws/time.hpp"

namespace fs = std::filesystem;
using namespace lurk::aws;

namespace {

// The vector root comes from LURK_SOURCE_DIR, so the tests find their files whatever the working
// directory is.
fs::path vector_dir() { return fs::path(LURK_SOURCE_DIR) / "tests/unit/aws/vectors"; }

// Reads in binary mode so line endings and trailing newlines reach the byte-for-byte comparisons
// unchanged. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// request.txt: request line, Name:value lines (indented lines continue a value), blank line, body.
SignableRequest parse_request_text(const std::string& text) {
    // The request line is split at its first and last space. For "GET /a?b=1 HTTP/1.1" the method
    // is GET, the path is /a and the query is b=1.
    SignableRequest r;
    std::size_t pos = text.find('\n');
    std::string line = text.substr(0, pos);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // Steps past the request line. Text with no newline has neither headers nor body.
    pos = pos == std::string::npos ? text.size() : pos + 1;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string l = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // The first empty line ends the headers, and everything after it, newlines included, is
        // the body.
        if (l.empty()) {
            r.body = text.substr(pos);
            break;
        }
        // An indented line joins the previous value with a newline and keeps its indentation. With
        // no header yet, it is parsed as a header instead.
        if ((l[0] == ' ' || l[0] == '\t') && !r.headers.empty()) {
            r.headers.back().second += "\n" + l;
            continue;
        }
        std::size_t colon = l.find(':');
        // The value keeps everything after the first colon, with no trimming, so leading spaces
        // stay part of the value.
        r.headers.emplace_back(l.substr(0, colon), l.substr(colon + 1));
    }
    return r;
}

// Returns an empty string when there is no Authorization header, so the comparison fails instead
// of throwing.
std::string authorization_line(const std::string& signed_text) {
    SignableRequest r = parse_request_text(signed_text);
    for (const auto& [k, v] : r.headers)
        if (k == "Authorization") return v;
    return {};
}

// Only directories holding header-signature.txt count as cases. Sorting fixes the order, since
// directory iteration order is unspecified.
std::vector<std::string> cases() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(vector_dir()))
        if (e.is_directory() && fs::exists(e.path() / "header-signature.txt")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class SigV4Vector : public ::testing::TestWithParam<std::string> {};

TEST_P(SigV4Vector, MatchesEveryStage) {
    const fs::path dir = vector_dir() / GetParam();
    // context.json supplies credentials, region, service, timestamp and flags. The token and
    // omit_session_token keys are optional and default to empty and false.
    auto ctx = boost::json::parse(slurp(dir / "context.json")).as_object();
    const auto& creds = ctx.at("credentials").as_object();
    std::string akid(creds.at("access_key_id").as_string());
    std::string secret(creds.at("secret_access_key").as_string());
    std::string token = creds.contains("token") ? std::string(creds.at("token").as_string()) : "";
    std::string region(ctx.at("region").as_string()), service(ctx.at("service").as_string());
    auto when = parse_iso8601(std::string(ctx.at("timestamp").as_string()));
    ASSERT_TRUE(when);

    SignableRequest req = parse_request_text(slurp(dir / "request.txt"));
    SigningParams p{akid, secret, token, region, service, *when};
    p.normalize_path = ctx.at("normalize").as_bool();
    p.sign_body = ctx.at("sign_body").as_bool();
    p.omit_session_token = ctx.contains("omit_session_token") && ctx.at("omit_session_token").as_bool();
    // sign_request adds its headers to req itself, which the header comparison at the end relies
    // on.
    SigningOutput out = sign_request(req, p);

    // Each stage is compared on its own, so a failure shows which step of the signing went wrong.
    EXPECT_EQ(out.canonical_request, slurp(dir / "header-canonical-request.txt"));
    EXPECT_EQ(out.string_to_sign, slurp(dir / "header-string-to-sign.txt"));
    EXPECT_EQ(out.signature, slurp(dir / "header-signature.txt"));
    EXPECT_EQ(out.authorization, authorization_line(slurp(dir / "header-signed-request.txt")));

    // The signed request carries exactly the headers of the expected one.
    auto expected = parse_request_text(slurp(dir / "header-signed-request.txt")).headers;
    auto got = req.headers;
    // Both lists are sorted by name and value, so only the set of headers counts, not the order
    // they were added in.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

// Test names may hold only letters, digits and underscores, so every other character of the folder
// name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Suite, SigV4Vector, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = info.param;
    for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// Pins the case count, so a missing or renamed vector folder fails here instead of quietly
// shrinking the suite.
TEST(SigV4, VectorFolderIsComplete) { EXPECT_EQ(cases().size(), 46u); }

// Signing the same request a second time must replace Authorization, X-Amz-Date and the token
// header, not add a second copy of each.
TEST(SigV4, ResigningReplacesThePreviousSignature) {
    SignableRequest req{"POST", "/", "", {{"Host", "logs.us-east-1.amazonaws.com"}}, "{}"};
    auto t1 = *parse_iso8601("2024-01-15T08:30:00Z");
    SigningParams p{"AKID", "secret", "tok", "us-east-1", "logs", t1};
    sign_request(req, p);
    // Five seconds after 08:30:00 gives 20240115T083005Z in the second canonical request.
    p.time = t1 + std::chrono::seconds(5);
    auto second = sign_request(req, p);
    int auth = 0, date = 0, tok = 0;
    for (const auto& [k, v] : req.headers) {
        auth += k == "Authorization";
        date += k == "X-Amz-Date";
        tok += k == "X-Amz-Security-Token";
    }
    EXPECT_EQ(auth, 1);
    EXPECT_EQ(date, 1);
    EXPECT_EQ(tok, 1);
    EXPECT_NE(second.canonical_request.find("x-amz-date:20240115T083005Z"), std::string::npos);
    // The token is signed, never sent bare.
    EXPECT_NE(second.canonical_request.find("x-amz-security-token:tok\n"), std::string::npos);
}

// keep_slash decides whether '/' survives. Input that is already percent-encoded is encoded again,
// so "%20" becomes "%2520".
TEST(SigV4, UriEncodingTable) {
    struct Case {
        std::string_view in;
        bool keep_slash;
        std::string_view out;
    } cases[] = {
        {"a b", false, "a%20b"},       {"a+b", false, "a%2Bb"},  {"a/b", false, "a%2Fb"},
        {"a/b", true, "a/b"},          {"-_.~", false, "-_.~"},  {"=&", false, "%3D%26"},
        {"\xe1\x88\xb4", false, "%E1%88%B4"}, {"%20", true, "%2520"},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

// Fractional seconds are dropped and an offset is folded into UTC: 10:30 at +02:00 is 08:30Z. An
// impossible date, a space separator, trailing text and empty input are all rejected.
TEST(SigV4, Iso8601Table) {
    struct Case {
        std::string_view in;
        std::optional<std::string_view> out;
    } cases[] = {
        {"2024-01-15T08:30:00Z", "20240115T083000Z"},
        {"2024-01-15T08:30:00.123Z", "20240115T083000Z"},
        {"2024-01-15T10:30:00+02:00", "20240115T083000Z"},
        {"2024-02-30T08:30:00Z", std::nullopt},
        {"2024-01-15 08:30:00", std::nullopt},
        {"2024-01-15T08:30:00Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parse_iso8601(c.in);
        ASSERT_EQ(t.has_value(), c.out.has_value()) << c.in;
        if (t) {
            EXPECT_EQ(compact_utc(*t), *c.out) << c.in;
        }
    }
}

}  // namespace
