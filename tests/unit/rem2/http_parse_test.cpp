/*
 * Tests the two HTTP request parsers, parse_admin_request and parse_docker_request, with whole and
 * cut-off request heads. The admin parser pulls method, path, user agent and Basic credentials
 * from the head only and sets no_auth when no credentials result. The Docker parser takes a user
 * from a path segment that starts with tw_ and also reads headers that follow the blank line. Both
 * report incomplete until the blank line that ends the head arrives, and invalid UTF-8 anywhere in
 * the buffer overrides that. The last tests pin the exact reply bytes and the plugin wrappers that
 * turn a parsed map into an event with an evidence depth.
 */
#include "tcp/plugins/docker_api.hpp"
#include "tcp/plugins/http_admin.hpp"

#include "helpers.hpp"
#include "util/text.hpp"

namespace {

using namespace rem2_test;
using lurk::tcp::SessionError;

// One parser case: the raw request and the map, incomplete marker or error expected from it.
struct Case {
    const char* name;
    std::string input;
    Expect want;
};

// Builds an Authorization value from plain credentials so the cases can state user:password in
// readable form.
std::string basic(std::string_view credentials) { return "Basic " + lurk::base64_encode(lurk::as_bytes(credentials)); }

// Header names and the Basic scheme match in any letter case, and the value is trimmed before the
// scheme is checked. Exactly one space must follow Basic. The base64 must be padded, with zero pad
// bits and no white space inside. The decoded text must be UTF-8 and hold a colon, and it is split
// at the first colon. A later valid header replaces earlier credentials, while a later unusable
// one leaves them in place. The method and path are the first two tokens of the request line and
// are left out when there are fewer.
TEST(AdminRequest, Table) {
    // Reused for a case that puts it after the blank line, where it must not count as a header.
    const std::string admin = "Authorization: " + basic("tw_admin:s3cret") + "\r\n";
    const Map with_creds{{"method", "GET"}, {"path", "/admin"}, {"user", "tw_admin"}, {"password", "s3cret"},
                         {"user_agent", "Mozilla/5.0"}};
    const Case cases[] = {
        {"basic credentials",
         "GET /admin HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\n" + admin + "\r\n", ok(with_creds)},
        {"no authorization", "GET /admin HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/admin"}, {"user_agent", "Mozilla/5.0"}, {"no_auth", "true"}})},
        {"bearer token", "GET / HTTP/1.1\r\nAuthorization: Bearer abc.def\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"any letter case", "GET / HTTP/1.1\r\naUtHoRiZaTiOn: bAsIc " +
                                lurk::base64_encode(lurk::as_bytes(std::string_view("u:p"))) + "\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "u"}, {"password", "p"}})},
        {"value trimmed before the scheme", "GET / HTTP/1.1\r\nAuthorization: \t " + basic("u:p") + " \r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"user", "u"}, {"password", "p"}})},
        {"authorization in the body", "POST /login HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + admin,
         ok({{"method", "POST"}, {"path", "/login"}, {"no_auth", "true"}})},
        {"user agent in the body", "GET / HTTP/1.1\r\n\r\nUser-Agent: late\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"no_auth", "true"}})},
        {"two spaces after Basic", "GET / HTTP/1.1\r\nAuthorization: Basic  " +
                                       lurk::base64_encode(lurk::as_bytes(std::string_view("u:p"))) + "\r\n\r\n",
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each input is turned into bytes and passed in whole, so any case that ends in incomplete
        // has no blank line yet.
        check(lurk::tcp::parse_admin_request(bytes(c.input)), c.want);
    }
}

// The user is the first path segment after any leading slashes, but only when it starts with the
// case-sensitive prefix tw_. That segment runs to the next slash, so a query string stays in it.
// Host, User-Agent, Authorization and X-Registry-Auth must match the whole header name, in any
// letter case, and the trimmed value is kept as it is. Empty values are kept as "", and a later
// header replaces an earlier one. Unlike the admin parser, this one sets no no_auth key.
TEST(DockerRequest, Table) {
    const Case cases[] = {
        {"decoy path with headers",
         "GET /tw_prod/containers/json HTTP/1.1\r\nHost: 10.0.0.5:2375\r\nUser-Agent: Docker-Client/24.0.7 (linux)\r\n"
         "X-Registry-Auth: eyJ1c2VybmFtZSI6InR3In0=\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/tw_prod/containers/json"}, {"user", "tw_prod"}, {"host", "10.0.0.5:2375"},
             {"user_agent", "Docker-Client/24.0.7 (linux)"}, {"registry_auth", "eyJ1c2VybmFtZSI6InR3In0="}})},
        {"no decoy segment", "GET /containers/json HTTP/1.1\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/containers/json"}})},
        {"leading slashes dropped", "GET ///tw_x/y HTTP/1.1\r\n\r\n",
         ok({{"method", "GET"}, {"path", "///tw_x/y"}, {"user", "tw_x"}})},
        {"query string stays", "GET /tw_x?all=1 HTTP/1.1\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/tw_x?all=1"}, {"user", "tw_x?all=1"}})},
        {"prefix is case-sensitive", "GET /TW_x HTTP/1.1\r\n\r\n", ok({{"method", "GET"}, {"path", "/TW_x"}})},
        {"prefix alone", "GET /tw_ HTTP/1.1\r\n\r\n", ok({{"method", "GET"}, {"path", "/tw_"}, {"user", "tw_"}})},
        {"only slashes", "GET /// HTTP/1.1\r\n\r\n", ok({{"method", "GET"}, {"path", "///"}})},
        {"absolute form", "GET http://h:2375/tw_x HTTP/1.1\r\n\r\n",
         ok({{"method", "GET"}, {"path", "http://h:2375/tw_x"}})},
        {"authorization kept whole", "GET /v1.43/info HTTP/1.1\r\nAUTHORIZATION:  Basic dTpw  \r\n\r\n",
         ok({{"method", "GET"}, {"path", "/v1.43/info"}, {"authorization", "Basic dTpw"}})},
        {"headers in the body count", "POST /tw_b/build HTTP/1.1\r\n\r\nhost: inner\r\nx-registry-auth: e30=",
         ok({{"method", "POST"}, {"path", "/tw_b/build"}, {"user", "tw_b"}, {"host", "inner"},
             {"registry_auth", "e30="}})},
        {"later header replaces earlier", "GET / HTTP/1.1\r\nHost: a\r\nhOsT: b\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"host", "b"}})},
        {"longer header names do not match", "GET / HTTP/1.1\r\nHostname: a\r\nUser-Agents: b\r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}})},
        {"empty values", "GET / HTTP/1.1\r\nHost:\r\nUser-Agent:   \r\n\r\n",
         ok({{"method", "GET"}, {"path", "/"}, {"host", ""}, {"user_agent", ""}})},
        {"one-word request line", "/tw_x\r\n\r\n", ok({})},
        {"head split, first part", "GET /tw_x HTTP/1.1\r\nHost: a\r\n", incomplete()},
        {"bare line feeds", "GET /tw_x HTTP/1.1\nHost: a\n\n", incomplete()},
        {"invalid utf-8", "GET /tw_\xc0\xaf HTTP/1.1\r\n\r\n", invalid("Invalid UTF-8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(lurk::tcp::parse_docker_request(bytes(c.input)), c.want);
    }
}

// Every cut of a head is Incomplete until the blank line has arrived, a cut inside a multi-byte
// character too: the next read brings the rest of it.
TEST(HttpRequestCuts, EveryPrefix) {
    // The head carries a two-byte UTF-8 character in the user agent, so some cuts fall inside that
    // character.
    const std::string head = "GET /tw_cut HTTP/1.1\r\nUser-Agent: caf\xc3\xa9\r\nAuthorization: Basic " +
                             lurk::base64_encode(lurk::as_bytes(std::string_view("tw_cut:pw"))) + "\r\n\r\n";
    // Every length from 0 up to one byte short of the full head must give incomplete from both
    // parsers, including a cut between CR and LF in the final blank line.
    for (std::size_t n = 0; n < head.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string cut = head.substr(0, n);
        const auto want = SessionError::incomplete();
        auto admin = lurk::tcp::parse_admin_request(bytes(cut));
        ASSERT_FALSE(admin);
        EXPECT_EQ(admin.error(), want);
        auto docker = lurk::tcp::parse_docker_request(bytes(cut));
        ASSERT_FALSE(docker);
        EXPECT_EQ(docker.error(), want);
    }
    // Only the full head, ending in its blank line, parses, and the split character comes back
    // whole in the user agent.
    auto admin = lurk::tcp::parse_admin_request(bytes(head));
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->at("user"), "tw_cut");
    EXPECT_EQ(admin->at("user_agent"), "caf\xc3\xa9");
    auto docker = lurk::tcp::parse_docker_request(bytes(head));
    ASSERT_TRUE(docker);
    EXPECT_EQ(docker->at("user"), "tw_cut");
}

// The replies are fixed byte strings. Each Content-Length matches its body: "Unauthorized" is 12
// bytes, and the JSON message is 38 bytes from brace to brace.
TEST(HttpReplies, ExactBytes) {
    const std::string admin(lurk::tcp::admin_reply());
    // The total size pins the head and body together, so any change to the text must also change
    // this count.
    EXPECT_EQ(admin.size(), 150u);
    EXPECT_EQ(admin,
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Admin Panel\"\r\n"
              "Content-Type: text/html\r\nContent-Length: 12\r\nConnection: close\r\n\r\nUnauthorized");
    const std::string docker(lurk::tcp::docker_reply());
    EXPECT_EQ(docker.size(), 151u);
    EXPECT_EQ(docker,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nServer: Docker/24.0.7\r\n"
              "Content-Length: 38\r\nConnection: close\r\n\r\n{\"message\":\"Docker daemon is running\"}");
}

// The plugin parse methods wrap the request parsers and add protocol, client address, user name
// and evidence depth.
TEST(HttpOfflineParse, EvidenceDepth) {
    lurk::tcp::HttpAdminPlugin admin;
    EXPECT_EQ(admin.name(), "http_admin");
    EXPECT_EQ(admin.default_port(), 8080);
    lurk::tcp::DockerApiPlugin docker;
    EXPECT_EQ(docker.name(), "docker_api");
    EXPECT_EQ(docker.default_port(), 2375);

    const std::string with_creds = "GET / HTTP/1.1\r\nAuthorization: " + basic("tw_a:b") + "\r\n\r\n";
    auto a = admin.parse(bytes(with_creds), "10.1.2.3", 999);
    ASSERT_TRUE(a) << a.error().debug();
    EXPECT_EQ(a->protocol, "http_admin");
    EXPECT_EQ(a->evidence_depth, "attribution");  // offline only; the session says interaction
    EXPECT_EQ(a->username, std::optional<std::string>("tw_a"));
    EXPECT_EQ(a->client_ip, "10.1.2.3");
    EXPECT_EQ(a->client_port, 999);

    auto anon = admin.parse(bytes("GET / HTTP/1.1\r\n\r\n"), "10.1.2.3", 999);
    ASSERT_TRUE(anon);
    // With no credentials the admin event drops to interaction and has no user name.
    EXPECT_EQ(anon->evidence_depth, "interaction");
    EXPECT_FALSE(anon->username);

    auto d = docker.parse(bytes("GET /tw_d/info HTTP/1.1\r\n\r\n"), "10.1.2.3", 7);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->protocol, "docker_api");
    // A Docker event stays at interaction even when the decoy path gives it a user name.
    EXPECT_EQ(d->evidence_depth, "interaction");
    EXPECT_EQ(d->username, std::optional<std::string>("tw_d"));

    // The incomplete error from the request parser reaches the caller of the offline parse
    // unchanged.
    auto split = docker.parse(bytes("GET /tw_d/info HTTP/1.1\r\n"), "10.1.2.3", 7);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error(), lurk::tcp::SessionError::incomplete());
}

}  // namespace
