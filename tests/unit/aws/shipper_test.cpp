// Batching of the CloudWatch Logs shipper against a fake client, in real time. Where a test
// measures a gap the timings are scaled up, so a loaded machine cannot fire the idle tick early.
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "telemetry/cloudwatch_shipper.hpp"
#include "fakes.hpp"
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

// One shipper over a real detection queue, driven by a thread of its own.
struct Harness {
    asio::io_context io;
    std::shared_ptr<TelemetryStats> stats = std::make_shared<TelemetryStats>();
    std::shared_ptr<test::FakeLogsClient> client = std::make_shared<test::FakeLogsClient>();
    std::optional<TelemetrySink> sink;
    std::optional<DetectionReceiver> receiver;
    std::atomic<bool> ended{false};
    std::thread thread;

    Harness() {
        auto ch = make_telemetry_channel(io.get_executor(), 10000, stats);
        sink.emplace(std::move(ch.sink));
        receiver.emplace(std::move(ch.receiver));
    }
    void start(ShipperTiming timing = {}, std::uint64_t flush_interval_ms = 500) {
        TelemetryConfig cfg{"/lurkmere/detections", "sink", {}, {}};
        cfg.flush_interval_ms = flush_interval_ms;
        auto ex = receiver->executor();
        asio::co_spawn(ex, run_cloudwatch_shipper(std::move(*receiver), client, std::move(cfg), stats, timing),
                       [this](std::exception_ptr) { ended = true; });
        thread = std::thread([this] { io.run_for(60s); });
    }
    void send(int n) { sink->send(dns_event(n)); }
    bool wait_puts(std::size_t n, Clock::duration limit = 5s) {
        for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms))
            if (client->snapshot().size() >= n) return true;
        return false;
    }
    ~Harness() {
        sink.reset();
        for (auto until = Clock::now() + 2s; !ended && Clock::now() < until;) std::this_thread::sleep_for(5ms);
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

TEST(CloudWatchShipper, FullBatchesGoAtTheHundredthEventAndTheRestAfterTheIdleTick) {
    Harness h;
    const auto before = unix_millis_now();
    for (int i = 0; i < 250; ++i) h.send(i);
    h.start();
    ASSERT_TRUE(h.wait_puts(3));
    std::this_thread::sleep_for(300ms);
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

TEST(CloudWatchShipper, EventAfterAQuietSpellGoesAloneAtOnce) {
    Harness h;
    // The idle tick is longer than the wait below so only the 500 ms rule can send the event.
    h.start({.idle_tick = 800ms, .flush_timeout = 10s}, 500);
    std::this_thread::sleep_for(700ms);
    const auto sent = Clock::now();
    h.send(1);
    ASSERT_TRUE(h.wait_puts(1));
    auto puts = h.client->snapshot();
    EXPECT_EQ(sizes(puts), (std::vector<std::size_t>{1}));
    EXPECT_LT(puts[0].at - sent, 400ms);
}

TEST(CloudWatchShipper, TwoCloseEventsWaitForTheIdleTickTogether) {
    Harness h;
    // Interval far longer than the run: only the idle tick can send.
    h.start({.idle_tick = 300ms, .flush_timeout = 10s}, 60000);
    const auto t0 = Clock::now();
    h.send(1);
    std::this_thread::sleep_for(100ms);
    h.send(2);
    const auto second = Clock::now();
    ASSERT_TRUE(h.wait_puts(1));
    std::this_thread::sleep_for(500ms);
    auto puts = h.client->snapshot();
    ASSERT_EQ(sizes(puts), (std::vector<std::size_t>{2}));
    // Sent one idle tick after the second event, not at once.
    EXPECT_GE(puts[0].at - second, 250ms);
    EXPECT_LT(puts[0].at - second, 900ms);
    EXPECT_GT(puts[0].at - t0, 350ms);
}

TEST(CloudWatchShipper, SteadyTrickleIsSentByTheIntervalRule) {
    Harness h;
    // Events every 60 ms never let a 400 ms idle tick expire; batches go when an event lands
    // more than 1000 ms after the previous flush.
    h.start({.idle_tick = 400ms, .flush_timeout = 10s}, 1000);
    const auto t0 = Clock::now();
    int sent = 0;
    while (Clock::now() - t0 < 2600ms && sent < 100) {
        h.send(sent++);
        std::this_thread::sleep_for(60ms);
    }
    const auto trickle_end = Clock::now();
    ASSERT_TRUE(h.wait_puts(3));
    std::this_thread::sleep_for(700ms);
    auto puts = h.client->snapshot();
    ASSERT_GE(puts.size(), 3u);
    std::size_t total = 0;
    auto prev = t0;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        total += puts[i].events.size();
        if (puts[i].at < trickle_end) {
            // The shipper's own start, the first reference, comes a moment before t0.
            EXPECT_GT(puts[i].at - prev, i == 0 ? 900ms : 1000ms) << "batch " << i;
            EXPECT_GT(puts[i].events.size(), 5u) << "batch " << i;
        }
        prev = puts[i].at;
    }
    EXPECT_EQ(total, static_cast<std::size_t>(sent));
    // The last events leave after the trickle stops, by the idle tick.
    EXPECT_GE(puts.back().at, trickle_end);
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
        const auto t0 = Clock::now();
        h.send(1);
        h.send(2);
        h.send(3);
        ASSERT_TRUE(h.wait_puts(1));
        // Events that arrive while the call is in flight wait in the queue.
        h.send(4);
        ASSERT_TRUE(h.wait_puts(2, 4s));
        std::this_thread::sleep_for(200ms);
        auto puts = h.client->snapshot();
        ASSERT_EQ(puts.size(), 2u);
        EXPECT_EQ(sizes(puts), (std::vector<std::size_t>{3, 1}));
        if (c.first == Behaviour::Hang) {
            EXPECT_GE(puts[1].at - t0, 950ms);
            EXPECT_LT(puts[1].at - t0, 3s);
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
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(h.client->snapshot().empty());
    h.sink.reset();
    ASSERT_TRUE(h.wait_puts(1, 2s));
    for (auto until = Clock::now() + 2s; !h.ended && Clock::now() < until;) std::this_thread::sleep_for(5ms);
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
