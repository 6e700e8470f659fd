#include "dns/rate_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace lurk {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// A monotonic clock that moves only when the test says so.
struct ManualClock {
    RateLimiter::Instant now{std::chrono::hours(1000)};
    RateLimiter::NowFn fn() {
        return [this] { return now; };
    }
};

constexpr auto A = RateDecision::Allowed;
constexpr auto R = RateDecision::RateLimited;
constexpr auto D = RateDecision::Duplicate;

const char* name_of(RateDecision d) {
    switch (d) {
        case RateDecision::Allowed: return "Allowed";
        case RateDecision::RateLimited: return "RateLimited";
        case RateDecision::Duplicate: return "Duplicate";
    }
    return "?";
}

struct Step {
    std::chrono::milliseconds at;  // since the limiter was built
    const char* source;
    const char* name;
    RateDecision expect;
    std::optional<std::size_t> tracked = std::nullopt;  // sources in the table after this step
};

struct Case {
    const char* what;
    std::uint64_t global_limit;
    std::uint64_t per_ip_limit;
    std::uint64_t dedup_window;
    std::vector<Step> steps;
};

std::vector<Case> cases() {
    return {
        {"global limit 0 refuses everything and creates no entry", 0, 100, 60,
         {{0ms, "10.0.0.1", "a", R, 0}, {5s, "10.0.0.2", "b", R, 0}}},
        {"per-source limit 0 refuses everything but creates entries", 10000, 0, 60,
         {{0ms, "10.0.0.1", "a", R, 1}, {1ms, "10.0.0.2", "a", R, 2}, {2s, "10.0.0.1", "b", R, 2}}},
        {"idle per-source-0 entries go at the next purge", 10000, 0, 60,
         {{0ms, "10.0.0.1", "a", R, 1}, {30s, "10.0.0.2", "a", R, 2}, {60s, "10.0.0.3", "a", R, 2}}},
        {"window 0 never reports a repeat", 10000, 100, 0,
         {{0ms, "10.0.0.1", "x", A}, {1ms, "10.0.0.1", "x", A}, {2ms, "10.0.0.1", "x", A}}},
        {"repeat within the window, then allowed 60 s after the first", 10000, 100, 60,
         {{0ms, "10.0.0.1", "x.example", A}, {59999ms, "10.0.0.1", "x.example", D}, {60s, "10.0.0.1", "x.example", A}}},
        {"a refused repeat does not extend the window", 10000, 100, 60,
         {{0ms, "10.0.0.1", "x", A}, {30s, "10.0.0.1", "x", D}, {59s, "10.0.0.1", "x", D}, {60s, "10.0.0.1", "x", A}}},
        {"letter case makes different names", 10000, 100, 60,
         {{0ms, "10.0.0.1", "Example", A}, {1ms, "10.0.0.1", "example", A}}},
        {"only the last name is remembered", 10000, 100, 60,
         {{0ms, "10.0.0.1", "x", A}, {1ms, "10.0.0.1", "y", A}, {2ms, "10.0.0.1", "x", A}, {3ms, "10.0.0.1", "x", D}}},
        {"the repeat window runs from the last allowed query", 10000, 100, 60,
         {{0ms, "10.0.0.1", "x", A}, {50s, "10.0.0.1", "y", A}, {100s, "10.0.0.1", "y", D}, {110s, "10.0.0.1", "y", A}}},
        {"sources are limited independently", 10000, 1, 60,
         {{0ms, "10.0.0.1", "x", A}, {0ms, "10.0.0.2", "x", A}, {1ms, "10.0.0.1", "y", R}, {1ms, "10.0.0.2", "y", R}}},
        {"per-source limit 2 over three names, fourth name 1.2 s later", 10000, 2, 60,
         {{0ms, "10.0.0.1", "a", A}, {200ms, "10.0.0.1", "b", A}, {500ms, "10.0.0.1", "c", R},
          {1400ms, "10.0.0.1", "d", A}}},
        {"per-source window measured from the last allowed query, not the refusals", 10000, 1, 60,
         {{0ms, "10.0.0.1", "a", A}, {900ms, "10.0.0.1", "b", R}, {999ms, "10.0.0.1", "c", R},
          {1000ms, "10.0.0.1", "d", A}, {1500ms, "10.0.0.1", "e", R}, {2000ms, "10.0.0.1", "f", A}}},
        {"rate refusal keeps the last reported name", 10000, 1, 60,
         {{0ms, "10.0.0.1", "x", A}, {10ms, "10.0.0.1", "y", R}, {1s, "10.0.0.1", "x", D}, {1s, "10.0.0.1", "y", A}}},
        {"rate is checked before repeats", 10000, 1, 60, {{0ms, "10.0.0.1", "x", A}, {1ms, "10.0.0.1", "x", R}}},
        {"global limit 1: second check from anyone is refused without trace", 1, 100, 60,
         {{0ms, "10.0.0.1", "a", A, 1}, {500ms, "10.0.0.2", "b", R, 1}, {999ms, "10.0.0.1", "c", R, 1},
          {1000ms, "10.0.0.2", "b", A, 2}}},
        {"global window restarts at the first check a second after its start", 1, 100, 60,
         {{700ms, "10.0.0.1", "a", A}, {1000ms, "10.0.0.1", "b", A}, {1900ms, "10.0.0.1", "c", R},
          {2000ms, "10.0.0.1", "d", A}}},
        {"refusals give back their global count", 2, 1, 60,
         {{0ms, "10.0.0.1", "x", A}, {1ms, "10.0.0.1", "y", R}, {2ms, "10.0.0.1", "x", R}, {3ms, "10.0.0.2", "z", A},
          {4ms, "10.0.0.3", "w", R, 2}}},
        {"duplicates give back their global count", 2, 100, 60,
         {{0ms, "10.0.0.1", "x", A}, {1ms, "10.0.0.1", "x", D}, {2ms, "10.0.0.2", "x", A}, {3ms, "10.0.0.3", "x", R}}},
        {"IPv4 and IPv4-mapped IPv6 are different sources", 10000, 1, 60,
         {{0ms, "192.0.2.7", "x", A, 1}, {1ms, "::ffff:192.0.2.7", "x", A, 2}, {2ms, "192.0.2.7", "y", R, 2}}},
        {"IPv6 sources", 10000, 1, 60,
         {{0ms, "2001:db8::1", "x", A}, {1ms, "2001:db8::2", "x", A}, {2ms, "2001:db8::1", "y", R}}},
        {"purge removes sources idle for 60 s and keeps the others", 10000, 100, 60,
         {{0ms, "10.0.0.1", "a", A, 1}, {10s, "10.0.0.2", "b", A, 2}, {60s, "10.0.0.3", "c", A, 2},
          {70s, "10.0.0.3", "d", A, 2}, {120s, "10.0.0.3", "e", A, 1}}},
        {"purge runs at most once a minute", 10000, 100, 60,
         {{59s, "10.0.0.1", "a", A, 1}, {60s, "10.0.0.2", "b", A, 2}, {119s, "10.0.0.2", "c", A, 2},
          {120s, "10.0.0.2", "d", A, 1}}},
        {"a forgotten source starts afresh", 10000, 100, 600,
         {{0ms, "10.0.0.1", "a", A, 1}, {60s, "10.0.0.2", "b", A, 1}, {61s, "10.0.0.1", "a", A, 2}}},
        {"huge window never expires", 10000, 100, ~0ULL, {{0ms, "10.0.0.1", "x", A}, {59s, "10.0.0.1", "x", D}}},
    };
}

