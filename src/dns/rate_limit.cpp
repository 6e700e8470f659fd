#include "dns/rate_limit.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace lurk {

namespace {

// Time from `from` to `to`; zero when another thread recorded an instant later than ours.
RateLimiter::Clock::duration elapsed(RateLimiter::Instant from, RateLimiter::Instant to) {
    return to > from ? to - from : RateLimiter::Clock::duration::zero();
}

constexpr std::chrono::seconds kOneSecond{1};

// Freed by purges before the allocator is asked to hand memory back to the system.
constexpr std::size_t kTrimAfter = std::size_t{4} << 20;

// What glibc's malloc takes for a request of `n` bytes: an 8-byte header, 16-byte alignment, 32 bytes
// at least. The bound counts this, not the bytes asked for.
constexpr std::size_t chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

// A name's buffer is the whole chunk its length needs, so a later name of the same chunk reuses it.
constexpr std::size_t name_buffer(std::size_t len) { return len == 0 ? 0 : chunk(len) - 8; }
constexpr std::size_t name_bytes(std::size_t len) { return len == 0 ? 0 : chunk(len); }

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

std::optional<WindowCount::Ticket> WindowCount::add(std::uint64_t limit) noexcept {
    // A limit beyond what the count can hold is never reached within one window.
    limit = std::min(limit, kCountMask);
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    do {
        if ((word & kCountMask) >= limit) return std::nullopt;
    } while (!word_.compare_exchange_weak(word, word + 1, std::memory_order_relaxed));
    return word + 1;
}

void WindowCount::take_back(Ticket added) noexcept {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    do {
        // Another window since the addition: its reset already dropped it.
        if ((word & ~kCountMask) != (added & ~kCountMask) || (word & kCountMask) == 0) return;
    } while (!word_.compare_exchange_weak(word, word - 1, std::memory_order_relaxed));
}

void WindowCount::next_window() noexcept {
    const std::uint64_t word = word_.load(std::memory_order_relaxed);
    word_.store((word & ~kCountMask) + kWindowOne, std::memory_order_relaxed);
}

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

void RateLimiter::FreeBuckets::operator()(Entry** p) const noexcept { std::free(p); }

RateLimiter::RateLimiter(std::uint64_t global_limit, std::uint64_t per_ip_limit, std::uint64_t dedup_window_secs,
                         NowFn now, std::size_t table_bytes)
    : global_limit_(global_limit),
      per_ip_limit_(per_ip_limit),
      dedup_window_(window_duration(dedup_window_secs)),
      now_(std::move(now)),
      bound_(table_bytes) {
    Instant start = now_();
    window_start_ = start;
    last_purge_ = start;
    // About one bucket per source of the shortest kind the bound holds. Zeroed by calloc, which for
    // a large array maps fresh pages: memory only as buckets are first used.
    const std::size_t most = table_bytes / (chunk(sizeof(Entry)) + chunk(1));
    const std::size_t buckets = std::max<std::size_t>(16, std::bit_floor(std::max<std::size_t>(most, 1)));
    buckets_.reset(static_cast<Entry**>(std::calloc(buckets, sizeof(Entry*))));
    if (!buckets_) throw std::bad_alloc();
    bucket_mask_ = buckets - 1;
    bytes_ = buckets * sizeof(Entry*);
}

RateLimiter::~RateLimiter() {
    for (Entry* e = oldest_; e != nullptr;) {
        Entry* next = e->newer;
        delete[] e->name;
        delete e;
        e = next;
    }
}

bool RateLimiter::idle(const Entry& e, Instant now) const { return elapsed(e.last_seen, now) >= kPurgeInterval; }

RateLimiter::Entry* RateLimiter::find(const SourceKey& key, std::size_t bucket) const {
    for (Entry* e = buckets_[bucket]; e != nullptr; e = e->chain)
        if (e->key == key) return e;
    return nullptr;
}

void RateLimiter::link_newest(Entry* e) noexcept {
    e->older = newest_;
    e->newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = e;
    newest_ = e;
}

void RateLimiter::unlink(Entry* e) noexcept {
    (e->older ? e->older->newer : oldest_) = e->newer;
    (e->newer ? e->newer->older : newest_) = e->older;
    e->older = e->newer = nullptr;
}

RateLimiter::Entry* RateLimiter::insert(const SourceKey& key, std::size_t bucket, Instant now) {
    Entry* e = new Entry{};
    e->key = key;
    e->last_seen = now;
    e->chain = buckets_[bucket];
    buckets_[bucket] = e;
    link_newest(e);
    ++sources_;
    bytes_ += chunk(sizeof(Entry));
    return e;
}

void RateLimiter::erase(Entry* e) noexcept {
    Entry** at = &buckets_[SourceKeyHash{}(e->key) & bucket_mask_];
    while (*at != e) at = &(*at)->chain;
    *at = e->chain;
    unlink(e);
    const std::size_t freed = chunk(sizeof(Entry)) + (e->has_name ? name_bytes(e->name_len) : 0);
    delete[] e->name;
    delete e;
    --sources_;
    bytes_ -= freed;
}

bool RateLimiter::make_room(std::size_t need, Instant now, const Entry* keep) {
    for (std::size_t removed = 0; bytes_ + need > bound_ && removed < kPurgeStep; ++removed) {
        Entry* victim = oldest_;
        if (victim != nullptr && victim == keep) victim = victim->newer;
        if (victim == nullptr || !idle(*victim, now)) return false;
        erase(victim);
    }
    return bytes_ + need <= bound_;
}

bool RateLimiter::purge_step(Instant now) {
    for (std::size_t removed = 0; removed < kPurgeStep; ++removed) {
        if (oldest_ == nullptr || !idle(*oldest_, now)) return true;
        const std::size_t before = bytes_;
        erase(oldest_);
        purged_since_trim_ += before - bytes_;
    }
    return oldest_ == nullptr || !idle(*oldest_, now);
}

void RateLimiter::store_name(Entry& e, std::string_view name) {
    const std::size_t old_buffer = e.has_name ? name_buffer(e.name_len) : 0;
    const std::size_t new_buffer = name_buffer(name.size());
    if (new_buffer != old_buffer) {
        delete[] e.name;
        e.name = nullptr;
        bytes_ -= e.has_name ? name_bytes(e.name_len) : 0;
        e.has_name = false;
        if (new_buffer != 0) e.name = new char[new_buffer];
        bytes_ += name_bytes(name.size());
    }
    if (!name.empty()) std::memcpy(e.name, name.data(), name.size());
    // A DNS name's text is a few hundred bytes; 32 bits of length are plenty.
    e.name_len = static_cast<std::uint32_t>(name.size());
    e.has_name = true;
}

RateDecision RateLimiter::check(const boost::asio::ip::address& source, Bytes name) {
    const Instant now = now_();
    {
        std::lock_guard lock(window_mutex_);
        if (elapsed(window_start_, now) >= kOneSecond) {
            global_.next_window();
            window_start_ = now;
        }
    }
    // A refusal here adds nothing, so there is nothing to take back.
    const std::optional<WindowCount::Ticket> added = global_.add(global_limit_);
    if (!added) return RateDecision::RateLimited;

    std::lock_guard map_lock(map_mutex_);
    if (elapsed(last_purge_, now) >= kPurgeInterval) {
        purging_ = true;
        last_purge_ = now;
    }
    if (purging_ && purge_step(now)) {
        purging_ = false;
        if (purged_since_trim_ >= kTrimAfter) {
            purged_since_trim_ = 0;
            trim_wanted_.store(true, std::memory_order_relaxed);
        }
    }

    const std::string_view key = as_text(name);
    const SourceKey source_key = key_of(source);
    const std::size_t bucket = SourceKeyHash{}(source_key) & bucket_mask_;
    Entry* entry = find(source_key, bucket);
    if (entry == nullptr) {
        // A new source keeps the name too, unless the per-source limit refuses it at once: a
        // source that the full table could not hold is refused before it is kept.
        const std::size_t need = chunk(sizeof(Entry)) + (per_ip_limit_ > 0 ? name_bytes(key.size()) : 0);
        if (!make_room(need, now, nullptr)) {
            global_.take_back(*added);
            return RateDecision::RateLimited;
        }
        entry = insert(source_key, bucket, now);
    }

    if (elapsed(entry->last_seen, now) >= kOneSecond) entry->count = 0;
    if (entry->count >= per_ip_limit_) {
        global_.take_back(*added);
        return RateDecision::RateLimited;
    }
    if (entry->has_name && std::string_view(entry->name, entry->name_len) == key &&
        elapsed(entry->last_seen, now) < dedup_window_) {
        global_.take_back(*added);
        return RateDecision::Duplicate;
    }
    const std::size_t held = entry->has_name ? name_bytes(entry->name_len) : 0;
    const std::size_t wanted = name_bytes(key.size());
    if (wanted > held && !make_room(wanted - held, now, entry)) {
        // A longer name than the full table can take: refused, the last name still remembered.
        global_.take_back(*added);
        return RateDecision::RateLimited;
    }
    store_name(*entry, key);
    entry->count += 1;
    entry->last_seen = now;
    unlink(entry);
    link_newest(entry);
    return RateDecision::Allowed;
}

std::size_t RateLimiter::tracked_sources() const {
    std::lock_guard lock(map_mutex_);
    return sources_;
}

std::size_t RateLimiter::table_bytes() const {
    std::lock_guard lock(map_mutex_);
    return bytes_;
}

}  // namespace lurk
