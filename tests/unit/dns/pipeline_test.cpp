// The query pipeline shared by the UDP and TCP paths: what is replied, logged, counted and reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dns/server.hpp"
#include "dns_test_util.hpp"
#include "log/log.hpp"

namespace asio = boost::asio;

namespace lurk::dns {
namespace {

using namespace testing;

// Sends every log line into lines instead of the normal output. The dns target is set to debug
// level so the DEBUG lines for drops and parse failures are kept. The mutex guards lines between
// the writer and take.
struct LogCapture {
    std::vector<std::string> lines;
    std::mutex m;
    LogCapture() {
        log::install({"lurkmere_sink::dns=debug", true, false}, {});
        log::set_writer([this](std::string_view l) {
            std::lock_guard g(m);
            lines.emplace_back(l);
        });
    }
    // The writer captures this, so it must be removed before the capture is destroyed.
    ~LogCapture() { log::set_writer({}); }
    std::vector<std::string> take() {
        std::lock_guard g(m);
        // Returns the lines and empties the store, so each step sees only what it logged itself.
        return std::exchange(lines, {});
    }
};

enum class Reply { None, Nxdomain, Refused };

// One call to process_query and what must follow it. The counter values are running totals after
// this step, not increments.
struct Step {
    const char* what;
    Transport transport;
    const char* source;
    Msg message;
    Reply reply;
    const char* log_message;               // the one line this step logs
    std::vector<std::string> log_fields;   // fragments of that JSON line
    std::uint64_t dns, rate_drops, dedup_drops;  // counters after the step
};

// Members are initialized in declaration order, so io and stats must come before channel, which
// uses both.
class Pipeline : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<TelemetryStats> stats = std::make_shared<TelemetryStats>();
    TelemetryChannel channel = make_telemetry_channel(io.get_executor(), 64, stats);
    std::shared_ptr<DetectionCounters> counters = std::make_shared<DetectionCounters>();
    // A manual clock that the limiter reads through the lambda in context; tests move time by
    // changing now.
    RateLimiter::Instant now{std::chrono::hours(5)};
    LogCapture logs;

    // The limiter gets the global, per-source and window limits and this fixture's clock. counters
    // is shared so tests can read it after each call.
    QueryContext context(std::uint64_t global, std::uint64_t per_ip, std::uint64_t window) {
        return QueryContext{"node-7", channel.sink,
                            std::make_shared<RateLimiter>(global, per_ip, window, [this] { return now; }), counters};
    }

    // Waits 1 ms for one event on the telemetry channel by running io to completion; restart is
    // needed because run has already returned once. Any status other than Event gives nullopt,
    // which lets a step check that nothing was reported.
    std::optional<DetectionEvent> next_event() {
        DetectionEvent out;
        auto f = asio::co_spawn(channel.receiver.executor(), channel.receiver.receive(out, std::chrono::milliseconds(1)),
                                asio::use_future);
        io.restart();
        io.run();
        if (f.get() != DetectionReceiver::Status::Event) return std::nullopt;
        return out;
    }
};

TEST_F(Pipeline, RepliesLogsCountsAndReports) {
    // At most two admitted queries per source in a 60-second window. Step two repeats step one's
    // name from the same source and is a dedup drop. After steps one and three are admitted, step
    // four, a new name from the same source, is a rate drop. Parse failures change no counter.
    auto ctx = context(10000, 2, 60);
    const auto U = Transport::Udp;
    const auto T = Transport::Tcp;
    const std::vector<Step> steps = {
        {"new name over UDP", U, "192.0.2.1", query(0x1234, "ab.cd", 1), Reply::Nxdomain, "DNS query received",
         {"\"qname\":\"ab.cd\"", "\"qtype\":\"1\"", "\"src\":\"192.0.2.1:5353\"", "\"level\":\"INFO\""}, 1, 0, 0},
        {"repeat from the same source", U, "192.0.2.1", query(0x1235, "ab.cd", 1), Reply::None, "Rate limited",
         {"\"qname\":\"ab.cd\"", "\"src\":\"192.0.2.1:5353\"", "\"level\":\"DEBUG\""}, 1, 0, 1},
        {"ANY over TCP", T, "192.0.2.1", query(0x2000, "Any.Case", 255, true), Reply::Refused, "DNS query received",
         {"\"qname\":\"Any.Case\"", "\"qtype\":\"255\"", "\"transport\":\"tcp\""}, 2, 0, 1},
        {"source over its rate", T, "192.0.2.1", query(0x2001, "third", 1), Reply::None, "Rate limited (TCP)",
         {"\"qname\":\"third\"", "\"src\":\"192.0.2.1:5353\""}, 2, 1, 1},
        {"11 bytes", U, "192.0.2.9", repeat(0, 11), Reply::None, "Failed to parse DNS query",
         {"\"e\":\"TooShort\"", "\"src\":\"192.0.2.9:5353\"", "\"level\":\"DEBUG\""}, 2, 1, 1},
        {"no question over TCP", T, "192.0.2.9", header(1, 0), Reply::None, "Failed to parse TCP DNS query",
         {"\"e\":\"NoQuestion\""}, 2, 1, 1},
        {"IPv6 source", U, "2001:db8::5", query(7, "v6.test", 28), Reply::Nxdomain, "DNS query received",
         {"\"src\":\"[2001:db8::5]:5353\"", "\"qtype\":\"28\""}, 3, 1, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        auto reply = process_query(ctx, s.message, asio::ip::make_address(s.source), 5353, s.transport);
        switch (s.reply) {
            case Reply::None: EXPECT_FALSE(reply.has_value()); break;
            case Reply::Nxdomain:
                ASSERT_TRUE(reply.has_value());
                // Byte 3 is the low byte of the flags, here RCODE 3 (NXDOMAIN), and byte 0 is the
                // high byte of the query's ID.
                EXPECT_EQ(reply->bytes()[3], 0x83);
                EXPECT_EQ(reply->bytes()[0], s.message[0]);
                break;
            case Reply::Refused:
                ASSERT_TRUE(reply.has_value());
                // 23 bytes is the 12-byte header plus the 11-byte OPT, present because this query
                // carried one; no question is copied.
                EXPECT_EQ(reply->size(), 23u);
                EXPECT_EQ(reply->bytes()[3], 0x85);
                break;
        }
        auto lines = logs.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("\"message\":\"") + s.log_message + "\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"target\":\"lurkmere_sink::dns::server\""), std::string::npos) << lines[0];
        for (const auto& f : s.log_fields) {
            EXPECT_NE(lines[0].find(f), std::string::npos) << f << " in " << lines[0];
        }
        // Only TCP lines carry a transport field.
        if (s.transport == Transport::Udp) {
            EXPECT_EQ(lines[0].find("\"transport\""), std::string::npos) << lines[0];
        }
        EXPECT_EQ(counters->dns.load(), s.dns);
        EXPECT_EQ(counters->rate_drops.load(), s.rate_drops);
        EXPECT_EQ(counters->dedup_drops.load(), s.dedup_drops);
        // An event is reported exactly for the queries that get a reply.
        EXPECT_EQ(next_event().has_value(), s.reply != Reply::None);
    }
    // DNS over TCP is counted under dns, not under the tcp or http counters.
    EXPECT_EQ(counters->tcp.load() + counters->http.load(), 0u);
}

