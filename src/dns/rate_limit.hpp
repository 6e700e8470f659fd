#pragma once
// Bounds DNS reports per second for the node and per source, and suppresses a source's repeat of the
// name it last reported within the de-duplication window. Shared by the UDP loop and every DNS-over-TCP
// connection.
//
// The per-source table is bounded in bytes (its entries, the names they keep and its bucket array, as
// the allocator hands them out). A flood of spoofed sources can fill it but not grow it: when it is
// full, a source idle for the purge interval makes room; when none is, a new source is refused.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/bytes.hpp"

namespace lurk {

enum class RateDecision : std::uint8_t { Allowed, RateLimited, Duplicate };

// The global count and the number of its window in one word: the window number in the high half,
// the count in the low half. A take-back only undoes an addition made in the same window, so a
// take-back that lands after another thread's reset cannot move the new window's count (nor wrap
// it below zero). A window of one second cannot see 2^32 checks, and a check would have to stall
// for 2^32 windows for its number to come round again.
class WindowCount {
public:
    // What an addition returns, for its take-back: the word just after it.
    using Ticket = std::uint64_t;

    // Adds one unless the count has reached `limit`; nothing when it had.
    std::optional<Ticket> add(std::uint64_t limit) noexcept;
    void take_back(Ticket added) noexcept;
    // Starts the next window at 0. Only one thread at a time (the window lock's holder); additions
    // racing with it belong to the old window and are dropped with it.
    void next_window() noexcept;
    std::uint64_t count() const noexcept { return word_.load(std::memory_order_relaxed) & kCountMask; }

private:
    static constexpr std::uint64_t kCountMask = 0xFFFF'FFFFULL;
    static constexpr std::uint64_t kWindowOne = kCountMask + 1;
    std::atomic<std::uint64_t> word_{0};
};

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;
    // The monotonic clock the limiter reads once per check; replaceable so tests can drive time.
    using NowFn = std::function<Instant()>;

    static constexpr std::chrono::seconds kPurgeInterval{60};
    // The per-source table's bound: 64 MiB holds about 561,000 sources with names of up to 24 bytes,
    // 179,000 with the longest ASCII name and 74,000 with 250 name bytes that are not UTF-8 (kept as
    // 750 bytes of text).
    static constexpr std::size_t kTableBytes = std::size_t{64} << 20;
    // Entries a check removes at most, for a purge or to make room: the purge of a full table is
    // spread over many checks, so no check holds the table lock for long.
    static constexpr std::size_t kPurgeStep = 1024;

    // `table_bytes` is settable here only, so that tests can fill a small table.
    RateLimiter(std::uint64_t global_limit, std::uint64_t per_ip_limit, std::uint64_t dedup_window_secs,
                NowFn now = &Clock::now, std::size_t table_bytes = kTableBytes);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;
    ~RateLimiter();

    RateDecision check(const boost::asio::ip::address& source, Bytes name);
    // True once after a purge has freed enough for a trim to be worth it: the server hands the memory
    // back after it has answered, so that no query waits for the allocator.
    bool take_trim_request() noexcept { return trim_wanted_.exchange(false, std::memory_order_relaxed); }

    // Inspection, for tests and diagnostics.
    std::size_t tracked_sources() const;
    // What the table holds now, counted as the bound counts it.
    std::size_t table_bytes() const;
    std::uint64_t global_count() const { return global_.count(); }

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
    // One source. Chained in its bucket, and in a list ordered by last_seen (the least recently seen
    // first), so that the idle sources are found at its head without a pass over the table.
    struct Entry {
        Entry* chain = nullptr;
        Entry* older = nullptr;
        Entry* newer = nullptr;
        char* name = nullptr;  // the last allowed name, `name_len` bytes
        Instant last_seen;
        std::uint64_t count = 0;
        SourceKey key;
        bool has_name = false;
        std::uint32_t name_len = 0;
    };
    struct FreeBuckets {
        void operator()(Entry** p) const noexcept;
    };

    Entry* find(const SourceKey& key, std::size_t bucket) const;
    Entry* insert(const SourceKey& key, std::size_t bucket, Instant now);
    void erase(Entry* e) noexcept;
    void link_newest(Entry* e) noexcept;
    void unlink(Entry* e) noexcept;
    // Removes up to kPurgeStep sources idle at `now` from the head of the list, never `keep`, until
    // `need` more bytes fit; true when they do.
    bool make_room(std::size_t need, Instant now, const Entry* keep);
    // One step of a purge in progress; true when the purge is done.
    bool purge_step(Instant now);
    void store_name(Entry& e, std::string_view name);
    bool idle(const Entry& e, Instant now) const;

    std::uint64_t global_limit_;
    std::uint64_t per_ip_limit_;
    Clock::duration dedup_window_;
    NowFn now_;

    WindowCount global_;
    std::mutex window_mutex_;
    Instant window_start_;
    mutable std::mutex map_mutex_;
    // Under the map lock:
    Instant last_purge_;
    bool purging_ = false;
    std::size_t bound_;
    std::size_t bucket_mask_;
    std::unique_ptr<Entry*[], FreeBuckets> buckets_;
    Entry* oldest_ = nullptr;
    Entry* newest_ = nullptr;
    std::size_t sources_ = 0;
    std::size_t bytes_ = 0;
    std::size_t purged_since_trim_ = 0;
    std::atomic<bool> trim_wanted_{false};
};

}  // namespace lurk
