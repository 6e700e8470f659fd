/*
 * Trims, splits and ASCII-upper-cases command text while walking it one code point at a time with
 * a single decoder. Each function notes the byte offset before decoding and uses the decoder's
 * advance to slice or copy the original bytes, so results never hold re-encoded code points.
 */
#include "util/line_commands.hpp"

#include <cstdint>

namespace lurk {
namespace {

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The length comes from the lead byte alone: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. The
    // following bytes are taken as continuations without inspection.
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = 1;  // not valid UTF-8 after all: step over one byte
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Example: 0xE2 0x80 0xAF gives ((0x2 << 6 | 0x00) << 6) | 0x2F = 0x202F.
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    // end moves past every non-space code point, so trailing spaces fall outside the slice. With
    // only spaces, seen stays false and an empty view is returned.
    std::size_t end = 0;  // one past the last non-space code point
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t c = next_code_point(text, i);
        if (is_unicode_space(c)) continue;
        if (!seen) begin = at;
        seen = true;
        end = i;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t c = next_code_point(text, i);
        if (is_unicode_space(c)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no closing space, so it is added here.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string command_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t c = next_code_point(text, i);
        switch (c) {
            case 0x0131: out += 'I'; break;     // dotless i
            case 0x017F: out += 'S'; break;     // long s
            case 0xFB00: out += "FF"; break;
            case 0xFB01: out += "FI"; break;
            case 0xFB02: out += "FL"; break;
            case 0xFB03: out += "FFI"; break;
            case 0xFB04: out += "FFL"; break;
            case 0xFB05:
            case 0xFB06: out += "ST"; break;
            default:
                // Any code point not listed keeps its original bytes, multi-byte ones included.
                // Text therefore changes only in a-z and the mapped cases.
                if (c >= 'a' && c <= 'z')
                    out += static_cast<char>(c - 'a' + 'A');
                else
                    out.append(text.substr(at, i - at));
        }
    }
    return out;
}

}  // namespace lurk
