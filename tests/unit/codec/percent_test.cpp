/*
 * Checks the percent and hex codecs. Encoding works through PercentRules flags and appends to a
 * caller's string. Decoding never fails and leaves broken escapes as they are. hex_encode writes
 * lowercase or uppercase, and hex_value maps one character to its digit value.
 */
#include "codec/percent.hpp"

#include <gtest/gtest.h>

namespace lurk::codec {
namespace {

// With default rules every byte except A-Z, a-z, 0-9 and -_.~ becomes an uppercase %XX. keep_slash
// leaves '/' alone, and space_as_plus writes a space as '+' while a literal '+' is still escaped.
// Each byte is escaped on its own, whether or not it is valid UTF-8.
TEST(Percent, EncodesAllButUnreservedUpperCase) {
    struct Row {
        std::string_view in;
        PercentRules rules;
        std::string_view want;
    };
    for (const Row& r : {
             Row{"aZ09-_.~", {}, "aZ09-_.~"},
             Row{"a b/c", {}, "a%20b%2Fc"},
             Row{"a b/c", {.keep_slash = true}, "a%20b/c"},
             Row{"a b+c", {.space_as_plus = true}, "a+b%2Bc"},
             Row{"\xc3\xa9\xff", {}, "%C3%A9%FF"},
         }) {
        std::string out;
        append_percent_encoded(out, r.in, r.rules);
        EXPECT_EQ(out, r.want) << r.in;
    }
}

// Escapes decode in either hex case. A '%' not followed by two hex digits is copied literally and
// scanning goes on at the next character, so "%%41" gives "%A". "%00" yields a real NUL byte.
TEST(Percent, DecodesEscapesAndKeepsMalformedOnes) {
    for (const auto& [in, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"%41%6a%2F", "Aj/"},
             {"100%", "100%"},
             {"%4", "%4"},
             {"%zz%4g", "%zz%4g"},
             {"%%41", "%A"},
             {"%00", std::string_view("\0", 1)},
         }) {
        EXPECT_EQ(percent_decode(in), want) << in;
    }
}

// hex_value returns -1 for a character that is not a hex digit, which lets callers test validity
// and value with one call.
TEST(Hex, BothCasesAndDigitValues) {
    const std::uint8_t bytes[] = {0x00, 0x9f, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes), "009fabff");
    EXPECT_EQ(hex_encode(bytes, HexCase::Upper), "009FABFF");
    EXPECT_EQ(hex_value('7'), 7);
    EXPECT_EQ(hex_value('f'), 15);
    EXPECT_EQ(hex_value('F'), 15);
    EXPECT_EQ(hex_value('g'), -1);
}

}  // namespace
}  // namespace lurk::codec
