// Every parser that a session calls on its growing buffer, given one valid message cut at every
// offset: each proper prefix must ask for more (or, where the protocol lets the parser decide
// earlier, give exactly what the row says), and the whole message must give its full result. The
// same cuts, sent as two segments to a real session, must end it as the whole message does.
// Credentials carry two- and four-byte UTF-8 characters, so many cuts fall inside one.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/docker_api.hpp"
#include "tcp/plugins/elasticsearch.hpp"
#include "tcp/plugins/http_admin.hpp"
#include "tcp/plugins/memcached.hpp"
#include "tcp/plugins/mongodb.hpp"
#include "tcp/plugins/mysql.hpp"
#include "tcp/plugins/postgres.hpp"
#include "tcp/plugins/redis.hpp"
#include "codec/base64.hpp"

namespace {

using namespace lurk::test::wire;
namespace harness = lurk::test::harness;
using lurk::tcp::SessionError;
using Map = std::map<std::string, std::string>;
using Parsed = lurk::tcp::SessionResult<Map>;

// "tw_café" and U+1F600: a two-byte and a four-byte character.
const std::string kUser = "tw_caf\xc3\xa9\xf0\x9f\x98\x80";
const std::string kPassword = "p\xc3\xa4ss\xe2\x82\xac";  // "päss€"

Map sorted(const std::unordered_map<std::string, std::string>& m) { return Map(m.begin(), m.end()); }

template <class Result>
Parsed as_map(const Result& r) {
    if (!r) return std::unexpected(r.error());
    return sorted(*r);
}

std::string basic(std::string_view user_password) {
    return "Basic " + lurk::codec::base64_encode(lurk::as_bytes(user_password));
}

struct Row {
    const char* name;
    std::function<Parsed(lurk::Bytes)> parse;
    std::string message;
    Map whole;  // what the whole message gives
    // The shortest prefix that already gives the whole result. The message's length unless the
    // row says why the parser may stop waiting before the last bytes.
    std::optional<std::size_t> complete_at{};
    lurk::tcp::PluginHandle plugin{};  // the session that accumulates with this parser
};

const std::string kMongoClientFirst = "n,,n=" + kUser + ",r=fyko+d2lbbFgONRv9qkxdawL";
const std::string kMysqlTail = std::string(1, '\x14') + std::string(20, '\x11') + cstr("shop") + cstr("mysql_native_password");
constexpr std::uint32_t kMysqlFlags = 0x8 | 0x200 | 0x8000 | 0x80000;

std::vector<Row> rows() {
    const std::string resp_auth = resp({"AUTH", kUser, kPassword});
    return {
        {"postgresql startup",
         [](lurk::Bytes b) -> Parsed {
             auto r = lurk::tcp::parse_postgres_startup(b, "192.0.2.7", 40001);
             if (!r) return std::unexpected(r.error());
             return sorted(r->raw_params);
         },
         pg_startup({{"user", kUser}, {"database", "sales"}, {"application_name", kPassword}}),
         {{"user", kUser}, {"database", "sales"}, {"application_name", kPassword}},
         {},
         lurk::tcp::make_postgres_plugin()},
        {"mysql handshake response",
         [](lurk::Bytes b) { return as_map(lurk::tcp::parse_handshake_response(b)); },
         mysql_packet(mysql_response_payload(kMysqlFlags, kUser, kMysqlTail)),
         {{"user", kUser}, {"capabilities", "0x00088208"}, {"database", "shop"}},
         {},
         lurk::tcp::make_mysql_plugin()},
        {"redis resp",
         [](lurk::Bytes b) { return as_map(lurk::tcp::parse_redis_command(b)); },
         resp_auth,
         {{"command", "AUTH"}, {"user", kUser}, {"password", kPassword}},
         // The bulk length says where the password ends: its closing CRLF is not waited for.
         resp_auth.size() - 2,
         lurk::tcp::make_redis_plugin()},
        {"memcached",
         [](lurk::Bytes b) { return as_map(lurk::tcp::parse_memcached_command(b)); },
         "get " + kUser + "\r\n",
         {{"command", "GET"}, {"key", kUser}, {"user", kUser}, {"full_args", kUser}},
         {},
         lurk::tcp::make_memcached_plugin()},
        {"mongodb saslStart",
         [](lurk::Bytes b) -> Parsed {
             auto r = lurk::tcp::parse_mongodb_message(b);
             if (!r) return std::unexpected(r.error());
             Map m = sorted(r->params);
             m["(request_id)"] = std::to_string(r->request_id);
             return m;
         },
         op_msg(12, doc({e_i32("saslStart", 1), e_str("mechanism", "SCRAM-SHA-256"), e_bin("payload", kMongoClientFirst),
                         e_i32("autoAuthorize", 1), e_str("$db", "admin")})),
         {{"command", "saslStart"}, {"mechanism", "SCRAM-SHA-256"}, {"user", kUser}, {"database", "admin"},
          {"op_code", "2013"}, {"request_id", "12"}, {"(request_id)", "12"}},
         {},
         lurk::tcp::make_mongodb_plugin()},
        {"elasticsearch",
         [](lurk::Bytes b) { return as_map(lurk::tcp::parse_elasticsearch_request(b)); },
         "GET /" + kUser + "/_search HTTP/1.1\r\nUser-Agent: " + kPassword + "\r\nAuthorization: " +
             basic(kUser + ":" + kPassword) + "\r\n\r\n",
         {{"method", "GET"}, {"path", "/" + kUser + "/_search"}, {"user_agent", kPassword}, {"user", kUser},
          {"password", kPassword}},
         {},
         lurk::tcp::make_elasticsearch_plugin()},
        {"http_admin",
         [](lurk::Bytes b) { return as_map(lurk::tcp::parse_admin_request(b)); },
         "GET /" + kUser + " HTTP/1.1\r\nUser-Agent: " + kPassword + "\r\nAuthorization: " +
             basic(kUser + ":" + kPassword) + "\r\n\r\n",
         {{"method", "GET"}, {"path", "/" + kUser}, {"user_agent", kPassword}, {"user", kUser}, {"password", kPassword}},
         {},
         lurk::tcp::make_http_admin_plugin()},
        {"docker_api",
         [](lurk::Bytes b) { return as_map(lurk::tcp::parse_docker_request(b)); },
         "GET /" + kUser + "/containers/json HTTP/1.1\r\nHost: h\r\nUser-Agent: " + kPassword + "\r\n\r\n",
         {{"method", "GET"}, {"path", "/" + kUser + "/containers/json"}, {"user", kUser}, {"host", "h"},
          {"user_agent", kPassword}},
         {},
         lurk::tcp::make_docker_api_plugin()},
    };
}

TEST(SplitMessage, EveryPrefixWaitsAndTheWholeMessageGivesItsResult) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const std::string& m = row.message;
        const std::size_t complete_at = row.complete_at.value_or(m.size());
        for (std::size_t n = 0; n <= m.size(); ++n) {
            SCOPED_TRACE("first " + std::to_string(n) + " of " + std::to_string(m.size()) + " bytes");
            const Parsed r = row.parse(lurk::as_bytes(std::string_view(m).substr(0, n)));
            if (n < complete_at) {
                ASSERT_FALSE(r) << "a prefix gave a result";
                EXPECT_EQ(r.error(), SessionError::incomplete()) << r.error().debug();
            } else {
                ASSERT_TRUE(r) << r.error().debug();
                EXPECT_EQ(*r, row.whole);
            }
        }
    }
}

