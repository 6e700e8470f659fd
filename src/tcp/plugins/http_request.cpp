#include "tcp/plugins/http_request.hpp"

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp::http {

SessionResult<std::vector<std::string_view>> request_lines(Bytes data) {
    std::string_view text = as_text(data);
    if (auto e = accumulated_utf8_error(text)) return Unexpected(std::move(*e));
    if (text.find("\r\n\r\n") == std::string_view::npos) return Unexpected(SessionError::incomplete());

    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<RequestLine> parse_request_line(std::string_view line) {
    auto words = split_unicode_white_space(line);
    if (words.size() < 2) return std::nullopt;
    return RequestLine{words[0], words[1]};
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string_view header_value(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return trim_unicode_white_space(line.substr(colon + 1));
}

}  // namespace lurk::tcp::http
