#pragma once
// The request-head reading that the Docker API and admin-panel emulators share: both take one
// HTTP/1.1 head, as text, split into lines, and match header lines by a case-blind prefix.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tcp/plugin.hpp"

namespace lurk::tcp::http {

using Params = std::unordered_map<std::string, std::string>;

// The whole buffer as lines, once it is valid UTF-8 (else Incomplete while a character is still
// cut short at its end, InvalidProtocol("Invalid UTF-8") otherwise) and holds "\r\n\r\n" somewhere
// (else Incomplete). Each line drops its '\n' and one '\r' before it.
SessionResult<std::vector<std::string_view>> request_lines(Bytes data);

struct RequestLine {
    std::string_view method;
    std::string_view path;
};
// The first two words of the request line, when it has at least two.
std::optional<RequestLine> parse_request_line(std::string_view line);

// ASCII case-blind "line starts with prefix"; prefix must be lower case.
bool starts_with_ci(std::string_view line, std::string_view prefix);

// The text after the line's first ':', trimmed of white space at both ends.
std::string_view header_value(std::string_view line);

}  // namespace lurk::tcp::http
