#pragma once
// Where detections go and how they are batched.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lurk {

struct TelemetryConfig {
    std::string log_group;
    std::string log_stream;
    std::optional<std::string> ingest_url;
    std::optional<std::string> ingest_token;
    std::size_t queue_capacity = 10000;
    // What the waiting events may hold in all (kQueueByteBudget).
    std::size_t queue_bytes = std::size_t{32} << 20;
    std::size_t batch_size = 100;
    std::uint64_t flush_interval_ms = 500;
};

}  // namespace lurk