TEST(RateLimiter, Cases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        const auto start = clock.now;
        RateLimiter limiter(c.global_limit, c.per_ip_limit, c.dedup_window, clock.fn());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            clock.now = start + s.at;
            std::string name = s.name;
            RateDecision got = limiter.check(make_address(s.source), as_bytes(name));
            EXPECT_EQ(got, s.expect) << "got " << name_of(got) << ", want " << name_of(s.expect);
            if (s.tracked) {
                EXPECT_EQ(limiter.tracked_sources(), *s.tracked);
            }
        }
    }
}

TEST(RateLimiter, ClockGoingBackwardsCountsAsNoTimePassed) {
    ManualClock clock;
    const auto start = clock.now;
    RateLimiter limiter(1, 1, 60, clock.fn());
    clock.now = start + 10s;
    EXPECT_EQ(limiter.check(make_address("10.0.0.1"), as_bytes("a")), A);
    // A check that read the clock earlier than the one recorded: no window resets.
    clock.now = start + 5s;
    EXPECT_EQ(limiter.check(make_address("10.0.0.1"), as_bytes("b")), R);
    clock.now = start + 10s + 999ms;
    EXPECT_EQ(limiter.check(make_address("10.0.0.2"), as_bytes("b")), R);
    clock.now = start + 11s;
    EXPECT_EQ(limiter.check(make_address("10.0.0.2"), as_bytes("b")), A);
    EXPECT_EQ(limiter.global_count(), 1u);
}

