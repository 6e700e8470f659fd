// Memory of the DNS limiter's per-source table under a flood of distinct (spoofed) sources at the
// global rate: every query that passes the global rate comes from a source never seen before, for
// long enough that the table reaches the most its bound (or its once-a-minute purge) lets it hold.
// Then the flood stops; once its sources are idle, ordinary checks from one source purge them, and
// the memory left is measured. The clock is the limiter's own injected one, so the run takes
// seconds, not minutes; the check times are the machine's.
//   bench_dns_sources [GLOBAL_RATE] [SECONDS] [NAME_BYTES] [INVALID_UTF8=0|1]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "dns/rate_limit.hpp"
#include "codec/utf8.hpp"
#include "util/memory.hpp"

namespace {

long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    const std::uint64_t seconds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 190;
    const std::size_t name_bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 30;
    const bool invalid = argc > 4 && argv[4][0] == '1';

    // The key text the limiter keeps: a name as the parser renders it. Bytes that are not UTF-8
    // come out as U+FFFD, three bytes each.
    std::string wire(name_bytes, invalid ? '\xff' : 'a');
    const std::string name = invalid ? lurk::codec::utf8_lossy(lurk::as_bytes(wire)) : wire;

    using Clock = lurk::RateLimiter::Clock;
    Clock::time_point now{};
    lurk::RateLimiter limiter(rate, 100, 60, [&] { return now; });
    const long rss_before = rss_kb();
    const std::size_t heap_before = mallinfo2().uordblks;
    std::size_t peak_sources = 0, peak_heap = 0;
    long peak_rss = 0;
    std::uint32_t source = 0;
    // Ten slices a second, each a tenth of the rate; the global window resets on the second.
    for (std::uint64_t tick = 0; tick < seconds * 10; ++tick) {
        now = Clock::time_point{} + std::chrono::milliseconds(100 * tick);
        for (std::uint64_t i = 0; i < rate / 10; ++i) {
            ++source;
            const auto addr = boost::asio::ip::address_v4(0x0A000000u + source);
            (void)limiter.check(addr, lurk::as_bytes(name));
        }
        if (limiter.tracked_sources() > peak_sources) {
            peak_sources = limiter.tracked_sources();
            peak_heap = mallinfo2().uordblks - heap_before;
            peak_rss = rss_kb() - rss_before;
        }
    }
    std::printf("rate %llu/s, %llu s, key %zu bytes: peak %zu sources, heap %.1f MB (%.0f bytes each), RSS +%.1f MB\n",
                static_cast<unsigned long long>(rate), static_cast<unsigned long long>(seconds), name.size(),
                peak_sources, static_cast<double>(peak_heap) / 1e6,
                static_cast<double>(peak_heap) / static_cast<double>(peak_sources), static_cast<double>(peak_rss) / 1e3);

    // After the flood: its sources idle, one ordinary source asks ten times a second.
    now += std::chrono::seconds(61);
    const auto ordinary = boost::asio::ip::address_v4(0x7F000001u);
    // The last of these checks is the one that ends the purge; the server then hands the memory back
    // after its reply has gone, timed here apart from the check.
    double last_us = 0, trim_us = 0;
    std::vector<double> steps_us;
    std::size_t checks = 0;
    while (limiter.tracked_sources() > 1 && checks < 10'000'000) {
        const std::string q = "q" + std::to_string(checks) + ".decoy.example";
        const auto t0 = std::chrono::steady_clock::now();
        (void)limiter.check(ordinary, lurk::as_bytes(q));
        last_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (limiter.tracked_sources() > 1) steps_us.push_back(last_us);
        if (limiter.take_trim_request()) {
            const auto t1 = std::chrono::steady_clock::now();
            lurk::give_back_free_memory();
            trim_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count();
        }
        ++checks;
        now += std::chrono::milliseconds(100);
    }
    std::sort(steps_us.begin(), steps_us.end());
    const auto at = [&](double q) {
        return steps_us.empty() ? 0.0 : steps_us[static_cast<std::size_t>(q * static_cast<double>(steps_us.size() - 1))];
    };
    std::printf("after the flood: %zu checks to forget its sources; before the last: median %.0f us, longest %.0f us;"
                " the last %.0f us; the trim after it %.0f us; heap +%.1f MB, RSS +%.1f MB\n",
                checks, at(0.5), at(1.0), last_us, trim_us, (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before)) / 1e6,
                static_cast<double>(rss_kb() - rss_before) / 1e3);
    return 0;
}
