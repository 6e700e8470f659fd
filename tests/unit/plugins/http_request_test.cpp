// What http_admin and docker_api share through the request-head reader: every cut of a head, the
// exact replies and the offline parse of both plugins.
#include "tcp/plugins/docker_api.hpp"
#include "tcp/plugins/http_admin.hpp"

#include <optional>
#include <string>

#include "support/http_request_cases.hpp"
#include "support/parse_expect.hpp"
#include "codec/base64.hpp"

namespace {

using namespace lurk::test::http_request_cases;
using namespace lurk::test::parse_expect;
using lurk::tcp::SessionError;

// Every cut of a head is Incomplete until the blank line has arrived, a cut inside a multi-byte
// character too: the next read brings the rest of it.
TEST(HttpRequestCuts, EveryPrefix) {
    // The head holds a two-byte UTF-8 character in the User-Agent, so some cuts fall between its
    // two bytes.
    const std::string head = "GET /tw_cut HTTP/1.1\r\nUser-Agent: caf\xc3\xa9\r\nAuthorization: Basic " +
                             lurk::codec::base64_encode(lurk::as_bytes(std::string_view("tw_cut:pw"))) + "\r\n\r\n";
    // n stops one short of the full size, so every proper prefix, the empty one included, goes
    // through both parsers and must give the same Incomplete error.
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
    // Only the whole head parses. Both parsers then find the same user, and admin keeps the UTF-8
    // agent exactly as it arrived.
    auto admin = lurk::tcp::parse_admin_request(bytes(head));
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->at("user"), "tw_cut");
    EXPECT_EQ(admin->at("user_agent"), "caf\xc3\xa9");
    auto docker = lurk::tcp::parse_docker_request(bytes(head));
    ASSERT_TRUE(docker);
    EXPECT_EQ(docker->at("user"), "tw_cut");
}

// Each size is checked along with the text: 150 and 151 bytes in total, where Content-Length
// counts only each body, 12 and 38 bytes.
TEST(HttpReplies, ExactBytes) {
    const std::string admin(lurk::tcp::admin_reply());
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

// Admin gives attribution when it finds a user and interaction without one. Docker reports the
// username tw_d for the path /tw_d/info, with no Authorization header, yet stays at interaction.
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
    EXPECT_EQ(anon->evidence_depth, "interaction");
    EXPECT_FALSE(anon->username);

    auto d = docker.parse(bytes("GET /tw_d/info HTTP/1.1\r\n\r\n"), "10.1.2.3", 7);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->protocol, "docker_api");
    EXPECT_EQ(d->evidence_depth, "interaction");
    EXPECT_EQ(d->username, std::optional<std::string>("tw_d"));

    // A head with no blank line fails as Incomplete in the offline parse too.
    auto split = docker.parse(bytes("GET /tw_d/info HTTP/1.1\r\n"), "10.1.2.3", 7);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error(), lurk::tcp::SessionError::incomplete());
}

}  // namespace