TEST(RateLimiter, RepeatComparisonIsBytewise) {
    ManualClock clock;
    RateLimiter limiter(100, 100, 60, clock.fn());
    const std::string with_nul("a\0b", 3);
    const std::string prefix("a");
    EXPECT_EQ(limiter.check(make_address("10.0.0.1"), as_bytes(with_nul)), A);
    EXPECT_EQ(limiter.check(make_address("10.0.0.1"), as_bytes(prefix)), A);
    EXPECT_EQ(limiter.check(make_address("10.0.0.1"), as_bytes(prefix)), D);
    EXPECT_EQ(limiter.check(make_address("10.0.0.1"), as_bytes(with_nul)), A);
    EXPECT_EQ(limiter.check(make_address("10.0.0.1"), as_bytes(with_nul)), D);
}

}  // namespace
}  // namespace lurk

namespace lurk {
namespace {

// Many threads at once within one window: exactly global_limit checks are allowed, whatever the
// interleaving, and refusals leave no count behind.
TEST(RateLimiter, ConcurrentChecksNeverExceedTheGlobalLimit) {
    ManualClock clock;
    RateLimiter limiter(5000, ~0ULL, 0, clock.fn());
    constexpr int kThreads = 4;
    constexpr int kChecks = 4000;
    std::atomic<int> allowed{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto src = boost::asio::ip::address_v4(0x0A000001u + static_cast<unsigned>(t));
            for (int i = 0; i < kChecks; ++i) {
                const std::string name = "n" + std::to_string(i);
                auto d = limiter.check(src, as_bytes(name));
                (d == RateDecision::Allowed ? allowed : refused).fetch_add(1);
                EXPECT_NE(d, RateDecision::Duplicate);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(allowed.load(), 5000);
    EXPECT_EQ(refused.load(), kThreads * kChecks - 5000);
    EXPECT_EQ(limiter.global_count(), 5000u);
    // A thread that only ever met the exhausted global rate left no entry.
    EXPECT_GE(limiter.tracked_sources(), 1u);
    EXPECT_LE(limiter.tracked_sources(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace lurk

namespace lurk {
namespace {

// Take-backs of refused checks racing with the window reset. Worker threads send repeats (each one a
// Duplicate whose global addition is taken back) while the clock is stepped one second per window.
// In every window a source never seen before must still be allowed, because the allowed reports stay
// far below the global limit, and the count may never exceed the checks in flight plus the allowed
// ones: a take-back that lands after a reset must not wrap the count around.
TEST(RateLimiter, TakeBacksAcrossWindowResetsNeverBlackOutTheWindow) {
    std::atomic<std::int64_t> now_ns{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
    auto now = [&] { return RateLimiter::Instant(std::chrono::nanoseconds(now_ns.load(std::memory_order_relaxed))); };
    constexpr std::uint64_t kGlobal = 1'000'000;
    RateLimiter limiter(kGlobal, 1'000'000, 3600, now);

    constexpr int kThreads = 6;
    constexpr int kWindows = 50;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto src = boost::asio::ip::address_v4(0x0A000001u + static_cast<unsigned>(t));
            // Bounded: the main thread stops the workers after the last window.
            for (int i = 0; i < 50'000'000 && !stop.load(std::memory_order_relaxed); ++i) {
                if (limiter.check(src, as_bytes("repeat.example")) == RateDecision::Allowed)
                    allowed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    int refused_windows = 0, wrapped_windows = 0;
    for (int w = 0; w < kWindows; ++w) {
        now_ns.fetch_add(std::chrono::nanoseconds(1s).count(), std::memory_order_relaxed);
        // Let the workers cross the boundary: one of them resets the window, the others take back
        // additions made before the reset.
        std::this_thread::sleep_for(2ms);
        const std::uint64_t count = limiter.global_count();
        // Each worker has at most one check in flight; the fresh sources and the first check of each
        // worker are the only allowed ones.
        if (count > kThreads + allowed.load() + static_cast<std::uint64_t>(w)) ++wrapped_windows;
        const auto fresh = boost::asio::ip::address_v4(0xC0000200u + static_cast<unsigned>(w));
        const RateDecision d = limiter.check(fresh, as_bytes("fresh.example"));
        if (d != RateDecision::Allowed) ++refused_windows;
    }
    stop.store(true);
    for (auto& th : threads) th.join();

    EXPECT_EQ(refused_windows, 0) << "windows in which a fresh source was refused below the global limit";
    EXPECT_EQ(wrapped_windows, 0) << "windows whose count exceeded the checks in flight plus the allowed ones";
    // Each worker's first repeat was allowed; everything after it was a duplicate.
    EXPECT_EQ(allowed.load(), static_cast<std::uint64_t>(kThreads));
}

}  // namespace
}  // namespace lurk

namespace lurk {
namespace {

// The global count's take-back: a sequence of additions ('a'), window resets ('n') and take-backs of
// the i-th addition ('0'..'9'), with the count after each step.
TEST(WindowCount, ATakeBackUndoesOnlyAnAdditionOfItsOwnWindow) {
    struct Case {
        const char* what;
        std::uint64_t limit;
        const char* ops;
        std::vector<std::uint64_t> counts;
    };
    const std::vector<Case> cases = {
        {"same window", 10, "aa0", {1, 2, 1}},
        {"a take-back from the old window leaves the new window's count alone", 10, "ana01", {1, 0, 1, 1, 0}},
        {"nor two windows later", 10, "anaan102", {1, 0, 1, 2, 0, 0, 0, 0}},
        {"a take-back never wraps a new window's zero", 10, "an0a", {1, 0, 0, 1}},
        {"an addition at the limit is refused", 2, "aaa0a", {1, 2, 2, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowCount count;
        std::vector<WindowCount::Ticket> tickets;
        const std::string ops = c.ops;
        ASSERT_EQ(ops.size(), c.counts.size());
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i] == 'a') {
                if (auto t = count.add(c.limit)) tickets.push_back(*t);
            } else if (ops[i] == 'n') {
                count.next_window();
            } else {
                count.take_back(tickets.at(static_cast<std::size_t>(ops[i] - '0')));
            }
            EXPECT_EQ(count.count(), c.counts[i]) << "after step " << i << " '" << ops[i] << "'";
        }
    }
}

boost::asio::ip::address source(std::uint32_t i) { return boost::asio::ip::address_v4(0x0A000000u + i); }

// Sources with `name` at the clock's time until the table refuses one (at most `most`); the table
// never holds more than its bound, and refuses only when the next source would not fit.
std::uint32_t fill(RateLimiter& limiter, std::uint32_t first, const std::string& name, std::size_t bound,
                   std::uint32_t most = 100000) {
    std::size_t cost = 0;
    for (std::uint32_t i = first; i < first + most; ++i) {
        const std::size_t before = limiter.table_bytes();
        const RateDecision d = limiter.check(source(i), as_bytes(name));
        EXPECT_LE(limiter.table_bytes(), bound);
        if (d != RateDecision::Allowed) {
            EXPECT_EQ(d, RateDecision::RateLimited);
            EXPECT_EQ(limiter.table_bytes(), before) << "a refused source left something behind";
            EXPECT_GT(before + cost, bound) << "refused with room for another source";
            return i - first;
        }
        cost = limiter.table_bytes() - before;
    }
    ADD_FAILURE() << "the table took " << most << " sources";
    return most;
}

// The bound counts the names the table keeps: the longer the name, the fewer sources, and the names
// alone never exceed it.
TEST(RateLimiterTable, TheBoundCountsTheNamesKept) {
    constexpr std::size_t kBound = 64 << 10;
    std::uint32_t previous = ~0u;
    for (const std::size_t len : {1u, 40u, 253u, 750u}) {
        SCOPED_TRACE("name of " + std::to_string(len) + " bytes");
        ManualClock clock;
        RateLimiter limiter(1'000'000, 100, 60, clock.fn(), kBound);
        const std::uint32_t n = fill(limiter, 0, std::string(len, 'x'), kBound);
        EXPECT_EQ(limiter.tracked_sources(), n);
        EXPECT_LE(n * len, kBound);
        EXPECT_LT(n, previous);
        previous = n;
    }
}

// A full table: a new source is refused until one is idle for the purge interval; then the least
// recently seen idle source makes room, and a known source still gets its answers.
TEST(RateLimiterTable, AFullTableRefusesNewSourcesUntilOneIsIdle) {
    constexpr std::size_t kBound = 16 << 10;
    ManualClock clock;
    const auto start = clock.now;
    RateLimiter limiter(1'000'000, 100, 600, clock.fn(), kBound);
    const std::string name = "n.example";
    const auto check = [&](std::chrono::milliseconds at, std::uint32_t src, const std::string& n) {
        clock.now = start + at;
        return limiter.check(source(src), as_bytes(n));
    };

    clock.now = start + 10s;
    const std::uint32_t n = fill(limiter, 0, name, kBound);
    ASSERT_GT(n, 20u);
    EXPECT_EQ(limiter.tracked_sources(), n);
    EXPECT_EQ(limiter.global_count(), n) << "the refusal's global count was not taken back";
    EXPECT_EQ(check(10s, 100000, name), R);

    // A known source is still answered; source 0 is now the most recently seen.
    EXPECT_EQ(check(40s, 0, "m.example"), A);
    // A longer name than the full table can take is refused and the last one kept.
    EXPECT_EQ(check(41s, 1, std::string(700, 'y')), R);
    EXPECT_EQ(check(42s, 1, name), D);
    // The purge at 60 s finds no source idle; the next purge is not due before 120 s.
    EXPECT_EQ(check(60s, 100001, name), R);
    EXPECT_EQ(check(69999ms, 100002, name), R);
    EXPECT_EQ(limiter.tracked_sources(), n);

    // At 70 s the sources seen at 10 s are idle: the least recently seen of them, source 1, goes.
    EXPECT_EQ(check(70s, 100003, name), A);
    EXPECT_EQ(limiter.tracked_sources(), n);
    EXPECT_EQ(check(70s, 0, "m.example"), D);
    EXPECT_EQ(check(70s, 2, name), D);
    EXPECT_EQ(check(70s, 100003, name), D);
    // Source 2, now the least recently seen, takes a long name: room is made from the idle sources
    // after it, never from itself.
    const std::string long_name(700, 'z');
    EXPECT_EQ(check(71s, 2, long_name), A);
    EXPECT_EQ(check(71s, 2, long_name), D);
    EXPECT_LT(limiter.tracked_sources(), n);
    EXPECT_LE(limiter.table_bytes(), kBound);
    // Forgotten sources come back as new ones.
    EXPECT_EQ(check(72s, 1, name), A);
    EXPECT_EQ(check(72s, 3, name), A);
}

// A purge of many idle sources removes at most kPurgeStep of them a check, and goes on over the next
// checks until the oldest source left is not idle.
TEST(RateLimiterTable, APurgeIsSpreadOverChecks) {
    constexpr std::size_t kStep = RateLimiter::kPurgeStep;
    constexpr std::uint32_t kIdle = 3 * kStep + 5;
    ManualClock clock;
    const auto start = clock.now;
    RateLimiter limiter(10'000'000, 100, 60, clock.fn());
    clock.now = start + 1s;
    for (std::uint32_t i = 0; i < kIdle; ++i) ASSERT_EQ(limiter.check(source(i), as_bytes("old")), A);
    clock.now = start + 30s;
    for (std::uint32_t i = 0; i < 7; ++i) ASSERT_EQ(limiter.check(source(50000 + i), as_bytes("recent")), A);

    clock.now = start + 61s;
    std::size_t left = kIdle;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("check " + std::to_string(round) + " of the purge");
        EXPECT_EQ(limiter.check(source(50000), as_bytes("driver-" + std::to_string(round))), A);
        left -= std::min<std::size_t>(left, kStep);
        EXPECT_EQ(limiter.tracked_sources(), left + 7);
    }
    // The next purge waits for its interval, then takes the sources seen at 30 s.
    clock.now = start + 120s;
    EXPECT_EQ(limiter.check(source(60000), as_bytes("x")), A);
    EXPECT_EQ(limiter.tracked_sources(), 8u);
    clock.now = start + 121s;
    EXPECT_EQ(limiter.check(source(60000), as_bytes("y")), A);
    EXPECT_EQ(limiter.tracked_sources(), 1u);
}

// The server hands freed memory back after it has answered, never inside a check: the limiter asks
// for that once, when a purge that freed a few MiB has ended, and not for a small purge.
TEST(RateLimiterTable, APurgeThatFreedMegabytesAsksOnceForMemoryToBeGivenBack) {
    const std::string long_name(253, 'a');
    for (const auto& [sources, asks] : {std::pair{std::uint32_t{3}, false}, std::pair{std::uint32_t{16'000}, true}}) {
        SCOPED_TRACE(std::to_string(sources) + " silent sources");
        ManualClock clock;
        const auto start = clock.now;
        RateLimiter limiter(10'000'000, 100, 60, clock.fn());
        clock.now = start + 1s;
        for (std::uint32_t i = 0; i < sources; ++i) ASSERT_EQ(limiter.check(source(i), as_bytes(long_name)), A);
        EXPECT_FALSE(limiter.take_trim_request());

        clock.now = start + 61s;
        bool asked = false;
        for (int n = 0; n < 100 && limiter.tracked_sources() > 1; ++n) {
            EXPECT_EQ(limiter.check(source(90000), as_bytes("driver-" + std::to_string(n))), A);
            asked = limiter.take_trim_request();
            if (limiter.tracked_sources() > 1) {
                EXPECT_FALSE(asked) << "asked before the purge ended";
            }
        }
        ASSERT_EQ(limiter.tracked_sources(), 1u);
        EXPECT_EQ(asked, asks);
        EXPECT_FALSE(limiter.take_trim_request()) << "asked twice";
    }
}

}  // namespace
}  // namespace lurk