// The session keeps what it read and parses the grown buffer: a message in two segments, cut
// anywhere, ends the session exactly as the message in one segment does.
TEST(SplitMessage, SessionsGiveTheWholeMessagesResultAtEveryCut) {
    using namespace std::chrono_literals;
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const std::string& m = row.message;
        const auto whole = harness::run(*row.plugin, {harness::send(m)}, {.limit = 5s});
        ASSERT_TRUE(whole.result && *whole.result) << "the whole message must give an event";
        const lurk::DetectionEvent& want = **whole.result;
        EXPECT_EQ(want.username, kUser);
        for (std::size_t n = 1; n < m.size(); ++n) {
            SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
            // The short wait lets the session read the first segment on its own.
            const auto split = harness::run(
                *row.plugin, {harness::send(m.substr(0, n)), harness::wait(2ms), harness::send(m.substr(n))}, {.limit = 5s});
            ASSERT_TRUE(split.result) << "session did not finish";
            ASSERT_TRUE(*split.result) << split.result->error().debug();
            const lurk::DetectionEvent& got = **split.result;
            EXPECT_EQ(split.received, whole.received);
            EXPECT_EQ(got.username, want.username);
            EXPECT_EQ(got.database, want.database);
            EXPECT_EQ(got.application, want.application);
            EXPECT_EQ(sorted(got.raw_params), sorted(want.raw_params));
        }
    }
}

}  // namespace
