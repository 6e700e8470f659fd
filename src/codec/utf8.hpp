#pragma once
// UTF-8: encoding code points, validating received bytes, and converting them with replacement.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace lurk::codec {

constexpr bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Appends c as UTF-8; c must be a Unicode scalar value (callers check with is_scalar_value).
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The sequence that starts at s: how long its lead byte says it is, and how many of its bytes are
// well-formed. It is valid when the two agree; otherwise its well-formed prefix (at least the lead
// byte) is replaced by one U+FFFD together. An invalid lead byte expects 0.
struct Utf8Sequence {
    std::size_t expected;
    std::size_t matched;
    bool valid() const { return matched == expected; }
};

// s holds n > 0 bytes.
inline Utf8Sequence scan_utf8_sequence(const std::uint8_t* s, std::size_t n) {
    const std::uint8_t b0 = s[0];
    if (b0 < 0x80) return {1, 1};
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1};
    }
    std::size_t k = 1;
    if (k < n && s[k] >= lo && s[k] <= hi) {
        ++k;
        while (k < len && k < n && (s[k] & 0xC0) == 0x80) ++k;
    }
    return {len, k};
}

bool is_valid_utf8(std::string_view s);

// Whether bytes received so far are UTF-8: Truncated when everything is valid but the last
// character, which stops short at the end (a read may end inside a character, and the next
// read can still complete it); Invalid when no bytes that follow could make it valid.
enum class Utf8Status { Valid, Truncated, Invalid };
Utf8Status utf8_status(std::string_view s);

// utf8_status of a text that only grows between calls (an accumulating buffer), each byte looked
// at about once: a call resumes where the last whole character of the previous call ended.
class Utf8Progress {
public:
    // The status of text, which must begin with every text given before.
    Utf8Status update(std::string_view text);
    // Where the last whole character seen ends: the bytes before it are whole valid characters.
    std::size_t whole() const { return whole_; }

private:
    std::size_t whole_ = 0;
    bool invalid_ = false;  // nothing that follows can mend an invalid sequence
};

// Converts bytes to UTF-8 text, replacing each invalid sequence with U+FFFD (as the
// WHATWG/"maximal subpart" rule does).
std::string utf8_lossy(Bytes b);
inline std::string utf8_lossy(std::string_view s) { return utf8_lossy(as_bytes(s)); }

}  // namespace lurk::codec
