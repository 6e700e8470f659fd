/*
 * Converts single hex digits to their values, and bytes to two-digit hex text in either case.
 * hex_encode builds its text with append_hex_byte.
 */
#pragma once
// Hexadecimal digits, both ways.
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace lurk::codec {

// The value of one hex digit (either case), or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class HexCase { Lower, Upper };

inline void append_hex_byte(std::string& out, std::uint8_t b, HexCase c = HexCase::Lower) {
    const char* digits = c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    // The high nibble comes first: 0x3C gives "3c", or "3C" with HexCase::Upper.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

inline std::string hex_encode(Bytes b, HexCase c = HexCase::Lower) {
    std::string out;
    out.reserve(b.size() * 2);
    for (std::uint8_t x : b) append_hex_byte(out, x, c);
    return out;
}

}  // namespace lurk::codec
