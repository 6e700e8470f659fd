// The metric data of one publication and the publisher's tick schedule, with a fake client and a
// clock moved by hand.
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "shipping/metrics_publisher.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace lurk;
using lurk::test::Behaviour;
using lurk::test::Clock;

namespace {

std::string render(const std::vector<aws::MetricDatum>& data) {
    std::string out;
    for (const auto& d : data) {
        if (!out.empty()) out += " ";
        out += d.metric_name;
        for (const auto& dim : d.dimensions) out += "[" + dim.name + "=" + dim.value + "]";
        out += "=" + aws::format_double(d.value) + "/" + d.unit;
    }
    return out;
}

TEST(MetricData, ContentAndOrderTable) {
    struct Case {
        const char* name;
        MetricCounts counts;
        const char* expected;
    } cases[] = {
        {"idle minute", {}, "TelemetryEventsShipped=0.0/Count TelemetryFlushFailures=0.0/Count "
                            "TelemetryQueueDrops=0.0/Count"},
        {"tcp detections of any plugin go under postgres",
         {.tcp = 7},
         "TelemetryEventsShipped=0.0/Count TelemetryFlushFailures=0.0/Count TelemetryQueueDrops=0.0/Count "
         "DetectionCount[Protocol=postgres]=7.0/Count"},
        {"dns only, with drops",
         {.dns = 4, .rate_drops = 2, .dedup_drops = 3, .events_shipped = 4},
         "TelemetryEventsShipped=4.0/Count TelemetryFlushFailures=0.0/Count TelemetryQueueDrops=0.0/Count "
         "DetectionCount[Protocol=dns]=4.0/Count RateLimitDrops=2.0/Count DedupDrops=3.0/Count"},
        {"all eight",
         {1, 2, 3, 4, 5, 6, 7, 8},
         "TelemetryEventsShipped=6.0/Count TelemetryFlushFailures=7.0/Count TelemetryQueueDrops=8.0/Count "
         "DetectionCount[Protocol=postgres]=1.0/Count DetectionCount[Protocol=dns]=2.0/Count "
         "DetectionCount[Protocol=http]=3.0/Count RateLimitDrops=4.0/Count DedupDrops=5.0/Count"},
        {"dedup only", {.dedup_drops = 1},
         "TelemetryEventsShipped=0.0/Count TelemetryFlushFailures=0.0/Count TelemetryQueueDrops=0.0/Count "
         "DedupDrops=1.0/Count"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(build_metric_data(c.counts)), c.expected) << c.name;
}

TEST(MetricData, HugeCountIsTheNearestDouble) {
    MetricCounts c{.http = (1ull << 53) + 1};
    auto data = build_metric_data(c);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[3].value, std::ldexp(1.0, 53));
}

TEST(MetricData, TakingZeroesEveryCounter) {
    DetectionCounters d;
    TelemetryStats s;
    d.tcp = 1, d.dns = 2, d.http = 3, d.rate_drops = 4, d.dedup_drops = 5;
    s.events_shipped = 6, s.flush_failures = 7, s.queue_drops = 8;
    auto c = take_counts(d, s);
    EXPECT_EQ((std::array{c.tcp, c.dns, c.http, c.rate_drops, c.dedup_drops, c.events_shipped, c.flush_failures,
                          c.queue_drops}),
              (std::array<std::uint64_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    auto z = take_counts(d, s);
    EXPECT_EQ(z.tcp + z.dns + z.http + z.rate_drops + z.dedup_drops + z.events_shipped + z.flush_failures +
                  z.queue_drops,
              0u);
}

// The publisher on a context the test runs by hand, against a clock the test moves: every tick
// time is exact.
struct Publisher {
    asio::io_context io;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<test::FakeMetricsClient> client = std::make_shared<test::FakeMetricsClient>();
    std::shared_ptr<DetectionCounters> counters = std::make_shared<DetectionCounters>();
    std::shared_ptr<TelemetryStats> stats = std::make_shared<TelemetryStats>();
    Clock::time_point started;

    Publisher() { client->clock = clock; }
    void start(Clock::duration interval) {
        started = clock->now();
        asio::co_spawn(io, run_metrics_publisher(client, counters, stats, interval, clock), asio::detached);
        io.poll();
    }
    // Moves the clock on and runs whatever that wakes.
    std::size_t advance(Clock::duration d) {
        clock->advance(d, io);
        return client->snapshot().size();
    }
};

TEST(MetricsPublisher, FirstTickAtOnceThenEachPeriodCarriesItsOwnCounts) {
    test::LogCapture logs("lurkmere_sink::metrics=debug");
    Publisher p;
    p.client->script = {Behaviour::Succeed, Behaviour::Fail, Behaviour::Succeed};
    // Counted before the publisher's first tick: part of the first publication.
    p.counters->tcp = 5;
    p.counters->tcp += 2;
    p.start(600ms);
    ASSERT_EQ(p.client->snapshot().size(), 1u);
    // Counted during the second period, whose publication fails: lost, never re-sent.
    p.counters->dns += 3;
    p.stats->events_shipped += 3;
    // Ticks sit on the start + k * period grid: nothing before it, one at it.
    ASSERT_EQ(p.advance(599ms), 1u);
    ASSERT_EQ(p.advance(1ms), 2u);
    p.counters->http += 1;
    ASSERT_EQ(p.advance(599ms), 2u);
    ASSERT_EQ(p.advance(1ms), 3u);
    auto puts = p.client->snapshot();
    EXPECT_EQ(puts[0].start, p.started);
    EXPECT_EQ(puts[0].ns, "Lurkmere");
    EXPECT_EQ(render(puts[0].data), "TelemetryEventsShipped=0.0/Count TelemetryFlushFailures=0.0/Count "
                                    "TelemetryQueueDrops=0.0/Count DetectionCount[Protocol=postgres]=7.0/Count");
    EXPECT_EQ(render(puts[1].data), "TelemetryEventsShipped=3.0/Count TelemetryFlushFailures=0.0/Count "
                                    "TelemetryQueueDrops=0.0/Count DetectionCount[Protocol=dns]=3.0/Count");
    EXPECT_EQ(render(puts[2].data), "TelemetryEventsShipped=0.0/Count TelemetryFlushFailures=0.0/Count "
                                    "TelemetryQueueDrops=0.0/Count DetectionCount[Protocol=http]=1.0/Count");
    EXPECT_EQ(puts[1].start - p.started, 600ms);
    EXPECT_EQ(puts[2].start - p.started, 1200ms);

    auto ok = logs.with_message("Published metrics to CloudWatch");
    ASSERT_GE(ok.size(), 2u);
    EXPECT_EQ(ok[0].at("level").as_string(), "DEBUG");
    EXPECT_EQ(ok[0].at("target").as_string(), "lurkmere_sink::metrics");
    EXPECT_EQ(ok[0].at("tcp").to_number<int>(), 7);
    EXPECT_EQ(ok[0].at("dns").to_number<int>(), 0);
    EXPECT_EQ(ok[1].at("http").to_number<int>(), 1);
    for (auto f : {"rate_drops", "dedup_drops"}) EXPECT_EQ(ok[0].at(f).to_number<int>(), 0);
    auto failed = logs.with_message("Failed to publish metrics to CloudWatch");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("level").as_string(), "ERROR");
    EXPECT_NE(std::string(failed[0].at("e").as_string()).find("no credentials found"), std::string::npos);
}

TEST(MetricsPublisher, OverdueTicksFollowASlowPublicationAtOnce) {
    Publisher p;
    // The first call takes 2.5 periods: the ticks due at 400 and 800 ms are delivered back to
    // back when it ends, and the one due at 1200 ms keeps its place on the grid.
    p.client->delay_first = 1000ms;
    p.start(400ms);
    ASSERT_EQ(p.advance(999ms), 0u);
    ASSERT_EQ(p.advance(1ms), 3u);
    ASSERT_EQ(p.advance(199ms), 3u);
    ASSERT_EQ(p.advance(1ms), 4u);
    auto puts = p.client->snapshot();
    EXPECT_EQ(puts[0].end - p.started, 1000ms);
    EXPECT_EQ(puts[1].start, puts[0].end);
    EXPECT_EQ(puts[2].start, puts[1].end);
    EXPECT_EQ(puts[3].start - p.started, 1200ms);
}

}  // namespace
