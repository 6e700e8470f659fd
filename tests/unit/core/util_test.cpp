#include <gtest/gtest.h>

#include "codec/hex.hpp"
#include "tcp/plugin.hpp"
#include "net/text.hpp"
#include "codec/text.hpp"
#include "codec/utf8.hpp"
#include "codec/base64.hpp"

namespace lurk {
namespace {

TEST(Base64, StrictDecoding) {
    struct Row {
        std::string in;
        std::optional<std::string> out;
    };
    for (const Row& r : std::vector<Row>{
             {"", ""},
             {"Zg==", "f"},
             {"Zm8=", "fo"},
             {"Zm9v", "foo"},
             {"dHdfdXNlcjpwYXNz", "tw_user:pass"},
             {"Zg", std::nullopt},       // padding required
             {"Zh==", std::nullopt},     // non-zero pad bits
             {"Zm9=", std::nullopt},     // non-zero pad bits
             {"Zm 9v", std::nullopt},    // white space
             {"Zm9v\n", std::nullopt},
             {"Z===", std::nullopt},
             {"=Zm9", std::nullopt},
             {"Zm=v", std::nullopt},
             {"Zg==Zg==", std::nullopt},  // padding only at the end
             {"Zm-_", std::nullopt},      // URL alphabet refused
         }) {
        auto got = codec::base64_decode(r.in);
        if (!r.out) {
            EXPECT_FALSE(got) << r.in;
        } else {
            ASSERT_TRUE(got) << r.in;
            EXPECT_EQ(std::string(got->begin(), got->end()), *r.out);
            EXPECT_EQ(codec::base64_encode(as_bytes(*r.out)), r.in);
        }
    }
}

TEST(Utf8, LossyReplacesEachInvalidSequence) {
    struct Row {
        std::string in, out;
        bool valid;
    };
    for (const Row& r : std::vector<Row>{
             {"plain", "plain", true},
             {"\xc3\xa9", "\xc3\xa9", true},
             {"\xff", "\xef\xbf\xbd", false},
             {"a\xc3", "a\xef\xbf\xbd", false},
             {"\xe2\x82", "\xef\xbf\xbd", false},          // truncated sequence: one replacement
             {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate
             {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
             {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},  // overlong
         }) {
        EXPECT_EQ(codec::utf8_lossy(r.in), r.out) << codec::hex_encode(as_bytes(r.in));
        EXPECT_EQ(codec::is_valid_utf8(r.in), r.valid);
    }
}

// A read can end inside a character: only a well-formed start of one, cut by the end of the
// bytes, may still become valid.
TEST(Utf8, StatusTellsACutCharacterFromAnInvalidOne) {
    struct Row {
        const char* name;
        std::string in;
        codec::Utf8Status want;
    };
    for (const Row& r : std::vector<Row>{
             {"empty", "", codec::Utf8Status::Valid},
             {"two-byte", "caf\xc3\xa9", codec::Utf8Status::Valid},
             {"four-byte", "\xf0\x9f\x98\x80", codec::Utf8Status::Valid},
             {"lead byte of two at the end", "caf\xc3", codec::Utf8Status::Truncated},
             {"three-byte cut after two", "\xe2\x82", codec::Utf8Status::Truncated},
             {"four-byte cut after one", "a\xf0", codec::Utf8Status::Truncated},
             {"four-byte cut after three", "a\xf0\x9f\x98", codec::Utf8Status::Truncated},
             {"highest code point cut", "\xf4\x8f\xbf", codec::Utf8Status::Truncated},
             {"cut character not at the end", "\xc3 tail", codec::Utf8Status::Invalid},
             {"lead byte then ASCII", "\xc3\x28", codec::Utf8Status::Invalid},
             {"lone continuation byte", "\xa9", codec::Utf8Status::Invalid},
             {"overlong two-byte", "\xc0\xaf", codec::Utf8Status::Invalid},
             {"overlong lead byte alone", "\xc1", codec::Utf8Status::Invalid},
             {"overlong three-byte start", "\xe0\x80", codec::Utf8Status::Invalid},
             {"overlong four-byte start", "\xf0\x8f", codec::Utf8Status::Invalid},
             {"surrogate start", "\xed\xa0", codec::Utf8Status::Invalid},
             {"surrogate", "\xed\xa0\x80", codec::Utf8Status::Invalid},
             {"beyond U+10FFFF", "\xf4\x90", codec::Utf8Status::Invalid},
             {"lead byte F5", "\xf5", codec::Utf8Status::Invalid},
             {"0xFF", "ok\xff", codec::Utf8Status::Invalid},
             {"invalid before a cut end", "\xff\xc3", codec::Utf8Status::Invalid},
         }) {
        EXPECT_EQ(codec::utf8_status(r.in), r.want) << r.name;
        EXPECT_EQ(codec::is_valid_utf8(r.in), r.want == codec::Utf8Status::Valid) << r.name;
    }
}

// A text that grows read by read: each call answers what utf8_status says of the whole text so far,
// though it only looks at what came since the last whole character.
TEST(Utf8Progress, AgreesWithTheWholeTextAtEveryRead) {
    const std::vector<std::string> pieces = {"ab", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xe2\x82\xac", "\xc3", "\xe2\x82",
                                             "\xf4\x8f\xbf", "\xa9", "\xc0\xaf", "\xe0\x80", "\xed\xa0", "\xf4\x90", "\xff"};
    for (const auto& a : pieces) {
        for (const auto& b : pieces) {
            const std::string text = a + b + "z";
            for (std::size_t read = 1; read <= 3; ++read) {
                SCOPED_TRACE(debug_quoted(text) + " in reads of " + std::to_string(read));
                codec::Utf8Progress progress;
                for (std::size_t n = std::min(read, text.size());; n = std::min(n + read, text.size())) {
                    const std::string_view prefix = std::string_view(text).substr(0, n);
                    const codec::Utf8Status want = codec::utf8_status(prefix);
                    ASSERT_EQ(progress.update(prefix), want) << "first " << n << " bytes";
                    if (want != codec::Utf8Status::Invalid) {
                        EXPECT_TRUE(codec::is_valid_utf8(prefix.substr(0, progress.whole()))) << n;
                        EXPECT_EQ(progress.whole() == n, want == codec::Utf8Status::Valid) << n;
                    }
                    if (n == text.size()) break;
                }
            }
        }
    }
}

TEST(DebugForms, QuotedOptionalAndList) {
    EXPECT_EQ(debug_quoted("a\"b\\\n\x01"), R"("a\"b\\\n\u{1}")");
    struct Row {
        const char* in;
        const char* want;
    };
    for (const Row& r : {
             Row{"Ren\xc3\xa9" "e \xe5\xb1\xb1\xe7\x94\xb0 \xf0\x9f\x98\x80", "\"Ren\xc3\xa9" "e \xe5\xb1\xb1\xe7\x94\xb0 \xf0\x9f\x98\x80\""},
             Row{"\x7f\xc2\x80\xc2\x9f\xc2\xa0", R"("\u{7f}\u{80}\u{9f})" "\xc2\xa0\""},  // NBSP prints
             Row{"\xc2\xad\xe2\x80\x8b\xe2\x80\xa9\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf",
                 R"("\u{ad}\u{200b}\u{2029}\u{2066}\u{2069}\u{feff}")"},
             Row{"\xf3\xa0\x80\x81x", R"("\u{e0001}x")"},
             Row{"a\xc3(\xed\xa0\x80", R"("a\xc3(\xed\xa0\x80")"},  // not UTF-8: each byte shown
         }) {
        EXPECT_EQ(debug_quoted(r.in), r.want) << r.in;
    }
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("tw_x")), R"(Some("tw_x"))");
    EXPECT_EQ(debug_list({"postgresql:5432", "mysql:3306"}), R"(["postgresql:5432", "mysql:3306"])");
    EXPECT_EQ(debug_list({}), "[]");
}

TEST(SessionErrorDebug, Texts) {
    using tcp::SessionError;
    EXPECT_EQ(SessionError::incomplete().debug(), "Incomplete");
    EXPECT_EQ(SessionError::not_this_protocol().debug(), "NotThisProtocol");
    EXPECT_EQ(SessionError::invalid("Read timeout").debug(), R"(InvalidProtocol("Read timeout"))");
    EXPECT_EQ(SessionError::invalid("say \"hi\"\n").debug(), R"(InvalidProtocol("say \"hi\"\n"))");
    EXPECT_EQ(SessionError::io(std::error_code(104, std::system_category())).debug(),
              R"(Io(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }))");
}

TEST(Addresses, Rendering) {
    using boost::asio::ip::make_address;
    EXPECT_EQ(endpoint_text(make_address("0.0.0.0"), 9090), "0.0.0.0:9090");
    EXPECT_EQ(endpoint_text(make_address("0.0.0.0"), 0), "0.0.0.0:0");
    EXPECT_EQ(endpoint_text(make_address("255.255.255.255"), 65535), "255.255.255.255:65535");
    EXPECT_EQ(endpoint_text(make_address("10.100.9.0"), 10), "10.100.9.0:10");
    EXPECT_EQ(ip_text(make_address("192.0.2.199")), "192.0.2.199");
    // Every octet value as inet_ntop writes it.
    for (unsigned b = 0; b < 256; ++b) {
        const boost::asio::ip::address_v4 a({static_cast<unsigned char>(b), 0, static_cast<unsigned char>(b), 7});
        EXPECT_EQ(ip_text(a), a.to_string());
    }
    EXPECT_EQ(endpoint_text(make_address("::1"), 53), "[::1]:53");
    EXPECT_EQ(ip_text(make_address("2001:db8:0:0:0:0:0:1")), "2001:db8::1");
    EXPECT_EQ(ip_text(make_address("::ffff:1.2.3.4")), "::ffff:1.2.3.4");
}

}  // namespace
}  // namespace lurk
