#pragma once
// Reading an HTTP/1.1 request head as the HTTP emulators take it: the buffer as text lines, the
// request line's first two words, header lines matched by a case-blind name prefix, values trimmed
// of Unicode white space, and Basic credentials.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.hpp"
#include "codec/utf8.hpp"
#include "util/unicode.hpp"

namespace lurk::codec {

enum class HeadError : std::uint8_t {
    NeedMore,     // the blank line has not arrived, or the last character is cut short
    InvalidUtf8,  // no bytes that follow can make the text valid
};

// The whole text as lines, once it is valid UTF-8 and holds "\r\n\r\n" somewhere. Each line drops
// its '\n' and one '\r' before it; a last line without '\n' stands as it is. Lines behind the blank
// one (a body) are returned too: each caller decides where its head ends.
inline std::expected<std::vector<std::string_view>, HeadError> http_head_lines(std::string_view text) {
    switch (utf8_status(text)) {
        case Utf8Status::Valid: break;
        case Utf8Status::Truncated: return std::unexpected(HeadError::NeedMore);
        case Utf8Status::Invalid: return std::unexpected(HeadError::InvalidUtf8);
    }
    if (text.find("\r\n\r\n") == std::string_view::npos) return std::unexpected(HeadError::NeedMore);

    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

struct HttpRequestLine {
    std::string_view method;
    std::string_view path;
};

// The first two white-space separated words of a request line, when it has at least two.
inline std::optional<HttpRequestLine> parse_http_request_line(std::string_view line) {
    const auto words = split_unicode_white_space(line);
    if (words.size() < 2) return std::nullopt;
    return HttpRequestLine{words[0], words[1]};
}

// ASCII case-blind "text starts with prefix"; prefix must be lower case.
constexpr bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The text after a header line's first ':', trimmed of white space at both ends; empty without one.
inline std::string_view http_header_value(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return trim_unicode_white_space(line.substr(colon + 1));
}

struct BasicCredentials {
    std::string user;
    std::string password;
};

// "Basic <base64 of user:password>" with the scheme in any case, split at the first ':'. Anything
// that is not Basic, not strict Base64, not UTF-8 or has no ':' gives nothing.
inline std::optional<BasicCredentials> decode_basic_auth(std::string_view value) {
    if (!starts_with_ci(value, "basic ")) return std::nullopt;
    const auto decoded = base64_decode(value.substr(6));
    if (!decoded) return std::nullopt;
    const std::string_view text = as_text(*decoded);
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return BasicCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace lurk::codec
