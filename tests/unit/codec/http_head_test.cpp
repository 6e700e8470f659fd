/*
 * Checks the HTTP head helpers. http_head_lines yields lines only once a CRLF blank line has
 * arrived, and it validates UTF-8 on the way. The request-line parser takes method and path. The
 * header helpers match a name prefix without regard to case and trim a value. decode_basic_auth
 * splits Basic credentials into user and password.
 */
#include "codec/http_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lurk::codec {
namespace {

// A head counts as complete only after CR LF CR LF, and a bare LF blank line is not enough. A
// UTF-8 sequence cut at the end asks for more input, even after the blank line. Bytes that can
// never be UTF-8 fail at once. The result is the request line, the headers, an empty entry for the
// blank line, then the body as one unsplit entry when there is one. Only the single CR right
// before an LF is stripped, and a bare LF still ends a line.
TEST(HttpHead, LinesOnceTheBlankLineIsThere) {
    struct Row {
        const char* name;
        std::string in;
        std::optional<HeadError> error;
        std::vector<std::string_view> lines;
    };
    const Row rows[] = {
        {"empty", "", HeadError::NeedMore, {}},
        {"no_blank_line", "GET / HTTP/1.1\r\nHost: x\r\n", HeadError::NeedMore, {}},
        {"bare_lf_blank_line", "GET / HTTP/1.1\n\n", HeadError::NeedMore, {}},
        {"cut_character", "GET /caf\xc3", HeadError::NeedMore, {}},
        {"cut_character_after_blank", "GET / HTTP/1.1\r\n\r\n\xe2\x82", HeadError::NeedMore, {}},
        {"invalid_utf8", "GET /\xff HTTP/1.1\r\n\r\n", HeadError::InvalidUtf8, {}},
        {"invalid_before_blank", "\xc0\xaf", HeadError::InvalidUtf8, {}},
        {"head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, {"GET / HTTP/1.1", "Host: x", ""}},
        {"body_kept", "POST / HTTP/1.1\r\n\r\nbody\r", std::nullopt, {"POST / HTTP/1.1", "", "body\r"}},
        {"one_cr_dropped", "A\r\r\n\r\n", std::nullopt, {"A\r", ""}},
        {"bare_lf_line", "A\nB\r\n\r\n", std::nullopt, {"A", "B", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = http_head_lines(row.in);
        if (row.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *row.error);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, row.lines);
        }
    }
}

TEST(HttpHead, RequestLineAndHeaderValues) {
    // Leading whitespace is skipped and tokens may be split by spaces or tabs. Tokens after the
    // version are ignored. A line with only a method fails, and so does a line holding only
    // non-ASCII whitespace.
    const auto line = parse_http_request_line("  GET\t/tw_x  HTTP/1.1 extra");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "GET");
    EXPECT_EQ(line->path, "/tw_x");
    EXPECT_FALSE(parse_http_request_line("GET"));
    EXPECT_FALSE(parse_http_request_line(" \xe3\x80\x80 "));  // ideographic space only

    // The match is anchored at the start and ignores case. An input shorter than the prefix, or
    // one with extra text before the name, does not match.
    EXPECT_TRUE(starts_with_ci("AUTHORIZATION: x", "authorization:"));
    EXPECT_TRUE(starts_with_ci("User-Agent:", "user-agent:"));
    EXPECT_FALSE(starts_with_ci("User-Agen", "user-agent:"));
    EXPECT_FALSE(starts_with_ci("X-User-Agent:", "user-agent:"));

    // The value is everything after the first colon, trimmed of both ASCII and Unicode whitespace
    // at each end. A line without a colon gives an empty value.
    EXPECT_EQ(http_header_value("Host:  a b \t"), "a b");
    EXPECT_EQ(http_header_value("Host:\xc2\xa0v\xe2\x80\x83"), "v");  // NBSP and em space trimmed
    EXPECT_EQ(http_header_value("X: a:b"), "a:b");
    EXPECT_EQ(http_header_value("no colon"), "");
}

// The scheme name may be in any case and must be followed by exactly one space. The payload must
// be strictly padded base64 that decodes to UTF-8 containing a colon, and it is split at the first
// colon only.
TEST(HttpHead, BasicCredentials) {
    struct Row {
        const char* name;
        std::string_view value;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Row rows[] = {
        {"plain", "Basic dHdfdTpwdw==", std::pair{"tw_u", "pw"}},
        {"scheme_any_case", "bAsIc dHdfdTpwdw==", std::pair{"tw_u", "pw"}},
        {"first_colon_splits", "Basic YTpiOmM=", std::pair{"a", "b:c"}},
        {"empty_password", "Basic dTo=", std::pair{"u", ""}},
        {"no_colon", "Basic dXNlcg==", std::nullopt},
        {"not_strict_base64", "Basic dHdfdTpwdw", std::nullopt},
        {"two_spaces", "Basic  dHdfdTpwdw==", std::nullopt},
        {"not_utf8", "Basic /zpw", std::nullopt},
        {"other_scheme", "Bearer dHdfdTpwdw==", std::nullopt},
        {"scheme_only", "Basic", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = decode_basic_auth(row.value);
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (got) {
            EXPECT_EQ(got->user, row.want->first);
            EXPECT_EQ(got->password, row.want->second);
        }
    }
}

}  // namespace
}  // namespace lurk::codec
