// What the per-source connection bound adds to every connection: a slot taken at accept and given
// back at the end, from one source, from a source per thread, and from one source on every thread
// at once (a brute-force tool's connections all land in one entry).
#include <benchmark/benchmark.h>

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "net/connection_table.hpp"

namespace {

lurk::ConnectionTable& table() {
    static lurk::ConnectionTable t;
    return t;
}

void BM_AcquireRelease(benchmark::State& state) {
    const auto source = lurk::connection_source(
        boost::asio::ip::make_address_v4(0x7f000001u + static_cast<std::uint32_t>(state.thread_index())));
    for (auto _ : state) {
        auto slot = table().acquire(source);
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_AcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_AcquireReleaseOneSource(benchmark::State& state) {
    const auto source = lurk::connection_source(boost::asio::ip::make_address("::ffff:127.0.0.1"));
    for (auto _ : state) {
        auto slot = table().acquire(source);
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_AcquireReleaseOneSource)->Threads(8)->UseRealTime();

void BM_SourceOfAddress(benchmark::State& state) {
    const auto a = boost::asio::ip::make_address("2001:db8:1:2::1");
    for (auto _ : state) benchmark::DoNotOptimize(lurk::connection_source(a));
}
BENCHMARK(BM_SourceOfAddress);

}  // namespace

BENCHMARK_MAIN();
