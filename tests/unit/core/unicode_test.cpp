// White space and full upper-casing as the text-protocol emulators see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/unicode.hpp"

namespace {

TEST(Unicode, WhiteSpaceAndUpperCase) {
    struct Case {
        std::string in;
        std::string trimmed;
        std::vector<std::string> tokens;
        std::string upper;
    };
    const Case cases[] = {
        {"  a b  ", "a b", {"a", "b"}, "  A B  "},
        {"\xE2\x80\x83x\xE2\x80\xA8y\xC2\x85", "x\xE2\x80\xA8y", {"x", "y"}, "\xE2\x80\x83X\xE2\x80\xA8Y\xC2\x85"},
        {"\x0B\x0C\x0Dz", "z", {"z"}, "\x0B\x0C\x0DZ"},
        {"\xE2\x80\x8Bq", "\xE2\x80\x8Bq", {"\xE2\x80\x8Bq"}, "\xE2\x80\x8BQ"},  // zero-width space is not white space
        {"\xEF\xAC\x81 \xC3\xBF", "\xEF\xAC\x81 \xC3\xBF", {"\xEF\xAC\x81", "\xC3\xBF"}, "FI \xC5\xB8"},
        {"", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lurk::trim_unicode_white_space(c.in), c.trimmed);
        auto t = lurk::split_unicode_white_space(c.in);
        EXPECT_EQ(std::vector<std::string>(t.begin(), t.end()), c.tokens);
        EXPECT_EQ(lurk::to_upper_full(c.in), c.upper);
    }
}

}  // namespace
