// RateLimiter::check on its hot paths: an allowed report from one source, a table of many sources,
// a refusal by the global rate, and the same under contention from several threads; and the longest
// check while the table's idle sources are purged.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "dns/rate_limit.hpp"

namespace {

// Passed as the first two constructor arguments wherever a benchmark must not be refused by them.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Gives n distinct names, e.g. names(2) gives host-0 and host-1 under .decoy.example.test.
std::vector<std::string> names(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("host-" + std::to_string(i) + ".decoy.example.test");
    return out;
}

boost::asio::ip::address v4(std::uint32_t i) { return boost::asio::ip::address_v4(0x0A000000u + i); }

void BM_CheckAllowedOneSource(benchmark::State& state) {
    lurk::RateLimiter limiter(kNoLimit, kNoLimit, 0);
    const auto ns = names(64);
    const auto src = v4(1);
    std::size_t i = 0;
    for (auto _ : state) {
        // i & 63 cycles through the 64 names, so consecutive checks from the one source never
        // carry the same name.
        auto d = limiter.check(src, lurk::as_bytes(ns[i++ & 63]));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_CheckAllowedOneSource);

void BM_CheckDuplicate(benchmark::State& state) {
    lurk::RateLimiter limiter(kNoLimit, kNoLimit, 60);
    const std::string name = "same.decoy.example.test";
    const auto src = v4(1);
    for (auto _ : state) {
        auto d = limiter.check(src, lurk::as_bytes(name));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_CheckDuplicate);

void BM_CheckManySources(benchmark::State& state) {
    const auto sources = static_cast<std::uint32_t>(state.range(0));
    lurk::RateLimiter limiter(kNoLimit, kNoLimit, 60);
    const auto ns = names(64);
    std::uint32_t i = 0;
    for (auto _ : state) {
        // i % sources picks the source and i / sources the name, so a source gets a new name only
        // after a full sweep. With 1024 sources, check 1024 is source 0 with name 1.
        auto d = limiter.check(v4(i % sources), lurk::as_bytes(ns[(i / sources) & 63]));
        benchmark::DoNotOptimize(d);
        ++i;
    }
}
BENCHMARK(BM_CheckManySources)->Arg(1024)->Arg(100000);

void BM_CheckGlobalRefusal(benchmark::State& state) {
    // The first argument is 0 here, against kNoLimit elsewhere, so each check meets the global
    // refusal.
    lurk::RateLimiter limiter(0, kNoLimit, 60);
    const std::string name = "x.decoy.example.test";
    const auto src = v4(1);
    for (auto _ : state) {
        auto d = limiter.check(src, lurk::as_bytes(name));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_CheckGlobalRefusal);

std::unique_ptr<lurk::RateLimiter> g_shared;

void BM_CheckContended(benchmark::State& state) {
    // Only thread 0 builds the shared limiter. The library starts all threads' timed loops
    // together, so the limiter exists before any check.
    if (state.thread_index() == 0) g_shared = std::make_unique<lurk::RateLimiter>(kNoLimit, kNoLimit, 0);
    const auto ns = names(64);
    // Each thread uses its own source, so the threads contend on the shared table rather than on
    // one source's entry.
    const auto src = v4(static_cast<std::uint32_t>(state.thread_index()));
    std::size_t i = 0;
    for (auto _ : state) {
        auto d = g_shared->check(src, lurk::as_bytes(ns[i++ & 63]));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_CheckContended)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A table of range(0) sources all idle at once: the checks that follow (from one more source) purge
// them. Reported: the longest of those checks and how many it took until the table was empty.
void BM_PurgeStall(benchmark::State& state) {
    const auto sources = static_cast<std::uint32_t>(state.range(0));
    const std::string name = "host-0000.decoy.example.test";
    double longest_us = 0, checks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lurk::RateLimiter::Instant now{};
        {
            // The limiter reads its time from this lambda, so the clock moves only when the
            // benchmark changes now.
            lurk::RateLimiter limiter(kNoLimit, kNoLimit, 60, [&] { return now; });
            for (std::uint32_t i = 0; i < sources; ++i) (void)limiter.check(v4(i), lurk::as_bytes(name));
            // Moving 61 seconds against the 60 given to the constructor makes every filled source
            // idle at once.
            now += std::chrono::seconds(61);
            state.ResumeTiming();
            std::uint32_t n = 0;
            // Stops when only the probing source is left. As a bound, it also stops after sources
            // checks in case the table never empties.
            while (limiter.tracked_sources() > 1 && n < sources) {
                const auto t0 = std::chrono::steady_clock::now();
                // Each check uses a new name, so none repeats the one before it.
                auto d = limiter.check(v4(sources + 1), lurk::as_bytes(name + std::to_string(n)));
                const auto t1 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(d);
                longest_us = std::max(longest_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
                ++n;
            }
            checks = n;
            // Timing stops before the scope closes, so destroying the filled table is not
            // measured.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    // longest_us is the maximum over all iterations; checks_to_empty is the count from the last
    // iteration.
    state.counters["longest_check_us"] = longest_us;
    state.counters["checks_to_empty"] = checks;
}
BENCHMARK(BM_PurgeStall)->Arg(400000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
