#include "dns/rate_limit.hpp"

#include <cstring>
#include <string_view>

namespace lurk {

namespace {

// Time from `from` to `to`; zero when another thread recorded an instant later than ours.
RateLimiter::Clock::duration elapsed(RateLimiter::Instant from, RateLimiter::Instant to) {
    return to > from ? to - from : RateLimiter::Clock::duration::zero();
}

constexpr std::chrono::seconds kOneSecond{1};

RateLimiter::SourceKey key_of(const boost::asio::ip::address& a) {
    RateLimiter::SourceKey k;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(k.bytes.data(), b.data(), b.size());
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(k.bytes.data(), b.data(), b.size());
        k.v6 = true;
    }
    return k;
}

// A window too long for the clock's range means "for ever" in practice.
RateLimiter::Clock::duration window_duration(std::uint64_t secs) {
    constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(RateLimiter::Clock::duration::max()).count();
    if (secs >= static_cast<std::uint64_t>(kMaxSecs)) return RateLimiter::Clock::duration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

std::size_t RateLimiter::SourceKeyHash::operator()(const SourceKey& k) const noexcept {
    std::uint64_t lo, hi;
    std::memcpy(&lo, k.bytes.data(), 8);
    std::memcpy(&hi, k.bytes.data() + 8, 8);
    // A multiply-xorshift mix: sources differ mostly in their low bytes.
    std::uint64_t h = (lo ^ (hi * 0x9E3779B97F4A7C15ULL) ^ (k.v6 ? 0xD6E8FEB86659FD93ULL : 0)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
}

RateLimiter::RateLimiter(std::uint64_t global_limit, std::uint64_t per_ip_limit, std::uint64_t dedup_window_secs,
                         NowFn now)
    : global_limit_(global_limit),
      per_ip_limit_(per_ip_limit),
      dedup_window_(window_duration(dedup_window_secs)),
      now_(std::move(now)) {
    Instant start = now_();
    window_start_ = start;
    last_purge_ = start;
}

std::optional<std::uint64_t> RateLimiter::add_to_global() {
    // A limit beyond what the count can hold is never reached within one window.
    const std::uint64_t limit = global_limit_ < kCountMask ? global_limit_ : kCountMask;
    std::uint64_t word = global_.load(std::memory_order_relaxed);
    do {
        if (count_of(word) >= limit) return std::nullopt;
    } while (!global_.compare_exchange_weak(word, word + 1, std::memory_order_relaxed));
    return word + 1;
}

void RateLimiter::take_back_global(std::uint64_t added) noexcept {
    std::uint64_t word = global_.load(std::memory_order_relaxed);
    do {
        // Another window since the addition: its reset already dropped it.
        if ((word & ~kCountMask) != (added & ~kCountMask) || count_of(word) == 0) return;
    } while (!global_.compare_exchange_weak(word, word - 1, std::memory_order_relaxed));
}

RateDecision RateLimiter::check(const boost::asio::ip::address& source, Bytes name) {
    const Instant now = now_();
    {
        std::lock_guard lock(window_mutex_);
        if (elapsed(window_start_, now) >= kOneSecond) {
            // Only the holder of the window lock changes the window number; additions racing with this
            // store belong to the old window and are dropped with it.
            const std::uint64_t word = global_.load(std::memory_order_relaxed);
            global_.store((word & ~kCountMask) + kWindowOne, std::memory_order_relaxed);
            window_start_ = now;
        }
    }
    // A refusal here adds nothing, so there is nothing to take back.
    const std::optional<std::uint64_t> added = add_to_global();
    if (!added) return RateDecision::RateLimited;

    std::lock_guard map_lock(map_mutex_);
    {
        std::lock_guard purge_lock(purge_mutex_);
        if (elapsed(last_purge_, now) >= kPurgeInterval) {
            std::erase_if(per_ip_, [now](const auto& kv) { return elapsed(kv.second.last_seen, now) >= kPurgeInterval; });
            last_purge_ = now;
        }
    }

    auto [it, inserted] = per_ip_.try_emplace(key_of(source));
    IpEntry& entry = it->second;
    if (inserted) entry.last_seen = now;

    if (elapsed(entry.last_seen, now) >= kOneSecond) entry.count = 0;
    if (entry.count >= per_ip_limit_) {
        take_back_global(*added);
        return RateDecision::RateLimited;
    }
    const std::string_view key = as_text(name);
    if (entry.last_key && *entry.last_key == key && elapsed(entry.last_seen, now) < dedup_window_) {
        take_back_global(*added);
        return RateDecision::Duplicate;
    }
    if (entry.last_key)
        entry.last_key->assign(key);
    else
        entry.last_key.emplace(key);
    entry.count += 1;
    entry.last_seen = now;
    return RateDecision::Allowed;
}

std::size_t RateLimiter::tracked_sources() const {
    std::lock_guard lock(map_mutex_);
    return per_ip_.size();
}

}  // namespace lurk
