#include <gtest/gtest.h>

#include "tcp/plugin.hpp"
#include "util/bytes.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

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
        auto got = base64_decode(r.in);
        if (!r.out) {
            EXPECT_FALSE(got) << r.in;
        } else {
            ASSERT_TRUE(got) << r.in;
            EXPECT_EQ(std::string(got->begin(), got->end()), *r.out);
            EXPECT_EQ(base64_encode(as_bytes(*r.out)), r.in);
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
        EXPECT_EQ(utf8_lossy(r.in), r.out) << hex_lower(as_bytes(r.in));
        EXPECT_EQ(is_valid_utf8(r.in), r.valid);
    }
}

TEST(DebugForms, QuotedOptionalAndList) {
    EXPECT_EQ(debug_quoted("a\"b\\\n\x01"), R"("a\"b\\\n\u{1}")");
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

TEST(ByteReader, LatchesOnShortRead) {
    const std::uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    ByteReader r{Bytes(data)};
    EXPECT_EQ(r.u16be(), 0x0102);
    EXPECT_EQ(r.u16le(), 0x0403);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u32be(), 0u);  // short
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0u);  // latched: nothing more is read
    EXPECT_TRUE(r.bytes(1).empty());
    ByteReader z{Bytes(data)};
    EXPECT_EQ(as_text(z.until(0x03)).size(), 2u);
    EXPECT_EQ(z.remaining(), 2u);
    EXPECT_TRUE(z.until(0x09).empty());
    EXPECT_FALSE(z.ok());
}

}  // namespace
}  // namespace lurk
