#pragma once
// Where detections go and how they are batched.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lurk {

// What the events waiting to be shipped may hold in all.
inline constexpr std::size_t kQueueByteBudget = std::size_t{32} << 20;
// What events of one kind (TCP logins, DNS queries, beacon requests) may hold of the queue's places
// and of its bytes, in percent: a flood of any one or two kinds leaves the others room.
inline constexpr unsigned kKindSharePercent = 40;

struct TelemetryConfig {
    std::string log_group;
    std::string log_stream;
    std::optional<std::string> ingest_url;
    std::optional<std::string> ingest_token;
    std::size_t queue_capacity = 10000;
    std::size_t queue_bytes = kQueueByteBudget;
    std::size_t batch_size = 100;
    std::uint64_t flush_interval_ms = 500;
};

}  // namespace lurk
