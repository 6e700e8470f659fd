#pragma once
// The detection counters every server bumps and the metrics publisher reads.
#include <atomic>
#include <cstdint>

namespace lurk {

struct DetectionCounters {
    std::atomic<std::uint64_t> tcp{0};
    std::atomic<std::uint64_t> dns{0};
    std::atomic<std::uint64_t> http{0};
    std::atomic<std::uint64_t> rate_drops{0};
    std::atomic<std::uint64_t> dedup_drops{0};
};

inline void count_one(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace lurk
