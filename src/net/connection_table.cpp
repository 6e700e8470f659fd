/*
 * Keeps per-source counts of open connections, split across mutex-guarded shards chosen from a
 * hash of the source, so acquires from different sources rarely contend. A source is an IPv4
 * address, with v4-mapped IPv6 folded in, or the top 64 bits of an IPv6 address. acquire raises
 * the source's count within per_source_ and returns a Slot. Releasing the Slot lowers the count
 * and reports when open connections have fallen to half the peak since the last trim and at least
 * trim_step_ below it. trim then runs the supplied callback and resets the peak.
 */
#include "net/connection_table.hpp"

#include <cassert>

#include <boost/asio/ip/address_v6.hpp>

#include "net/text.hpp"
#include "util/memory.hpp"

namespace asio = boost::asio;

namespace lurk {

ConnectionSource connection_source(const asio::ip::address& a) {
    // The v6 flag keeps an IPv4 value and a /64 prefix with the same bits apart in the hash.
    if (a.is_v4()) return {a.to_v4().to_uint(), false};
    const asio::ip::address_v6 v6 = a.to_v6();
    // A v4-mapped peer counts as its IPv4 address, so a dual-stack listener bounds it together
    // with plain v4 connections.
    if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint(), false};
    const auto bytes = v6.to_bytes();
    std::uint64_t prefix = 0;
    // Big-endian fold of the first 8 bytes: 2001:db8:: gives 0x20010db800000000.
    for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | bytes[i];
    return {prefix, true};
}

std::string source_text(const ConnectionSource& s) {
    if (!s.v6) return ip_text(asio::ip::address_v4(static_cast<std::uint32_t>(s.bits)));
    asio::ip::address_v6::bytes_type bytes{};
    // Inverse of the fold: byte i comes from bits 63-8i downward and the last 8 bytes stay zero,
    // so the text names the /64 network.
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(s.bits >> (56 - 8 * i));
    return ip_text(asio::ip::address_v6(bytes)) + "/64";
}

std::size_t ConnectionTable::Hash::operator()(const ConnectionSource& s) const noexcept {
    // splitmix64's finaliser: the shard is taken from the top bits, the map mixes again for itself.
    std::uint64_t x = s.bits ^ (s.v6 ? 0x9e3779b97f4a7c15ULL : 0);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

ConnectionTable::ConnectionTable(std::uint32_t per_source, std::uint64_t trim_step, std::function<void()> trim)
    : per_source_(per_source), trim_step_(trim_step), trim_(std::move(trim)) {
    assert(per_source_ > 0);
}

ConnectionTable::Shard& ConnectionTable::shard_of(const ConnectionSource& s) {
    return shards_[Hash{}(s) >> 58 & (kShards - 1)];
}

const ConnectionTable::Shard& ConnectionTable::shard_of(const ConnectionSource& s) const {
    return shards_[Hash{}(s) >> 58 & (kShards - 1)];
}

ConnectionTable::Slot ConnectionTable::acquire(const ConnectionSource& source) {
    Shard& shard = shard_of(source);
    {
        std::lock_guard lock(shard.mutex);
        // A new source starts at 0 and, since per_source_ > 0 is asserted, always gets its first
        // slot, so a refusal never leaves a zero entry behind.
        auto [it, inserted] = shard.counts.try_emplace(source, 0);
        if (it->second >= per_source_) return {};
        ++it->second;
    }
    // The open count and the peak are updated outside the shard lock as relaxed counters, used by
    // the trim test in release.
    const std::uint64_t open = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint64_t peak = peak_since_trim_.load(std::memory_order_relaxed);
    // The peak only ever rises: a failed exchange reloads peak, and the loop stops once another
    // thread has recorded a value at least as high.
    while (open > peak && !peak_since_trim_.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
    return Slot(this, source);
}

bool ConnectionTable::Slot::release() noexcept {
    if (!table_) return false;
    // exchange clears table_ before releasing, so a second release() returns false and touches no
    // count.
    return std::exchange(table_, nullptr)->release(source_);
}

bool ConnectionTable::release(const ConnectionSource& source) noexcept {
    Shard& shard = shard_of(source);
    {
        std::lock_guard lock(shard.mutex);
        const auto it = shard.counts.find(source);
        // Entries go at zero, so the table holds only sources with an open connection.
        if (it != shard.counts.end() && --it->second == 0) shard.counts.erase(it);
    }
    const std::uint64_t open = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
    const std::uint64_t peak = peak_since_trim_.load(std::memory_order_relaxed);
    // Example with peak 1000 and trim_step_ 200: a fall to 500 qualifies, but 501 does not; with
    // peak 300, a fall to 150 fails because 150 is less than 200 below the peak.
    if (open > peak / 2 || peak - open < trim_step_) return false;
    // One trim at a time: the fall that asks first schedules it, the rest of the wave rides on it.
    if (trim_pending_.load(std::memory_order_relaxed)) return false;
    // The plain load cheaply filters the common case; exchange settles the race, so only one
    // caller turns the flag from false to true and schedules the trim.
    return !trim_pending_.exchange(true, std::memory_order_acq_rel);
}

void ConnectionTable::trim() {
    if (trim_) trim_();
    // Resetting the peak to the current count measures the next fall from here; clearing the flag
    // last, with release order, lets the next trim be claimed only after this one has finished.
    peak_since_trim_.store(open_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    trim_pending_.store(false, std::memory_order_release);
}

std::optional<std::uint64_t> ConnectionTable::refused(RepeatLimiter::Clock::time_point now) {
    // The total counts every refusal, including those that get no line.
    refused_total_.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::uint64_t> line;
    {
        std::lock_guard lock(line_mutex_);
        line = line_.failed(now);
    }
    // The limiter's first line of a run carries no count; this line always does.
    if (line && *line == 0) return 1;
    return line;
}

std::uint32_t ConnectionTable::held(const ConnectionSource& source) const {
    const Shard& shard = shard_of(source);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.counts.find(source);
    return it == shard.counts.end() ? 0 : it->second;
}

std::size_t ConnectionTable::sources() const {
    // Each shard is locked in turn, so while connections come and go the sum is not a snapshot of
    // one instant.
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.counts.size();
    }
    return n;
}

ConnectionTable& process_connection_table() {
    // Never destroyed: a connection's slot may be released while the process exits.
    static ConnectionTable* table = new ConnectionTable(ConnectionTable::kPerSource, ConnectionTable::kTrimStep, [] {
        give_back_free_memory();
    });
    return *table;
}

}  // namespace lurk
