/*
 * Encodes bytes as Base64 text and decodes it back, rejecting every text that is not in canonical
 * form. Both directions share the same 64-character alphabet. The decoder looks up each character
 * in a 256-entry table built from it at compile time. Each group of four characters becomes a
 * 24-bit value, then up to three bytes.
 */
#pragma once
// Base64 with the standard alphabet (RFC 4648).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace lurk::codec {

namespace base64_detail {
inline constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value; bytes outside the alphabet, '=' included, map to -1.
constexpr std::array<std::int8_t, 256> make_b64_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
    return t;
}
inline constexpr auto kB64Table = make_b64_table();
}  // namespace base64_detail

// Strict: padding required, no white space, zero pad bits; anything else gives nothing.
[[nodiscard]] inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
    using base64_detail::kB64Table;
    // Lengths that are not a multiple of four are refused before any decoding.
    if (in.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        // Padding is looked for only in the last group; a '=' anywhere else maps to -1 and is
        // refused.
        const bool last = i + 4 == in.size();
        int pad = 0;
        if (last) {
            if (in[i + 3] == '=') ++pad;
            if (in[i + 2] == '=') {
                if (pad == 0) return std::nullopt;  // "x=" followed by a data char
                ++pad;
            }
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded positions shift in zero bits so v always holds 24 bits: "TWE=" gives 0x4D6100
            // and the bytes "Ma".
            if (k >= 4 - pad) {
                v <<= 6;
                continue;
            }
            std::int8_t d = kB64Table[static_cast<unsigned char>(in[i + k])];
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Non-zero bits beyond the decoded bytes make the text non-canonical.
        if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
        if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

inline std::string base64_encode(Bytes in) {
    using base64_detail::kB64;
    std::string out;
    // Four characters per started group of three bytes, so 4 bytes need 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Full three-byte groups come first. A remainder of one byte gives two characters and "==",
    // two bytes give three characters and "=", so "M" becomes "TQ==".
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    if (std::size_t rem = in.size() - i) {
        std::uint32_t v = in[i] << 16;
        if (rem == 2) v |= in[i + 1] << 8;
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(rem == 2 ? kB64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace lurk::codec
