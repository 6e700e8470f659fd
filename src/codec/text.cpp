#include "codec/text.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "codec/hex.hpp"
#include "codec/utf8.hpp"

namespace lurk {

namespace {

// Characters a terminal or a text viewer may act on or hide rather than show: controls (C0, DEL,
// C1), line and paragraph separators, and format characters such as the bidirectional overrides,
// which can make a line read as something else than what it holds.
bool is_unprintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // Nothing below U+00AD, the first table entry, is a format character, so common text skips the
    // table.
    if (c < 0xAD) return false;
    static constexpr std::pair<char32_t, char32_t> kFormat[] = {
        {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
        {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E},
        {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    // The ranges are ascending and disjoint, so the first range starting above c ends the search.
    for (const auto& [lo, hi] : kFormat) {
        if (c < lo) return false;
        if (c <= hi) return true;
    }
    return false;
}

void append_code_escape(std::string& out, char32_t c) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out.append("\\u{").append(buf, r.ptr).push_back('}');
}

char32_t decode_valid(const std::uint8_t* s, std::size_t len) {
    if (len == 1) return s[0];
    // The lead byte's payload mask narrows with length: 0x1F for 2, 0x0F for 3, 0x07 for 4. E2 80
    // AE gives 0x2, then 0x80, then 0x202E.
    char32_t c = s[0] & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (s[k] & 0x3F);
    return c;
}

// Writes s with every unprintable character as \u{..}; bytes that are not valid UTF-8 become
// \x.. so that the line stays valid UTF-8 and a lone 0x9B cannot act as a terminal's CSI.
void append_escaped(std::string& out, std::string_view sv, bool quoted) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(sv.data());
    const std::size_t n = sv.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b >= 0x20 && b < 0x7F) {
            if (quoted && (b == '"' || b == '\\')) out.push_back('\\');
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b < 0x80) {
            switch (b) {
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case '\0':
                    if (quoted) {
                        out.append("\\0");
                        break;
                    }
                    [[fallthrough]];
                default: append_code_escape(out, b);
            }
            ++i;
            continue;
        }
        const codec::Utf8Sequence seq = codec::scan_utf8_sequence(s + i, n - i);
        // matched is at least one, so the walk always advances; a lone 0x9B lead expects 0 and
        // matches 1, becoming a single \x escape.
        if (!seq.valid()) {
            for (std::size_t k = 0; k < seq.matched; ++k) {
                out.append("\\x");
                codec::append_hex_byte(out, s[i + k]);
            }
        } else if (const char32_t c = decode_valid(s + i, seq.matched); is_unprintable(c)) {
            append_code_escape(out, c);
        } else {
            out.append(sv.data() + i, seq.matched);
        }
        i += seq.matched;
    }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    append_escaped(out, s, true);
    out.push_back('"');
}

void append_debug_unquoted(std::string& out, std::string_view s) { append_escaped(out, s, false); }

std::string debug_quoted(std::string_view s) {
    std::string out;
    // The least the result can take: the text plus its two quotes.
    out.reserve(s.size() + 2);
    append_debug_quoted(out, s);
    return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(";
    append_debug_quoted(out, *s);
    out.push_back(')');
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(", ");
        append_debug_quoted(out, items[i]);
    }
    out.push_back(']');
    return out;
}

void append_json_escaped(std::string& out, std::string_view s) {
    // run is where the bytes not yet copied begin; each escape first flushes them.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // DEL and every byte from 0x80 up pass unchanged, so the output is valid JSON only for
        // valid UTF-8 input.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                codec::append_hex_byte(out, static_cast<std::uint8_t>(c));
        }
    }
    // Flushes the tail after the last escape, or the whole text when nothing needed one.
    out.append(s.data() + run, s.size() - run);
}

}  // namespace lurk
