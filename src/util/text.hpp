#pragma once
// Text helpers shared by the parsers, the logger and the event encoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.hpp"
#include "util/bytes.hpp"

namespace lurk {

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

// Base64 is a codec; its names stay reachable here for the text helpers' users.
using codec::base64_decode;
using codec::base64_encode;

}  // namespace lurk
