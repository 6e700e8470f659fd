#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "telemetry/sink.hpp"

namespace asio = boost::asio;

namespace lurk {
namespace {

// Captures the log lines written while it lives (JSON layout, telemetry at DEBUG).
struct LogCapture {
    std::vector<std::string> lines;
    std::mutex m;
    LogCapture() {
        log::install({"lurkmere_sink::telemetry=debug", true, false}, {});
        log::set_writer([this](std::string_view l) {
            std::lock_guard g(m);
            lines.emplace_back(l);
        });
    }
    ~LogCapture() { log::set_writer({}); }
    std::size_t count(std::string_view needle) {
        std::lock_guard g(m);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
    }
};

DetectionEvent tcp_event(StaticText protocol, std::optional<std::string> user) {
    DetectionEvent e = DetectionEvent::make(protocol, "127.0.0.1", 1);
    e.username = std::move(user);
    return e;
}

DetectionReceiver::Status receive(asio::io_context& io, DetectionReceiver& rx, DetectionEvent& out,
                                  std::chrono::milliseconds timeout) {
    auto f = asio::co_spawn(rx.executor(), rx.receive(out, timeout), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

TEST(TelemetrySink, TripwireFilter) {
    struct Row {
        StaticText transport, protocol;
        std::optional<std::string> user;
        bool queued;
    };
    const std::vector<Row> rows{
        {"tcp", "ftp", "tw_", true},      {"tcp", "ftp", "tw_admin", true}, {"tcp", "ftp", "tw", false},
        {"tcp", "ftp", "Tw_admin", false}, {"tcp", "ftp", "TW_x", false},   {"tcp", "ftp", std::nullopt, false},
        {"tcp", "ftp", "", false},         {"tcp", "http", std::nullopt, true}, {"tcp", "dns", std::nullopt, true},
        {"udp", "dns", std::nullopt, true}, {"udp", "ftp", "admin", true},  {"tcp", "https", std::nullopt, false},
    };
    LogCapture logs;
    for (const Row& r : rows) {
        asio::io_context io;
        auto stats = std::make_shared<TelemetryStats>();
        auto ch = make_telemetry_channel(io.get_executor(), 4, stats);
        DetectionEvent e = tcp_event(r.protocol, r.user);
        e.transport = r.transport;
        ch.sink.send(std::move(e));
        DetectionEvent out;
        auto status = receive(io, ch.receiver, out, std::chrono::milliseconds(1));
        EXPECT_EQ(status == DetectionReceiver::Status::Event, r.queued) << r.transport << " " << r.protocol;
        EXPECT_EQ(stats->queue_drops.load(), 0u);
    }
    EXPECT_EQ(logs.count("Dropping non-tripwire TCP detection"), 6u);
}

TEST(TelemetrySink, FullQueueDropsAndWarnsAtPowersOfTwo) {
    LogCapture logs;
    asio::io_context io;
    auto stats = std::make_shared<TelemetryStats>();
    auto ch = make_telemetry_channel(io.get_executor(), 10000, stats);
    for (int i = 0; i < 10000; ++i) ch.sink.send(tcp_event("ftp", "tw_x"));
    EXPECT_EQ(stats->queue_drops.load(), 0u);
    for (int i = 0; i < 17; ++i) ch.sink.send(tcp_event("ftp", "tw_x"));
    EXPECT_EQ(stats->queue_drops.load(), 17u);
    EXPECT_EQ(logs.count("telemetry queue full"), 5u);  // 1, 2, 4, 8, 16
    for (int n : {1, 2, 4, 8, 16}) EXPECT_EQ(logs.count("\"total_drops\":" + std::to_string(n) + "}"), 1u) << n;
    EXPECT_EQ(logs.count("\"total_drops\":3}"), 0u);
}

TEST(TelemetrySink, SendAfterShipperIsGoneIsCountedAsDrop) {
    asio::io_context io;
    auto stats = std::make_shared<TelemetryStats>();
    auto ch = make_telemetry_channel(io.get_executor(), 8, stats);
    { DetectionReceiver gone = std::move(ch.receiver); }
    ch.sink.send(tcp_event("dns", std::nullopt));
    EXPECT_EQ(stats->queue_drops.load(), 1u);
}

TEST(DetectionReceiver, TimeoutEventAndEnd) {
    asio::io_context io;
    auto ch = make_telemetry_channel(io.get_executor(), 8, std::make_shared<TelemetryStats>());
    DetectionEvent out;
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Timeout);
    ch.sink.send(tcp_event("ftp", "tw_1"));
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Event);
    EXPECT_EQ(out.username, "tw_1");
    {
        TelemetrySink copy = ch.sink;
        copy.send(tcp_event("ftp", "tw_2"));
    }
    { TelemetrySink last = std::move(ch.sink); }
    // A queued event is still delivered after the last sink is gone; then the queue ends.
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Event);
    EXPECT_EQ(out.username, "tw_2");
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Ended);
}

// No timeout: only producers' wake-ups and the end of the queue resume this.
asio::awaitable<void> drain(DetectionReceiver& rx, std::atomic<int>& received) {
    DetectionEvent e;
    while (co_await rx.receive(e) == DetectionReceiver::Status::Event) received.fetch_add(1);
}

TEST(DetectionReceiver, WakesForEventsFromOtherThreadsWithoutLoss) {
    asio::io_context io;
    auto stats = std::make_shared<TelemetryStats>();
    auto ch = make_telemetry_channel(io.get_executor(), 10000, stats);
    constexpr int kThreads = 8, kEach = 2000;
    std::atomic<int> received{0};
    asio::co_spawn(ch.receiver.executor(), drain(ch.receiver, received), asio::detached);
    std::thread consumer([&] { io.run(); });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([sink = ch.sink] {
            for (int i = 0; i < kEach; ++i) {
                sink.send(DetectionEvent::make("dns", "1.1.1.1", 1));
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    for (auto& p : producers) p.join();
    { TelemetrySink last = std::move(ch.sink); }
    consumer.join();
    EXPECT_EQ(received.load(), kThreads * kEach - static_cast<int>(stats->queue_drops.load()));
}

TEST(DetectionCounters, ConcurrentIncrementsAllLand) {
    DetectionCounters c;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) count_one(c.tcp);
        });
    std::uint64_t taken = 0;
    for (int i = 0; i < 100; ++i) taken += c.tcp.exchange(0);
    for (auto& t : ts) t.join();
    taken += c.tcp.exchange(0);
    EXPECT_EQ(taken, 80000u);
}

}  // namespace
}  // namespace lurk
