#pragma once
// A byte span and its views as text; codec/reader.hpp reads one.
#include <cstdint>
#include <span>
#include <string_view>

namespace lurk {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace lurk
