// Batching of the CloudWatch Logs shipper against a fake client and a clock moved by hand.
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "shipping/cloudwatch_shipper.hpp"
#include "util/time.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace lurk;
using lurk::test::Behaviour;
using lurk::test::Clock;

namespace {

DetectionEvent dns_event(int n) {
    return DetectionEvent::new_dns("192.0.2." + std::to_string(n % 250), static_cast<std::uint16_t>(1000 + n), "udp",
                                   "q" + std::to_string(n) + ".example.test", 1);
}

std::vector<std::size_t> sizes(const std::vector<test::FakeLogsClient::Put>& puts) {
    std::vector<std::size_t> out;
    for (const auto& p : puts) out.push_back(p.events.size());
    return out;
}

// One shipper over a real detection queue, on a context the test runs by hand, against a clock
// the test moves: every flush time is exact.
struct Harness {
    asio::io_context io;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<TelemetryStats> stats = std::make_shared<TelemetryStats>();
    std::shared_ptr<test::FakeLogsClient> client = std::make_shared<test::FakeLogsClient>();
    std::optional<TelemetrySink> sink;
    std::optional<DetectionReceiver> receiver;
    bool ended = false;

    Harness() {
        client->clock = clock;
        auto ch = make_telemetry_channel(io.get_executor(), 10000, stats, clock);
        sink.emplace(std::move(ch.sink));
        receiver.emplace(std::move(ch.receiver));
    }
    void start(ShipperTiming timing = {}, std::uint64_t flush_interval_ms = 500) {
        TelemetryConfig cfg{"/lurkmere/detections", "sink", {}, {}};
        cfg.flush_interval_ms = flush_interval_ms;
        auto ex = receiver->executor();
        asio::co_spawn(ex, run_cloudwatch_shipper(std::move(*receiver), client, std::move(cfg), stats, timing),
                       [this](std::exception_ptr) { ended = true; });
        poll();
    }
    void poll() {
        io.restart();
        io.poll();
    }
    // An event arrives now and the shipper takes it.
    void send(int n) {
        sink->send(dns_event(n));
        poll();
    }
    // Moves the clock on and runs whatever that wakes; the number of PutLogEvents calls so far.
    std::size_t advance(Clock::duration d) {
        clock->advance(d, io);
        return client->snapshot().size();
    }
    void end() {
        sink.reset();
        poll();
    }
    ~Harness() {
        if (sink) end();
    }
};

TEST(CloudWatchShipper, FullBatchesGoAtTheHundredthEventAndTheRestAfterTheIdleTick) {
    Harness h;
    const auto before = unix_millis_now();
    for (int i = 0; i < 250; ++i) h.sink->send(dns_event(i));
    h.start();
    EXPECT_EQ(sizes(h.client->snapshot()), (std::vector<std::size_t>{100, 100}));
    ASSERT_EQ(h.advance(99ms), 2u);
    ASSERT_EQ(h.advance(1ms), 3u);
    auto puts = h.client->snapshot();
    EXPECT_EQ(sizes(puts), (std::vector<std::size_t>{100, 100, 50}));
    // Queue order is kept across batches, each message is the event's JSON, and the timestamp
    // is the wall clock at dequeue time.
    int n = 0;
    std::int64_t prev = 0;
    for (const auto& p : puts) {
        for (const auto& e : p.events) {
            EXPECT_TRUE(e.message.starts_with("{\"protocol\":\"dns\"")) << e.message;
            EXPECT_NE(e.message.find("\"qname\":\"q" + std::to_string(n) + ".example.test\""), std::string::npos);
            EXPECT_GE(e.timestamp, before);
            EXPECT_LE(e.timestamp, unix_millis_now());
            EXPECT_GE(e.timestamp, prev);
            prev = e.timestamp;
            ++n;
        }
    }
    EXPECT_EQ(n, 250);
    EXPECT_EQ(h.stats->events_shipped.load(), 250u);
    EXPECT_EQ(h.stats->flush_failures.load(), 0u);
}

// Long captured texts: a batch goes before its messages (26 bytes each added) would pass the
// service's 1 MiB request limit, which would refuse the whole batch.
TEST(CloudWatchShipper, BatchesStayWithinTheServiceByteLimit) {
    Harness h;
    const std::string long_name(20'000, 'a');
    for (int i = 0; i < 100; ++i) {
        auto e = dns_event(i);
        e.qname = long_name + std::to_string(i);
        h.sink->send(std::move(e));
    }
    h.start();
    h.advance(100ms);
    const auto puts = h.client->snapshot();
    ASSERT_GE(puts.size(), 2u);
    std::size_t events = 0;
    for (const auto& p : puts) {
        std::size_t bytes = 0;
        for (const auto& e : p.events) {
            bytes += e.message.size() + 26;
            EXPECT_NE(e.message.find(long_name + std::to_string(events) + "\""), std::string::npos) << events;
            ++events;
        }
        EXPECT_LE(bytes, 1'048'576u);
    }
    // Only the byte limit split them: every batch but the last was full to within one event.
    for (std::size_t i = 0; i + 1 < puts.size(); ++i) EXPECT_GT(puts[i].events.size(), 40u);
    EXPECT_EQ(events, 100u);
    EXPECT_EQ(h.stats->events_shipped.load(), 100u);
}

TEST(CloudWatchShipper, EventAfterAQuietSpellGoesAloneAtOnce) {
    Harness h;
    // The idle tick is longer than the wait below so only the 500 ms rule can send the event.
    h.start({.idle_tick = 800ms, .flush_timeout = 10s}, 500);
    ASSERT_EQ(h.advance(700ms), 0u);
    const auto sent = h.clock->now();
    h.send(1);
    auto puts = h.client->snapshot();
    ASSERT_EQ(sizes(puts), (std::vector<std::size_t>{1}));
    EXPECT_EQ(puts[0].at, sent);
}

TEST(CloudWatchShipper, TwoCloseEventsWaitForTheIdleTickTogether) {
    Harness h;
    // Interval far longer than the run: only the idle tick can send.
    h.start({.idle_tick = 300ms, .flush_timeout = 10s}, 60000);
    const auto t0 = h.clock->now();
    h.send(1);
    ASSERT_EQ(h.advance(100ms), 0u);
    h.send(2);
    const auto second = h.clock->now();
    // Sent one idle tick after the second event, not at once.
    ASSERT_EQ(h.advance(299ms), 0u);
    ASSERT_EQ(h.advance(1ms), 1u);
    ASSERT_EQ(h.advance(500ms), 1u);
    auto puts = h.client->snapshot();
    ASSERT_EQ(sizes(puts), (std::vector<std::size_t>{2}));
    EXPECT_EQ(puts[0].at - second, 300ms);
    EXPECT_EQ(puts[0].at - t0, 400ms);
}

TEST(CloudWatchShipper, SteadyTrickleIsSentByTheIntervalRule) {
    Harness h;
    // Events every 60 ms never let a 400 ms idle tick expire; batches go when an event lands
    // more than 1000 ms after the previous flush.
    h.start({.idle_tick = 400ms, .flush_timeout = 10s}, 1000);
    const auto t0 = h.clock->now();
    int sent = 0;
    while (h.clock->now() - t0 < 2600ms && sent < 100) {
        h.send(sent++);
        h.advance(60ms);
    }
    const auto trickle_end = h.clock->now();
    ASSERT_EQ(h.advance(700ms), 3u);
    auto puts = h.client->snapshot();
    std::size_t total = 0;
    auto prev = t0;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        total += puts[i].events.size();
        if (puts[i].at < trickle_end) {
            // The first event more than 1000 ms after the previous flush (the shipper's start).
            EXPECT_EQ(puts[i].at - prev, 1020ms) << "batch " << i;
            EXPECT_GT(puts[i].events.size(), 5u) << "batch " << i;
        }
        prev = puts[i].at;
    }
    EXPECT_EQ(total, static_cast<std::size_t>(sent));
    // The last events leave after the trickle stops, one idle tick after the last of them.
    EXPECT_GE(puts.back().at, trickle_end);
    EXPECT_EQ(puts.back().at - (t0 + (sent - 1) * 60ms), 400ms);
}

TEST(CloudWatchShipper, FailuresAndTimeOutsDropTheBatchAndTheShipperGoesOn) {
    struct Case {
        Behaviour first;
        const char* message;
    } cases[] = {
        {Behaviour::Fail, "Failed to send telemetry to CloudWatch (batch dropped)"},
        {Behaviour::Hang, "Telemetry flush to CloudWatch timed out (batch dropped)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test::LogCapture logs("lurkmere_sink::telemetry=info");
        Harness h;
        h.client->script = {c.first, Behaviour::Succeed};
        h.start({.idle_tick = 100ms, .flush_timeout = 1s});
        const auto t0 = h.clock->now();
        h.send(1);
        h.send(2);
        h.send(3);
        ASSERT_EQ(h.advance(100ms), 1u);
        // Events that arrive while the call is in flight wait in the queue.
        h.send(4);
        if (c.first == Behaviour::Hang) {
            // The call is abandoned at its time-out, not before.
            ASSERT_EQ(h.advance(999ms), 1u);
            ASSERT_EQ(h.advance(1ms), 1u);
            EXPECT_EQ(h.stats->flush_failures.load(), 1u);
        }
        ASSERT_EQ(h.advance(100ms), 2u);
        ASSERT_EQ(h.advance(200ms), 2u);
        auto puts = h.client->snapshot();
        EXPECT_EQ(sizes(puts), (std::vector<std::size_t>{3, 1}));
        if (c.first == Behaviour::Hang) {
            EXPECT_EQ(puts[1].at - t0, 1200ms);
        }
        EXPECT_EQ(h.stats->flush_failures.load(), 1u);
        EXPECT_EQ(h.stats->events_shipped.load(), 1u);
        auto lines = logs.with_message(c.message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].at("level").as_string(), "ERROR");
        EXPECT_EQ(lines[0].at("target").as_string(), "lurkmere_sink::telemetry");
        EXPECT_EQ(lines[0].at("count").to_number<int>(), 3);
        if (c.first == Behaviour::Hang) {
            EXPECT_EQ(lines[0].at("timeout_s").to_number<int>(), 1);
        } else {
            EXPECT_NE(std::string(lines[0].at("e").as_string()).find("ResourceNotFoundException"), std::string::npos);
        }
        auto ok = logs.with_message("Flushed telemetry events to CloudWatch");
        ASSERT_EQ(ok.size(), 1u);
        EXPECT_EQ(ok[0].at("count").to_number<int>(), 1);
    }
}

TEST(CloudWatchShipper, QueueEndFlushesTheLastBatchAndEnds) {
    Harness h;
    h.start({.idle_tick = 5s, .flush_timeout = 10s}, 60000);
    h.send(1);
    h.send(2);
    EXPECT_EQ(h.advance(100ms), 0u);
    EXPECT_FALSE(h.ended);
    h.end();
    EXPECT_TRUE(h.ended);
    EXPECT_EQ(sizes(h.client->snapshot()), (std::vector<std::size_t>{2}));
}

TEST(CloudWatchShipper, EmptyFlushSendsNothing) {
    asio::io_context io;
    test::FakeLogsClient client;
    TelemetryStats stats;
    std::vector<aws::InputLogEvent> batch;
    asio::co_spawn(io, flush_to_cloudwatch(client, "g", "s", batch, stats), asio::detached);
    io.run_for(1s);
    EXPECT_TRUE(client.snapshot().empty());
    EXPECT_EQ(stats.events_shipped.load() + stats.flush_failures.load(), 0u);
}

}  // namespace
