#pragma once
// Text helpers of the line-based emulators (ftp, smtp, telnet): Unicode white space and the
// upper-casing their command words are matched on. Input is valid UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace lurk {

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// The words of the text separated by runs of Unicode white space (no empty words).
std::vector<std::string_view> split_unicode_space(std::string_view text);

// Upper-cases the text for comparison with ASCII command words. Every code point whose full
// upper-case form is plain ASCII is mapped (a-z, and the dotless i, the long s and the Latin
// ligatures); any other non-ASCII code point is kept as it is, since its upper-case form could not
// equal an ASCII word either way.
std::string command_upper(std::string_view text);

}  // namespace lurk
