#pragma once
// Percent-encoding (RFC 3986) as URLs, form bodies and signatures need it.
#include <string>
#include <string_view>

#include "codec/hex.hpp"

namespace lurk::codec {

constexpr bool is_url_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

struct PercentRules {
    bool keep_slash = false;     // a path keeps its separators
    bool space_as_plus = false;  // application/x-www-form-urlencoded
};

// Every byte but the unreserved ones as %XX, upper-case as signatures require.
inline void append_percent_encoded(std::string& out, std::string_view s, PercentRules rules = {}) {
    for (unsigned char c : s) {
        if (is_url_unreserved(c) || (rules.keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else if (rules.space_as_plus && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            append_hex_byte(out, c, HexCase::Upper);
        }
    }
}

// %XX becomes its byte; a '%' not followed by two hex digits stays as it is.
inline std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && s.size() - i >= 3) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace lurk::codec
