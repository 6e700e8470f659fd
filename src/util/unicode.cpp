/*
 * Trims, splits and upper-cases UTF-8 text by Unicode rules. Each function steps through the text
 * one code point at a time with next_code_point, which decodes and advances the index, so every
 * returned piece starts and ends on a character boundary. Upper-casing takes a fast path for ASCII
 * and looks other code points up by binary search in kUpper. A code point with no entry is copied
 * as its original bytes.
 */
#include "util/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace lurk {
namespace {

// One mapping: a code point and its upper-case form as a NUL-terminated UTF-8 string, which may
// hold several characters.
struct UpperEntry {
    char32_t cp;
    const char* upper;
};

// std::lower_bound below needs these entries in ascending cp order.
constexpr UpperEntry kUpper[] = {
#include "util/unicode_upper_table.inc"
};

// Decodes the code point starting at s[i] (valid UTF-8 assumed) and advances i past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;  // defensive: never read past the end
    // The lead byte's payload bits come first, then six bits per continuation byte: C3 A9 gives
    // (0x03<<6)|0x29 = 0xE9.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last non-space character seen
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        if (!is_unicode_white_space(next_code_point(s, i))) {
            if (!seen) begin = at;
            seen = true;
            // i now lies past the whole character, so a multi-byte character at the end stays
            // complete in the result.
            end = i;
        }
    }
    // Empty or all-white-space input gives an empty view.
    return seen ? s.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string_view> split_unicode_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool in_token = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        bool space = is_unicode_white_space(next_code_point(s, i));
        if (space && in_token) {
            // The token ends at `at`, the first byte of the white-space character that closes it.
            out.push_back(s.substr(start, at - start));
            in_token = false;
        } else if (!space && !in_token) {
            start = at;
            in_token = true;
        }
    }
    // A token that runs to the end of s has no white space to close it.
    if (in_token) out.push_back(s.substr(start));
    return out;
}

std::string to_upper_full(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x80) {
            // ASCII letters a–z move down 32 to A–Z; every other ASCII byte is copied unchanged.
            out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t at = i;
        char32_t cp = next_code_point(s, i);
        auto it = std::lower_bound(std::begin(kUpper), std::end(kUpper), cp,
                                   [](const UpperEntry& e, char32_t v) { return e.cp < v; });
        if (it != std::end(kUpper) && it->cp == cp)
            out += it->upper;
        else
            out.append(s.substr(at, i - at));
    }
    return out;
}

}  // namespace lurk
