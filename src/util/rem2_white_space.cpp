/*
 * Trims and splits text on Unicode white space. A shared decoder turns one UTF-8 sequence into a
 * code point and its byte length. The prefix and suffix tests each decode one character at an end
 * and check it against the White_Space set, and trimming and splitting loop on those tests.
 */
#include "util/rem2_white_space.hpp"

#include <cstdint>

namespace lurk {

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Decodes the character starting at i of well-formed UTF-8; its length goes to len. Malformed
// bytes decode as themselves with length 1, which is never white space above 0x7F.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    std::uint8_t b = byte_at(s, i);
    // The high bits of the lead byte give the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. Any other lead byte gives 0 and decodes as 0xFFFFFFFF, which is not white space.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xFFFFFFFF;
    }
    // The mask keeps the payload bits of the lead byte; for n of 2, 0x7F >> 2 is 0x1F.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte_at(s, i + k) & 0x3F);
    len = n;
    return c;
}

}  // namespace

std::size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t len = 0;
    char32_t c = decode_at(s, 0, len);
    return is_white_space(c) ? len : 0;
}

std::size_t white_space_suffix(std::string_view s) {
    if (s.empty()) return 0;
    // Step back over continuation bytes to the start of the last character (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (byte_at(s, start) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    char32_t c = decode_at(s, start, len);
    // The decoded character must end exactly at the end of s. Otherwise the tail is not one whole
    // character and nothing is trimmed.
    return start + len == s.size() && is_white_space(c) ? len : 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < s.size()) {
        // substr(i) lets the prefix test see the character at i, so a run of spaces is skipped one
        // character per pass.
        std::size_t n = white_space_prefix(s.substr(i));
        if (n > 0) {
            if (word_start != std::string_view::npos) {
                words.push_back(s.substr(word_start, i - word_start));
                word_start = std::string_view::npos;
            }
            i += n;
        } else {
            if (word_start == std::string_view::npos) word_start = i;
            // A non-space character is stepped over by its decoded length, so a multi-byte
            // character is never split between two words.
            std::size_t len = 0;
            (void)decode_at(s, i, len);
            i += len;
        }
    }
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

}  // namespace lurk
