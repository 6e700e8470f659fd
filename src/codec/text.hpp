#pragma once
// Text as it is shown: the escaped debug forms of logs and errors, JSON string bodies, captured lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lurk {

// The quoted, escaped diagnostic form of a text: "..." with \" \\ \n \r \t \0, \u{..} for other
// control, separator and format characters (C1 and the bidirectional overrides among them) and
// \x.. for each byte that is not valid UTF-8. Printable text in any script stays as it is.
std::string debug_quoted(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);
// The same escapes without the quotes, and with " and \ left as they are.
void append_debug_unquoted(std::string& out, std::string_view s);

// Debug form of an optional text: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& s);

// Debug form of a list of texts: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

// The next line of a captured conversation, taken off the front of `text`: up to its line feed,
// with a carriage return before that line feed removed. A last line without a line feed is
// returned as it stands.
inline std::string_view take_captured_line(std::string_view& text) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Appends s as the body of a JSON string (no quotes): \" \\ \b \t \n \f \r, other bytes below
// 0x20 as \u00xx, every other byte unchanged. s must be valid UTF-8.
void append_json_escaped(std::string& out, std::string_view s);

}  // namespace lurk
