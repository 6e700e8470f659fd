// Hot paths of every detection: event serialisation, the sink's hand-off, a filtered log event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"
#include "telemetry/sink.hpp"

namespace asio = boost::asio;
using namespace lurk;

static DetectionEvent typical_tcp_event() {
    DetectionEvent e = DetectionEvent::make("postgresql", "203.0.113.77", 51544);
    e.username = "tw_backup_admin";
    e.database = "customers";
    e.application = "psql";
    e.evidence_depth = "attribution";
    e.raw_params = {{"user", "tw_backup_admin"}, {"database", "customers"}, {"application_name", "psql"},
                    {"client_encoding", "UTF8"}};
    return e;
}

static void BM_ToJson(benchmark::State& state) {
    DetectionEvent e = typical_tcp_event();
    for (auto _ : state) benchmark::DoNotOptimize(e.to_json());
}
BENCHMARK(BM_ToJson);

static std::atomic<std::uint64_t> g_consumed{0};

static asio::awaitable<void> drain(DetectionReceiver& rx) {
    DetectionEvent e;
    while (co_await rx.receive(e) == DetectionReceiver::Status::Event) g_consumed.fetch_add(1, std::memory_order_relaxed);
}

// A queue with a consumer thread that keeps it drained, as the shipper does; lives for the run.
struct Drained {
    asio::io_context io;
    std::shared_ptr<TelemetryStats> stats = std::make_shared<TelemetryStats>();
    TelemetryChannel ch = make_telemetry_channel(io.get_executor(), 10000, stats);
    Drained() {
        asio::co_spawn(ch.receiver.executor(), drain(ch.receiver), asio::detached);
        std::thread([this] { io.run(); }).detach();
    }
};

static Drained& drained() {
    static Drained* d = new Drained();
    return *d;
}

static std::atomic<std::uint64_t> g_sent{0};

// The hand-off alone: filter, ring slot, move, wake check. Each send moves in a whole event, copied
// from a typical one in batches while the timer is stopped, so the measure holds no allocation and
// no emptied event. Every batch the timer also waits for the consumer to catch up, so what is
// measured is a send into a queue with room, not the drop path.
static void BM_SinkSend(benchmark::State& state) {
    constexpr std::size_t kBatch = 2048;
    TelemetrySink sink = drained().ch.sink;
    const DetectionEvent typical = DetectionEvent::new_dns("203.0.113.9", 5353, "udp", "a1b2c3.canary.example", 1);
    std::vector<DetectionEvent> batch(kBatch, typical);
    const std::uint64_t drops_before = drained().stats->queue_drops.load();
    std::size_t n = 0;
    for (auto _ : state) {
        sink.send(std::move(batch[n % kBatch]));
        if (++n % kBatch == 0) {
            state.PauseTiming();
            g_sent.fetch_add(kBatch);
            while (g_consumed.load() + drained().stats->queue_drops.load() < g_sent.load()) std::this_thread::yield();
            std::fill(batch.begin(), batch.end(), typical);
            state.ResumeTiming();
        }
    }
    g_sent.fetch_add(n % kBatch);
    if (state.thread_index() == 0)
        state.counters["drops"] = static_cast<double>(drained().stats->queue_drops.load() - drops_before);
}
BENCHMARK(BM_SinkSend)->Threads(1)->Threads(8)->UseRealTime();

static void BM_RejectedLogEvent(benchmark::State& state) {
    static constinit log::Target kTarget{"lurkmere_sink::tcp::server"};
    log::install({"", false, false}, {});
    std::string peer = "198.51.100.1:4000";
    for (auto _ : state) {
        LURK_DEBUG(kTarget, "Connection handling failed", log::debug("e", peer), log::text("protocol", "redis"),
                   log::display("peer_addr", peer));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RejectedLogEvent);

BENCHMARK_MAIN();
