#pragma once
// Decimal numbers taken from outside (command line, environment, wire): an optional '+' and one or
// more ASCII digits, nothing else, that fit the target type. No white space, sign or suffix slips
// through as std::stoi would let it.
#include <charconv>
#include <concepts>
#include <expected>
#include <string_view>
#include <system_error>

namespace lurk::codec {

enum class DecimalError { Empty, InvalidDigit, TooLarge };

template <std::unsigned_integral T>
[[nodiscard]] std::expected<T, DecimalError> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::unexpected(DecimalError::Empty);
    for (char c : s)
        if (c < '0' || c > '9') return std::unexpected(DecimalError::InvalidDigit);
    T v{};
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{})
        return std::unexpected(DecimalError::TooLarge);
    return v;
}

// The same rule with an upper bound: values above max count as too large.
template <std::unsigned_integral T>
[[nodiscard]] std::expected<T, DecimalError> parse_decimal(std::string_view s, T max) {
    auto v = parse_decimal<T>(s);
    if (v && *v > max) return std::unexpected(DecimalError::TooLarge);
    return v;
}

}  // namespace lurk::codec
