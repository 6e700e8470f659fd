#include "util/rem2_white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string input;
    std::string trimmed;
    std::vector<std::string> words;
};

TEST(WhiteSpace, TrimAndSplit) {
    const Case cases[] = {
        {"empty", "", "", {}},
        {"only ascii spaces", " \t\r\n\v\f", "", {}},
        {"plain", "a b", "a b", {"a", "b"}},
        {"runs", "  GET \t /x   HTTP/1.1 ", "GET \t /x   HTTP/1.1", {"GET", "/x", "HTTP/1.1"}},
        {"nbsp and ideographic space", "\xc2\xa0x\xe3\x80\x80", "x", {"x"}},
        {"next line U+0085", "\xc2\x85" "a\xc2\x85" "b", "a\xc2\x85" "b", {"a", "b"}},
        {"en quad to hair space", "\xe2\x80\x80" "a\xe2\x80\x8a", "a", {"a"}},
        {"line and paragraph separators", "\xe2\x80\xa8" "a\xe2\x80\xa9", "a", {"a"}},
        {"narrow nbsp, math space, ogham", "\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80" "a", "a", {"a"}},
        {"zero-width space is a letter here", "\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a", {"\xe2\x80\x8b" "a"}},
        {"mongolian vowel separator is not white space", "a\xe1\xa0\x8e", "a\xe1\xa0\x8e", {"a\xe1\xa0\x8e"}},
        {"multibyte words", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
         {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(lurk::trim_white_space(c.input)), c.trimmed);
        std::vector<std::string> words;
        for (auto w : lurk::split_white_space(c.input)) words.emplace_back(w);
        EXPECT_EQ(words, c.words);
    }
}

}  // namespace
