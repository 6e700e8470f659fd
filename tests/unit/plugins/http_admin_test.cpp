// The admin panel (http_admin): the request parser and the session, which answers the 401 once the
// head is complete.
#include "tcp/plugins/http_admin.hpp"

#include <optional>
#include <string>
#include <vector>

#include "support/http_request_cases.hpp"
#include "support/parse_expect.hpp"
#include "support/session_harness.hpp"
#include "codec/base64.hpp"

namespace {

using namespace lurk::test::http_request_cases;
using namespace lurk::test::parse_expect;
using lurk::tcp::SessionError;

// Unlike the Elasticsearch parser, this parser never reads header lines after the blank line. An
// Authorization or User-Agent line in the body is ignored, although the body is still checked for
// valid UTF-8. The request line is split at runs of spaces and tabs, and words after the third are
// ignored. With fewer than two words, method and path are left out. The path keeps its
// percent-encoding.
TEST(AdminRequest, Table) {
    // basic() yields the whole header value with the Basic scheme included, which is why the
    // scheme is not written here.
    const std::string admin = "Authorization: " + basic("tw_admin:s3cret") + "\r\n";
    const Map with_creds{{"method", "GET"}, {"path", "/admin"}, {"user", "tw_admin"}, {"password", "s3cret"},
                         {"user_agent", "Mozilla/5.0"}};
    // Credentials are dropped rather than failing the parse for a bearer token, two spaces after
    // Basic, unpadded base64, non-zero pad bits, white space inside the base64, a decoded value
    // with no colon, or one that is not UTF-8. Several colons split at the first one. A later bad
    // header keeps earlier credentials, while a later good one replaces them.
    const Case cases[] = {
        {"basic credentials",
         "GET /admin HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\n" + admin + "\r\n", ok(with_creds)},
        {"no authorization", "GET /admin HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/admin"}, {"user_agent", "Mozilla/5.0"}, {"no_auth", "true"}})},
        {"bearer token", "GET / HTTP/1.1\r\nAuthorization: Bearer abc.def\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"any letter case", "GET / HTTP/1.1\r\naUtHoRiZaTiOn: bAsIc " +
                                lurk::codec::base64_encode(lurk::as_bytes(std::string_view("u:p"))) + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "u"}, {"password", "p"}})},
        {"value trimmed before the scheme", "GET / HTTP/1.1\r\nAuthorization: \t " + basic("u:p") + " \r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "u"}, {"password", "p"}})},
        {"authorization in the body", "POST /login HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + admin,
         ok({{"method", "POST"}, {"path", "/login"}, {"no_auth", "true"}})},
        {"user agent in the body", "GET / HTTP/1.1\r\n\r\nUser-Agent: late\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"two spaces after Basic", "GET / HTTP/1.1\r\nAuthorization: Basic  " +
                                       lurk::codec::base64_encode(lurk::as_bytes(std::string_view("u:p"))) + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"unpadded base64", "GET / HTTP/1.1\r\nAuthorization: Basic dHdfYWI6Yw\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"zero pad bits", "GET / HTTP/1.1\r\nAuthorization: Basic dTo=\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "u"}, {"password", ""}})},
        {"non-zero pad bits", "GET / HTTP/1.1\r\nAuthorization: Basic dTp=\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"base64 with inner white space", "GET / HTTP/1.1\r\nAuthorization: Basic dT o=\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"no colon", "GET / HTTP/1.1\r\nAuthorization: " + basic("tw_admin") + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"decoded text not utf-8", "GET / HTTP/1.1\r\nAuthorization: " + basic("\xff:\xff") + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"several colons split at the first", "GET / HTTP/1.1\r\nAuthorization: " + basic("tw_a:b:c:") + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "tw_a"}, {"password", "b:c:"}})},
        {"empty user and password", "GET / HTTP/1.1\r\nAuthorization: " + basic(":") + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", ""}, {"password", ""}})},
        {"scheme alone", "GET / HTTP/1.1\r\nAuthorization: Basic \r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"later credentials replace earlier", "GET / HTTP/1.1\r\nAuthorization: " + basic("a:1") +
                                                  "\r\nAuthorization: " + basic("b:2") + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "b"}, {"password", "2"}})},
        {"a bad later header keeps earlier credentials",
         "GET / HTTP/1.1\r\nAuthorization: " + basic("a:1") + "\r\nAuthorization: Bearer x\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "a"}, {"password", "1"}})},
        {"user agent trimmed, unicode spaces too", "GET / HTTP/1.1\r\nUser-Agent:\xc2\xa0 curl/8.0 \xe3\x80\x80\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user_agent", "curl/8.0"}, {"no_auth", "true"}})},
        {"empty user agent; value after the first colon", "GET / HTTP/1.1\r\nuser-agent:\r\nX: a:b\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user_agent", ""}, {"no_auth", "true"}})},
        {"request line split at runs of white space", "PUT \t /a%20b  HTTP/1.1 extra\r\n\r\n",
         ok({{"method", "PUT"}, {"path", "/a%20b"}, {"no_auth", "true"}})},
        {"one-word request line", "GET\r\n\r\n", ok({{"no_auth", "true"}})},
        {"empty request line", "\r\n\r\n", ok({{"no_auth", "true"}})},
        {"head not finished", "GET / HTTP/1.1\r\nHost: x\r\n", incomplete()},
        {"bare line feeds never finish", "GET / HTTP/1.1\nHost: x\n\n", incomplete()},
        {"invalid utf-8", "GET /\xff HTTP/1.1\r\n\r\n", invalid("Invalid UTF-8")},
        {"invalid utf-8 wins over incomplete", "GET /\xc3\x28", invalid("Invalid UTF-8")},
        {"character cut at the end waits", "GET /\xc3", incomplete()},
        {"invalid utf-8 in the body", "GET / HTTP/1.1\r\n\r\n\xed\xa0\x80", invalid("Invalid UTF-8")},
    };
    // Invalid UTF-8 anywhere, the body included, fails before the completeness check does. A
    // multi-byte character cut at the end still counts as incomplete, so the next read can finish
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(lurk::tcp::parse_admin_request(bytes(c.input)), c.want);
    }
}

