#pragma once
// ISO 8601 instants as the signer and the credential sources use them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lurk::aws {

// "YYYY-MM-DDTHH:MM:SS" with optional fraction and "Z" or a numeric offset; whole seconds kept.
std::optional<std::chrono::sys_seconds> parse_iso8601(std::string_view s);
// "YYYYMMDDTHHMMSSZ".
std::string compact_utc(std::chrono::sys_seconds t);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string iso8601_utc(std::chrono::sys_seconds t);

}  // namespace lurk::aws
