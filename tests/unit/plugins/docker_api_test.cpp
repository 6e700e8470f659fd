// The Docker Engine API (docker_api): the request parser, with the decoy path segment as user name,
// and the session.
#include "tcp/plugins/docker_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "support/http_request_cases.hpp"
#include "support/parse_expect.hpp"
#include "support/session_harness.hpp"

namespace {

using namespace lurk::test::http_request_cases;
using namespace lurk::test::parse_expect;
using lurk::tcp::SessionError;

// Table for parse_docker_request. The user is the first path segment after any leading slashes
// when it starts with the case-sensitive tw_ prefix, and any query string stays in it; an
// absolute-form target gives no user. Headers match by exact name in any letter case, values are
// trimmed, and a later header replaces an earlier one. Lines after the blank line are scanned too.
// A head that lacks the CRLF blank line, including one with bare line feeds, is incomplete, and
// bad UTF-8 is invalid.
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
        // Labels any failure inside the loop with the row's name.
        SCOPED_TRACE(c.name);
        check(lurk::tcp::parse_docker_request(bytes(c.input)), c.want);
    }
}

TEST(DockerSession, AnswersOnceTheHeadIsComplete) {
    const std::string reply(lurk::tcp::docker_reply());
    // Each row gives the chunks the client sends, whether it then closes, the reply expected, the
    // error expected and the user expected. A head split over two chunks is still answered, and
    // 70000 bytes exceeds the 65536-byte head limit.
    const std::vector<HttpCase> cases = {
        {"decoy path", {"GET /tw_prod/containers/json HTTP/1.1\r\nHost: d\r\n\r\n"}, false, reply, {}, "tw_prod"},
        {"no decoy", {"GET /_ping HTTP/1.1\r\n", "Host: d\r\n\r\n"}, false, reply, {}, {}},
        {"close before the head ends", {"GET /tw_x HTTP/1.1\r\n"}, true, "", SessionError::invalid("Connection closed"), {}},
        {"oversized head", {std::string(70000, 'a')}, false, "",
         SessionError::invalid("Message exceeds the 65536-byte limit"), {}},
    };
    run_http_cases(lurk::tcp::DockerApiPlugin{}, cases);
}

// The reply cannot be written to a peer that has gone, yet the captured request is still reported.
TEST(DockerSession, PeerGoneBeforeTheReply) {
    const lurk::tcp::DockerApiPlugin plugin;
    namespace harness = lurk::test::harness;
    // Sends a complete request and then closes at once, from a fixed peer whose address and port
    // must reappear in the result.
    auto out = harness::run(plugin, {harness::send("GET /tw_gone HTTP/1.1\r\n\r\n"), harness::close()},
                            {.peer = {boost::asio::ip::make_address("192.0.2.10"), 40123}});
    // An empty result means the session never finished; the inner value holds either the captured
    // event or the session error.
    ASSERT_TRUE(out.result) << "session did not end";
    const auto& e = *out.result;
    ASSERT_TRUE(e) << e.error().debug();
    // The decoy segment from the path is reported as the user even though the reply could not be
    // delivered.
    EXPECT_EQ(e->username, std::optional<std::string>("tw_gone"));
    EXPECT_EQ(e->client_ip, "192.0.2.10");
    EXPECT_EQ(e->client_port, 40123);
}

}  // namespace
