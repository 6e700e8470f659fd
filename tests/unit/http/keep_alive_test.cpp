// How long the beacon and health servers keep one connection: the response that reaches the
// request or the time bound is sent whole, says so, and is the last. The connection keeps time on a
// manual clock, so the time bound is checked at its exact time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "health.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "support/served_connection.hpp"

namespace lurk::http {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using lurk::testing::ServedConnection;

// One server's handler and a request it answers with a body of known size.
struct Server {
    const char* name;
    std::string target;
    std::size_t body_size;
    ServedConnection::Serve (*serve)(KeepAliveLimits);
};

ServedConnection::Serve beacon(KeepAliveLimits limits) {
    return [limits](tcp::socket s) {
        auto stats = std::make_shared<TelemetryStats>();
        auto channel = std::make_shared<TelemetryChannel>(make_telemetry_channel(s.get_executor(), 4096, stats));
        auto counters = std::make_shared<DetectionCounters>();
        return [](tcp::socket s, std::shared_ptr<TelemetryChannel> channel, std::shared_ptr<DetectionCounters> counters,
                  KeepAliveLimits limits) -> boost::asio::awaitable<void> {
            co_await handle_beacon_connection(std::move(s), ServedConnection::peer(), channel->sink, counters, limits);
        }(std::move(s), channel, counters, limits);
    };
}

ServedConnection::Serve health(KeepAliveLimits limits) {
    return [limits](tcp::socket s) { return handle_health_request(std::move(s), limits); };
}

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

const Server kServers[] = {
    {"beacon", "/abcd1234", 42, beacon},
    {"health", "/health", 46, health},
};

struct Case {
    const char* name;
    KeepAliveLimits limits;
    const char* version;              // of every request
    const char* request_header;       // added to every request
    std::chrono::milliseconds pause;  // before each request after the first
    int requests;                     // the last one's response closes the connection
    const char* kept;                 // the Connection header of a response that keeps it ("" for none)
    const char* closing;              // ... and of the last
};

const Case kCases[] = {
    {"third_request_is_the_last", {3, std::chrono::hours(1)}, "HTTP/1.1", "", 0ms, 3, "", "close"},
    {"http10_keep_alive_ends_unannounced", {2, std::chrono::hours(1)}, "HTTP/1.0", "Connection: keep-alive\r\n", 0ms, 2,
     "keep-alive", ""},
    {"first_request_after_the_time_is_the_last", {1000, 150ms}, "HTTP/1.1", "", 200ms, 2, "", "close"},
    // At 0, 75 and 150 ms: the time counts from the opening, and a request at the bound is the last.
    {"request_at_the_time_is_the_last", {1000, 150ms}, "HTTP/1.1", "", 75ms, 3, "", "close"},
    {"one_request_allowed", {1, std::chrono::hours(1)}, "HTTP/1.1", "", 0ms, 1, "", "close"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string header_value(const std::string& head, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

class KeepAliveTest : public ::testing::TestWithParam<std::tuple<Server, Case>> {
protected:
    void SetUp() override {
        log::install({"off", true, false}, [](std::string_view) {});
        log::set_writer([](std::string_view) {});
    }
    void TearDown() override {
        log::set_writer({});
        log::install({"", false, false}, [](std::string_view) {});
    }
};

TEST_P(KeepAliveTest, LastResponseIsWholeAndClosesTheConnection) {
    const auto& [server, c] = GetParam();
    ServedConnection conn(server.serve(c.limits));
    const std::string request =
        std::string("GET ") + server.target + " " + c.version + "\r\nHost: x\r\n" + c.request_header + "\r\n";
    for (int i = 1; i <= c.requests; ++i) {
        if (i > 1) conn.wait(c.pause);
        ASSERT_TRUE(conn.send(request)) << i;
        auto head = conn.read_until("\r\n\r\n");
        ASSERT_TRUE(head) << "no response to request " << i;
        EXPECT_EQ(header_value(*head, "Content-Length"), std::to_string(server.body_size)) << i;
        EXPECT_TRUE(conn.read(server.body_size)) << "body of response " << i;
        EXPECT_EQ(header_value(*head, "Connection"), i == c.requests ? c.closing : c.kept) << i;
    }
    EXPECT_TRUE(conn.closed_within(0ms)) << "the connection outlived its last response";
}

INSTANTIATE_TEST_SUITE_P(Bounds, KeepAliveTest, ::testing::Combine(::testing::ValuesIn(kServers), ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The time bound counts from the connection's opening, not from the previous request, and either
// bound ends the connection on the request that reaches it.
TEST(KeepAliveBudget, TimeCountsFromTheOpening) {
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    KeepAliveBudget by_time({1000, 10s}, t0);
    EXPECT_FALSE(by_time.last(t0 + 4s));
    EXPECT_FALSE(by_time.last(t0 + 8s));
    EXPECT_FALSE(by_time.last(t0 + 9999ms));
    EXPECT_TRUE(by_time.last(t0 + 10s));

    KeepAliveBudget by_count({2, 10s}, t0);
    EXPECT_FALSE(by_count.last(t0));
    EXPECT_TRUE(by_count.last(t0));
}

}  // namespace
}  // namespace lurk::http
