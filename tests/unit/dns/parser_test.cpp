/*
 * Checks parse_query and parse_name against DNS messages built byte by byte with the test helpers.
 * Most query behaviour sits in one table of QueryCase rows. Each row names a message and either
 * the DnsParseError it must fail with or the qname, qtype and EDNS flag it must yield. One loop
 * runs every row under SCOPED_TRACE, so a failure names its row. Further tests pin the big-endian
 * reading of the ID, TYPE and CLASS, the text and consumed length parse_name reports for a bare
 * name, and the strings error_name gives.
 */
#include "dns/parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dns_test_util.hpp"

namespace lurk::dns {
namespace {

using namespace testing;

// One table row. When error is set, the parse must fail with it and the other fields are ignored,
// so error rows leave them at their defaults.
struct QueryCase {
    const char* what;
    Msg message;
    // Either the error, or the expected fields.
    std::optional<DnsParseError> error;
    std::string qname = {};
    std::uint16_t qtype = 0;
    bool has_edns = false;
};

// Text form of labels(n, len) with its dots, used as the expected qname for long names; for
// example n 3 and len 2 give "aa.aa.aa".
std::string dotted_labels(std::size_t n, std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s.push_back('.');
        s.append(len, 'a');
    }
    return s;
}

// Rows follow roughly the order the parser checks things: header size, QDCOUNT, the name, TYPE and
// CLASS, then the search for an OPT record.
std::vector<QueryCase> query_cases() {
    std::vector<QueryCase> c;
    // Eleven bytes is one short of the 12-byte header.
    c.push_back({"11 bytes", repeat(0, 11), DnsParseError::TooShort});
    c.push_back({"header with QDCOUNT 0", header(1, 0), DnsParseError::NoQuestion});
    // QDCOUNT is checked before any name is read, so a complete question after a zero count is
    // still NoQuestion.
    c.push_back({"QDCOUNT 0 wins over a following question", cat({header(1, 0), wire_name("a"), type_class(1)}),
                 DnsParseError::NoQuestion});
    c.push_back({"header with QDCOUNT 1 and no name byte", header(1, 1), DnsParseError::TooShort});
    c.push_back({"two labels", query(1, "ab.cd", 1), std::nullopt, "ab.cd", 1});
    c.push_back({"letter case kept", query(1, "AB.cd", 28), std::nullopt, "AB.cd", 28});
    // A lone zero byte is the root name and is rendered as ".".
    c.push_back({"root name", cat({header(1, 1), {0x00}, type_class(2)}), std::nullopt, ".", 2});
    // The pointer is not followed: it ends the name, and with no labels before it the name is the
    // root.
    c.push_back({"bare compression pointer", cat({header(1, 1), {0xC0, 0x0C}, type_class(16)}), std::nullopt, ".", 16});
    // Length bytes 0x40 to 0xBF, whose top two bits are 01 or 10, are rejected; the trailing bytes
    // make sure the error is InvalidLabel rather than TooShort.
    c.push_back({"label length 0x40", cat({header(1, 1), {0x40}, repeat('a', 70)}), DnsParseError::InvalidLabel});
    c.push_back({"label length 0x80", cat({header(1, 1), {0x80}, repeat('a', 140)}), DnsParseError::InvalidLabel});
    c.push_back({"label length 0xBF", cat({header(1, 1), {0xBF}, repeat('a', 200)}), DnsParseError::InvalidLabel});
    c.push_back({"label after a good one is bad", cat({header(1, 1), {0x01, 'a', 0x41}, repeat('a', 80)}),
                 DnsParseError::InvalidLabel});
    // A label longer than the bytes left and a name with no final zero both run out of data and
    // give TooShort.
    c.push_back({"label runs past the end", cat({header(1, 1), {0x05, 'a', 'b'}}), DnsParseError::TooShort});
    c.push_back({"no final zero at the end", cat({header(1, 1), {0x02, 'a', 'b'}}), DnsParseError::TooShort});
    // Four 64-byte labels (length byte plus 63) fill 256 bytes before the final zero, one more
    // than the 255 accepted.
    c.push_back({"labels end at offset 256", cat({header(1, 1), labels(4, 63), type_class(1)}),
                 DnsParseError::InvalidLabel});
    // Three 64-byte labels and one 63-byte label fill exactly 255 bytes, the most accepted,
    // followed by the zero.
    c.push_back({"labels end at offset 255", cat({header(1, 1), labels(3, 63, true), {62}, repeat('b', 62), {0}, type_class(1)}),
                 std::nullopt, dotted_labels(3, 63) + "." + std::string(62, 'b'), 1});
    // 127 two-byte labels fill 254 bytes and pass, while 128 fill 256 and fail, so the limit
    // counts wire bytes, not labels.
    c.push_back({"127 one-byte labels", cat({header(1, 1), labels(127, 1), type_class(1)}), std::nullopt,
                 dotted_labels(127, 1), 1});
    c.push_back({"128 one-byte labels", cat({header(1, 1), labels(128, 1), type_class(1)}),
                 DnsParseError::InvalidLabel});
    // No TYPE or CLASS follows, yet the length limit is reported first.
    c.push_back({"over-long name reported before a short message", cat({header(1, 1), labels(4, 63)}),
                 DnsParseError::InvalidLabel});
    // TYPE and CLASS need four bytes after the name; three bytes or none give InvalidQuestion.
    c.push_back({"name then 3 bytes", cat({header(1, 1), wire_name("a.b"), {0, 1, 0}}), DnsParseError::InvalidQuestion});
    c.push_back({"name then nothing", cat({header(1, 1), wire_name("a.b")}), DnsParseError::InvalidQuestion});
    // parse_name counts a lone 0xC0 as two bytes (see ParseName), so here the missing TYPE and
    // CLASS fail, not the name.
    c.push_back({"pointer cut after its first byte", cat({header(1, 1), {0xC0}}), DnsParseError::InvalidQuestion});
    c.push_back({"pointer then 3 bytes", cat({header(1, 1), {0xC0, 0x0C, 0, 1, 0}}), DnsParseError::InvalidQuestion});
    // The 0xFF byte comes out as U+FFFD in UTF-8. The literal is split so that 'b' is not read as
    // another hex digit of the escape.
    c.push_back({"invalid UTF-8 in a label", cat({header(1, 1), {0x03, 'a', 0xFF, 'b', 0x00}, type_class(1)}),
                 std::nullopt, "a\xEF\xBF\xBD" "b", 1});
    // A dot byte inside a label is copied unescaped, so this text equals that of the two-label
    // name a.b.
    c.push_back({"dot inside a label kept as is", cat({header(1, 1), {0x03, 'a', '.', 'b', 0x00}, type_class(1)}),
                 std::nullopt, "a.b", 1});
    // has_edns is set only when an OPT record is found among the ARCOUNT additional records.
    c.push_back({"OPT record with ARCOUNT 1", query(1, "x.y", 1, true), std::nullopt, "x.y", 1, true});
    c.push_back({"OPT record ignored with ARCOUNT 0", cat({header(1, 1, 0), wire_name("x.y"), type_class(1), opt_record()}),
                 std::nullopt, "x.y", 1, false});
    // Later questions only need to be skipped to reach the additional records; a cut one stops the
    // search, keeps the first question and gives no EDNS.
    c.push_back({"QDCOUNT 3, second question cut in the last three bytes",
                 cat({header(1, 3, 1), wire_name("x.y"), type_class(1), wire_name("z"), {0, 1, 0}}), std::nullopt,
                 "x.y", 1, false});
    // The second question is skipped before the additional records, so the OPT after it is found.
    c.push_back({"OPT after a second question", cat({header(1, 2, 1), wire_name("x"), type_class(1), wire_name("y"),
                                                     type_class(1), opt_record()}),
                 std::nullopt, "x", 1, true});
    // The skip reads the OPT's root name, TYPE and CLASS as the second question.
    c.push_back({"second question announced but an OPT stands there",
                 cat({header(1, 2, 1), wire_name("x"), type_class(1), opt_record()}), std::nullopt, "x", 1, false});
    // 0x7F is a label length above 63, so skipping the second question fails and the OPT behind it
    // is never examined.
    c.push_back({"unparsable second question ends the search in place",
                 cat({header(1, 2, 1), wire_name("x"), type_class(1), {0x7F}, opt_record()}), std::nullopt, "x", 1,
                 false});
    {
        // An A record with 4 bytes of data, then the OPT: RDLENGTH must be skipped.
        Msg a_record = cat({wire_name("x"), type_class(1), {0, 0, 0, 60, 0, 4, 1, 2, 3, 4}});
        // With ARCOUNT 2, the A record's TTL, its RDLENGTH of 4 and its four data bytes are
        // stepped over to reach the OPT.
        c.push_back({"OPT as second additional record", cat({header(1, 1, 2), wire_name("x"), type_class(1), a_record,
                                                             opt_record()}),
                     std::nullopt, "x", 1, true});
        // ARCOUNT 1 covers only the A record, so the OPT after it is not examined.
        c.push_back({"OPT beyond ARCOUNT", cat({header(1, 1, 1), wire_name("x"), type_class(1), a_record, opt_record()}),
                     std::nullopt, "x", 1, false});
    }
    // The record stops inside CLASS, so it is not taken as an OPT even though its TYPE is 41.
    c.push_back({"record cut short still counts against ARCOUNT",
                 cat({header(1, 1, 2), wire_name("x"), type_class(1), {0x00, 0x00, 0x29, 0x02}}), std::nullopt, "x",
                 1, false});
    // 0x45 has top bits 01, an invalid label, so the search stops before the OPT.
    c.push_back({"malformed record name ends the search",
                 cat({header(1, 1, 2), wire_name("x"), type_class(1), {0x45}, opt_record()}), std::nullopt, "x", 1,
                 false});
    // The OPT is recognised from its name and fixed fields; an RDLENGTH of 0xFFFF reaching past
    // the end does not undo that.
    c.push_back({"record data length past the end", cat({header(1, 1, 2), wire_name("x"), type_class(1),
                                                        {0, 0, 0x29, 0x02, 0, 0, 0, 0, 0, 0xFF, 0xFF}}),
                 std::nullopt, "x", 1, true});
    // Flags 0x8180 have the QR bit set, and parse_query still parses the message like a query.
    c.push_back({"response bit set is parsed like a query",
                 cat({header(7, 1, 0, 0x8180), wire_name("r.s"), type_class(255)}), std::nullopt, "r.s", 255});
    return c;
}

TEST(ParseQuery, Cases) {
    for (const auto& c : query_cases()) {
        SCOPED_TRACE(c.what);
        auto r = parse_query(c.message);
        if (c.error) {
            // On an unexpected success, the parsed name is printed to show what was read.
            ASSERT_FALSE(r.has_value()) << "parsed as " << r->qname;
            // Errors are compared through error_name, so a mismatch prints readable names.
            EXPECT_EQ(error_name(r.error()), error_name(*c.error));
        } else {
            ASSERT_TRUE(r.has_value()) << error_name(r.error());
            EXPECT_EQ(r->qname, c.qname);
            EXPECT_EQ(r->qtype, c.qtype);
            EXPECT_EQ(r->has_edns, c.has_edns);
        }
    }
}

// After a pointer name, the four bytes 01 02 03 04 give TYPE 0x0102 and CLASS 0x0304, high byte
// first.
TEST(ParseQuery, ReadsIdTypeAndClassBigEndian) {
    auto r = parse_query(cat({header(0xBEEF, 1), {0xC0, 0x0C}, {0x01, 0x02, 0x03, 0x04}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, 0xBEEF);
    EXPECT_EQ(r->qtype, 0x0102);
    EXPECT_EQ(r->qclass, 0x0304);
    EXPECT_EQ(r->qname, ".");
}

// parse_name takes a range that starts at the name. It reports the text and the bytes consumed, up
// to and including the final zero or the two pointer bytes, and leaves trailing bytes alone. For
// ab.cd the length is 1+2+1+2+1 = 7.
TEST(ParseName, LengthAndText) {
    struct Case {
        const char* what;
        Msg range;
        std::optional<DnsParseError> error;
        std::string text = {};
        std::size_t length = 0;
    };
    // A lone 0xC0 reports length 2 though only one byte is present, and 0xFF (top bits 11) is
    // taken as a pointer too. 0x3F is a length and consumes 1 + 63 + 1 = 65 bytes.
    const Case cases[] = {
        {"empty range", {}, DnsParseError::TooShort},
        {"root", {0x00, 0xAA}, std::nullopt, ".", 1},
        {"labels then zero, trailing bytes untouched", cat({wire_name("ab.cd"), {1, 2, 3}}), std::nullopt, "ab.cd", 7},
        {"pointer after a label", {0x01, 'a', 0xC0, 0x0C}, std::nullopt, "a", 4},
        {"pointer whose second byte is missing", {0xC0}, std::nullopt, ".", 2},
        {"pointer byte 0xFF", {0xFF, 0x00}, std::nullopt, ".", 2},
        {"label 0x3F is a length", cat({{0x3F}, repeat('q', 63), {0}}), std::nullopt, std::string(63, 'q'), 65},
        {"label 0x40", {0x40, 'a'}, DnsParseError::InvalidLabel},
        {"length past the end", {0x03, 'a'}, DnsParseError::TooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_name(c.range);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << error_name(r.error());
            EXPECT_EQ(r->text, c.text);
            EXPECT_EQ(r->length, c.length);
        }
    }
}

// These strings appear as the "e" field of the pipeline's parse-failure log lines.
TEST(ParseQuery, ErrorNamesAreTheVariantNames) {
    EXPECT_EQ(error_name(DnsParseError::TooShort), "TooShort");
    EXPECT_EQ(error_name(DnsParseError::InvalidLabel), "InvalidLabel");
    EXPECT_EQ(error_name(DnsParseError::InvalidQuestion), "InvalidQuestion");
    EXPECT_EQ(error_name(DnsParseError::NoQuestion), "NoQuestion");
}

}  // namespace
}  // namespace lurk::dns
