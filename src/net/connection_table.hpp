#pragma once
// The connections each source holds open, across every TCP listener of the process. One address
// could otherwise take every descriptor with idle connections and leave none for the logins the
// sensor exists to see. A source is an IPv4 address or an IPv6 /64 (what one host can easily hold);
// an IPv4-mapped IPv6 address (a listener on `::`) counts as its IPv4 address.
//
// The table also sees how many connections are open in all, which is what tells when the memory a
// flood of connections took can be handed back.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "net/backoff.hpp"

namespace lurk {

struct ConnectionSource {
    std::uint64_t bits = 0;  // the IPv4 address, or the first 64 bits of the IPv6 one
    bool v6 = false;
    friend bool operator==(const ConnectionSource&, const ConnectionSource&) = default;
};

ConnectionSource connection_source(const boost::asio::ip::address& a);
// "192.0.2.7", or "2001:db8:1:2::/64".
std::string source_text(const ConnectionSource& s);

class ConnectionTable {
public:
    static constexpr std::uint32_t kPerSource = 512;
    // Memory is handed back once the open connections have fallen to half their peak since the last
    // trim and by at least this many (about 80 KB each at most): ordinary churn never does.
    static constexpr std::uint64_t kTrimStep = 256;
    // How long after such a fall the trim runs: it covers the rest of the wave closing, and spaces
    // trims at least this far apart.
    static constexpr std::chrono::seconds kTrimDelay{1};

    explicit ConnectionTable(std::uint32_t per_source = kPerSource, std::uint64_t trim_step = kTrimStep,
                             std::function<void()> trim = {});
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // One open connection of a source; it counts until destroyed or released.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& o) noexcept : table_(std::exchange(o.table_, nullptr)), source_(o.source_) {}
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                (void)release();
                table_ = std::exchange(o.table_, nullptr);
                source_ = o.source_;
            }
            return *this;
        }
        ~Slot() { (void)release(); }
        explicit operator bool() const { return table_ != nullptr; }
        // True when this was the close that calls for a trim: the caller has trim() run a little later.
        bool release() noexcept;

    private:
        friend class ConnectionTable;
        Slot(ConnectionTable* table, ConnectionSource source) : table_(table), source_(source) {}
        ConnectionTable* table_ = nullptr;
        ConnectionSource source_;
    };

    // A slot for a new connection of `source`, or an empty one when the source already holds
    // per_source connections (the caller closes that connection and counts it with refused()).
    Slot acquire(const ConnectionSource& source);

    // Counts a refused connection; nullopt when no line is due for it, else the refusals the line
    // stands for (itself and those held back since the previous line): at most one line a second
    // for the whole process.
    std::optional<std::uint64_t> refused(RepeatLimiter::Clock::time_point now);

    // Runs the trim a release asked for, and lets a later fall ask again.
    void trim();

    std::uint32_t held(const ConnectionSource& source) const;
    std::size_t sources() const;
    std::uint64_t open() const { return open_.load(std::memory_order_relaxed); }
    std::uint64_t refused_total() const { return refused_total_.load(std::memory_order_relaxed); }
    std::uint32_t per_source() const { return per_source_; }

private:
    struct Hash {
        std::size_t operator()(const ConnectionSource& s) const noexcept;
    };
    // Sources are spread over shards so that connections of different threads rarely meet on a
    // lock; each lock is held for one lookup.
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        boost::unordered_flat_map<ConnectionSource, std::uint32_t, Hash> counts;
    };
    static constexpr std::size_t kShards = 64;
    Shard& shard_of(const ConnectionSource& s);
    const Shard& shard_of(const ConnectionSource& s) const;
    bool release(const ConnectionSource& s) noexcept;

    const std::uint32_t per_source_;
    const std::uint64_t trim_step_;
    const std::function<void()> trim_;
    std::array<Shard, kShards> shards_;
    std::atomic<std::uint64_t> open_{0};
    std::atomic<std::uint64_t> peak_since_trim_{0};
    std::atomic<bool> trim_pending_{false};
    std::atomic<std::uint64_t> refused_total_{0};
    std::mutex line_mutex_;
    RepeatLimiter line_;
};

// The table of the process's listeners, trimming with malloc_trim where glibc has it.
ConnectionTable& process_connection_table();

}  // namespace lurk
