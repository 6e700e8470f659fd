#pragma once
// The shipping counters: written by the sink and the shipper, read by the metrics publisher.
#include <atomic>
#include <cstdint>

namespace lurk {

struct TelemetryStats {
    std::atomic<std::uint64_t> events_shipped{0};
    std::atomic<std::uint64_t> flush_failures{0};
    std::atomic<std::uint64_t> queue_drops{0};
};

}  // namespace lurk