// The 401 goes out once the blank line arrives, whether the head comes in one segment or three,
// and even when Content-Length promises a body that never arrives. A character split across two
// reads is joined before the UTF-8 check, so it passes.
TEST(AdminSession, AnswersOnceTheHeadIsComplete) {
    // The reply comes from admin_reply itself, so these cases check only when it is sent. Its
    // exact bytes are fixed in HttpReplies.ExactBytes.
    const std::string reply(lurk::tcp::admin_reply());
    const std::string auth = "Authorization: Basic " + lurk::codec::base64_encode(lurk::as_bytes(std::string_view("tw_ops:pw"))) + "\r\n";
    // Only the bare-line-feed case sets the flag, and it expects Connection closed, because a head
    // ending in bare LFs never completes. The 70000-byte head goes past the 65536-byte limit.
    const std::vector<HttpCase> cases = {
        {"one segment", {"GET /admin HTTP/1.1\r\n" + auth + "\r\n"}, false, reply, {}, "tw_ops"},
        {"head over three segments", {"GET /admin HT", "TP/1.1\r\n" + auth + "\r", "\n"}, false, reply, {}, "tw_ops"},
        {"body never awaited", {"POST /login HTTP/1.1\r\nContent-Length: 500\r\n\r\n"}, false, reply, {}, {}},
        {"invalid utf-8", {"GET /\xff HTTP/1.1\r\n"}, false, "", SessionError::invalid("Invalid UTF-8"), {}},
        {"character split across reads", {"GET /\xc3", "\xa9 HTTP/1.1\r\n" + auth + "\r\n"}, false, reply, {}, "tw_ops"},
        {"bare line feeds then close", {"GET / HTTP/1.1\nHost: x\n\n"}, true, "",
         SessionError::invalid("Connection closed"), {}},
        {"oversized head", {std::string(70000, 'a')}, false, "",
         SessionError::invalid("Message exceeds the 65536-byte limit"), {}},
    };
    run_http_cases(lurk::tcp::HttpAdminPlugin{}, cases);
}

}  // namespace
