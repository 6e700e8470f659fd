#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace lurk {

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits as the nanoseconds need.
std::string rfc3339_event_time(std::int64_t unix_seconds, std::uint32_t nanos);
std::string rfc3339_event_now();

// RFC 3339 UTC with exactly six fraction digits and "Z", for log lines.
void append_log_time(std::string& out, std::chrono::system_clock::time_point t);

std::int64_t unix_millis_now();

}  // namespace lurk
