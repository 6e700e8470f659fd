// RateLimiter::check on its hot paths: an allowed report from one source, a table of many sources,
// a refusal by the global rate, and the same under contention from several threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "dns/rate_limit.hpp"

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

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
        auto d = limiter.check(v4(i % sources), lurk::as_bytes(ns[(i / sources) & 63]));
        benchmark::DoNotOptimize(d);
        ++i;
    }
}
BENCHMARK(BM_CheckManySources)->Arg(1024)->Arg(100000);

void BM_CheckGlobalRefusal(benchmark::State& state) {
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
    if (state.thread_index() == 0) g_shared = std::make_unique<lurk::RateLimiter>(kNoLimit, kNoLimit, 0);
    const auto ns = names(64);
    const auto src = v4(static_cast<std::uint32_t>(state.thread_index()));
    std::size_t i = 0;
    for (auto _ : state) {
        auto d = g_shared->check(src, lurk::as_bytes(ns[i++ & 63]));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_CheckContended)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
