#pragma once
// Unicode white space and upper-casing for the text-protocol emulators (redis, memcached, ftp,
// smtp, telnet, vnc and the HTTP request head), which split and name commands the way a
// Unicode-aware server would. Inputs are valid UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace lurk {

// The White_Space property (tab to carriage return, space, NEL, NBSP, the Unicode spaces and
// separators, ideographic space).
bool is_unicode_white_space(char32_t c);

// s without leading and trailing white-space characters.
std::string_view trim_unicode_white_space(std::string_view s);

// The non-empty runs of s between white-space characters, in order.
std::vector<std::string_view> split_unicode_white_space(std::string_view s);

// Full upper-casing (multi-character forms included, e.g. U+00DF to "SS").
std::string to_upper_full(std::string_view s);

}  // namespace lurk
