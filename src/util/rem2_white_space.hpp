#pragma once
// White space as Unicode defines it (the White_Space property), for trimming and splitting text
// that has already been checked to be valid UTF-8.
#include <string_view>
#include <vector>

namespace lurk {

// Length in bytes of the white-space character at the front of s, or 0 when s does not start with
// one.
std::size_t white_space_prefix(std::string_view s);
// Length in bytes of the white-space character at the end of s, or 0.
std::size_t white_space_suffix(std::string_view s);

std::string_view trim_white_space(std::string_view s);
// The words of s between runs of white space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace lurk
