#pragma once
// Bounds DNS reports per second for the node and per source, and suppresses a source's repeat of the
// name it last reported within the de-duplication window. Shared by the UDP loop and every DNS-over-TCP
// connection.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "util/bytes.hpp"

namespace lurk {

enum class RateDecision : std::uint8_t { Allowed, RateLimited, Duplicate };

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;
    // The monotonic clock the limiter reads once per check; replaceable so tests can drive time.
    using NowFn = std::function<Instant()>;

    static constexpr std::chrono::seconds kPurgeInterval{60};

    RateLimiter(std::uint64_t global_limit, std::uint64_t per_ip_limit, std::uint64_t dedup_window_secs,
                NowFn now = &Clock::now);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    RateDecision check(const boost::asio::ip::address& source, Bytes name);

    // Inspection, for tests and diagnostics.
    std::size_t tracked_sources() const;
    std::uint64_t global_count() const { return count_of(global_.load(std::memory_order_relaxed)); }

    // The map key: the address's bytes and family; an IPv4 address and its IPv4-mapped IPv6 form
    // stay apart.
    struct SourceKey {
        std::array<std::uint8_t, 16> bytes{};
        bool v6 = false;
        bool operator==(const SourceKey&) const = default;
    };
    struct SourceKeyHash {
        std::size_t operator()(const SourceKey& k) const noexcept;
    };

private:
    struct IpEntry {
        std::optional<std::string> last_key;
        Instant last_seen;
        std::uint64_t count = 0;
    };

    std::uint64_t global_limit_;
    std::uint64_t per_ip_limit_;
    Clock::duration dedup_window_;
    NowFn now_;

    // The global count and the number of its window in one word: the window number in the high half,
    // the count in the low half. A take-back only undoes an addition made in the same window, so a
    // take-back that lands after another thread's reset cannot move the new window's count (nor wrap
    // it below zero). A window of one second cannot see 2^32 checks, and a check would have to stall
    // for 2^32 windows for its number to come round again.
    static constexpr std::uint64_t kCountMask = 0xFFFF'FFFFULL;
    static constexpr std::uint64_t kWindowOne = kCountMask + 1;
    static constexpr std::uint64_t count_of(std::uint64_t word) { return word & kCountMask; }
    // Adds one to the count of the current window unless it has reached the global limit; the word
    // after the addition, or nothing when the limit was reached.
    std::optional<std::uint64_t> add_to_global();
    void take_back_global(std::uint64_t added) noexcept;

    std::atomic<std::uint64_t> global_{0};
    std::mutex window_mutex_;
    Instant window_start_;
    std::mutex purge_mutex_;
    Instant last_purge_;
    mutable std::mutex map_mutex_;
    std::unordered_map<SourceKey, IpEntry, SourceKeyHash> per_ip_;
};

}  // namespace lurk