TEST_F(Pipeline, EventCarriesTheQueryAndNode) {
    // A per-source limit of 100 and two different names keep both queries admitted.
    auto ctx = context(10000, 100, 60);
    for (auto transport : {Transport::Udp, Transport::Tcp}) {
        const bool tcp = transport == Transport::Tcp;
        const std::string name = tcp ? "Decoy.TCP.test" : "decoy.udp.test";
        ASSERT_TRUE(process_query(ctx, query(1, name, 28), asio::ip::make_address("198.51.100.4"), 40000, transport));
        auto e = next_event();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->protocol, "dns");
        EXPECT_EQ(e->detection_type, "DNS_QUERY");
        EXPECT_EQ(e->evidence_depth, "discovery");
        EXPECT_EQ(e->client_ip, "198.51.100.4");
        EXPECT_EQ(e->client_port, 40000);
        EXPECT_EQ(e->transport, tcp ? "tcp" : "udp");
        EXPECT_EQ(e->qname, name);
        EXPECT_EQ(e->qtype, 28);
        // qtype 28 is also reported by name, as AAAA.
        EXPECT_EQ(e->qtype_name, "AAAA");
        EXPECT_EQ(e->node_id, "node-7");
    }
}

// Repeats are keyed on the exact name bytes and the source address. Port, transport and qtype do
// not matter, letter case does, and once a 60-second window has passed the same name is admitted
// again.
TEST_F(Pipeline, LimiterSeesTheNameBytesAndTheSourceAddressOnly) {
    auto ctx = context(10000, 100, 60);
    auto ip = asio::ip::make_address("192.0.2.50");
    EXPECT_TRUE(process_query(ctx, query(1, "same.name", 1), ip, 1000, Transport::Udp));
    // Another port and another transport from the same address: still a repeat.
    EXPECT_FALSE(process_query(ctx, query(2, "same.name", 16), ip, 2000, Transport::Tcp));
    EXPECT_EQ(counters->dedup_drops.load(), 1u);
    EXPECT_TRUE(process_query(ctx, query(3, "SAME.name", 1), ip, 1000, Transport::Udp));
    now += std::chrono::seconds(60);
    EXPECT_TRUE(process_query(ctx, query(4, "SAME.name", 1), ip, 1000, Transport::Udp));
}

TEST_F(Pipeline, GlobalRateRefusalCountsAsRateDrop) {
    // A global limit of one admits only the first query. The second, from another address, is
    // refused as a rate drop, and its source is not tracked, so only one source is.
    auto ctx = context(1, 100, 60);
    EXPECT_TRUE(process_query(ctx, query(1, "a", 1), asio::ip::make_address("192.0.2.1"), 1, Transport::Udp));
    EXPECT_FALSE(process_query(ctx, query(2, "b", 1), asio::ip::make_address("192.0.2.2"), 1, Transport::Udp));
    EXPECT_EQ(counters->rate_drops.load(), 1u);
    EXPECT_EQ(counters->dedup_drops.load(), 0u);
    EXPECT_EQ(ctx.limiter->tracked_sources(), 1u);
}

}  // namespace
}  // namespace lurk::dns
