/*
 * Checks the DNS replies byte for byte: the NXDOMAIN reply built from a query's first question,
 * the REFUSED reply built from an ID alone, and the SOA serial the NXDOMAIN reply carries. Each
 * NXDOMAIN expectation is assembled from a fixed header, the question bytes copied from the query,
 * an authority SOA record whose serial comes from soa_serial of kNow, and an optional OPT record.
 * Other tests check that questions which cannot be delimited yield no reply, that the longest
 * questions stay within kMaxReplySize, and that the serial counts whole hours since the epoch.
 */
#include "dns/reply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dns/parser.hpp"
#include "dns_test_util.hpp"

namespace lurk::dns {
namespace {

using namespace testing;
using std::chrono::sys_seconds;

// Copies the reply bytes into a Msg so EXPECT_EQ can compare and print them.
Msg to_vec(const DnsReply& r) { return Msg(r.bytes().begin(), r.bytes().end()); }

// 500000 whole hours after the epoch, plus a few seconds: SERIAL 0x0007A120.
const sys_seconds kNow{std::chrono::seconds(3600LL * 500000 + 17)};

// The fixed authority section following the question: owner, SOA, IN, TTL 60, RDLENGTH 52, RDATA.
Msg authority(std::uint32_t serial) {
    // RDLENGTH 52 is the RDATA that follows: 12 bytes for ns.invalid, 20 for hostmaster.invalid, 4
    // for SERIAL and 16 for the four remaining 32-bit SOA fields.
    Msg m = {0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x34};
    m.insert(m.end(), {0x02, 'n', 's', 0x07, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0x00});
    m.insert(m.end(), {0x0A, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r', 0x07, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0x00});
    m.insert(m.end(), {static_cast<std::uint8_t>(serial >> 24), static_cast<std::uint8_t>(serial >> 16),
                       static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial)});
    m.insert(m.end(), {0x00, 0x00, 0x0E, 0x10, 0x00, 0x00, 0x02, 0x58, 0x00, 0x01, 0x51, 0x80, 0x00, 0x00, 0x00, 0x3C});
    return m;
}

// Flags 0x8183 set QR, RD and RA with RCODE 3. The counts are one question, no answers, one
// authority record, and no additional records, or one in the OPT form.
const Msg kNxHeader = {0x12, 0x34, 0x81, 0x83, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
const Msg kNxHeaderOpt = {0x12, 0x34, 0x81, 0x83, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
// The same 11 bytes as opt_record.
const Msg kOpt = {0x00, 0x00, 0x29, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(NxdomainReply, ExactBytes) {
    const Msg ab_cd = {0x02, 'a', 'b', 0x02, 'c', 'd', 0x00, 0x00, 0x01, 0x00, 0x01};
    struct Case {
        const char* what;
        Msg query;
        bool has_opt;
        Msg expected;
    };
    // The question is copied byte for byte, letter case and pointers included. The query's flags,
    // counts and any later questions are replaced or dropped.
    const Case cases[] = {
        {"A query without OPT", query(0x1234, "ab.cd", 1), false, cat({kNxHeader, ab_cd, authority(0x0007A120)})},
        {"A query with OPT", query(0x1234, "ab.cd", 1, true), true,
         cat({kNxHeaderOpt, ab_cd, authority(0x0007A120), kOpt})},
        {"letter case kept", query(0x1234, "Ab.CD", 1), false,
         cat({kNxHeader, {0x02, 'A', 'b', 0x02, 'C', 'D', 0x00, 0x00, 0x01, 0x00, 0x01}, authority(0x0007A120)})},
        {"compression pointer copied as it stood", cat({header(0x1234, 1), {0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x03}}), false,
         cat({kNxHeader, {0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x03}, authority(0x0007A120)})},
        {"query flags and counts do not leak into the reply",
         cat({header(0x1234, 9, 0, 0xFFFF), wire_name("ab.cd"), type_class(1)}), false,
         cat({kNxHeader, ab_cd, authority(0x0007A120)})},
        {"only the first question is copied",
         cat({header(0x1234, 2), wire_name("ab.cd"), type_class(1), wire_name("zz"), type_class(1)}), false,
         cat({kNxHeader, ab_cd, authority(0x0007A120)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The ID argument and has_opt decide the header and the OPT; kNow fixes the SOA serial.
        auto r = build_nxdomain_response(c.query, 0x1234, c.has_opt, kNow);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(to_vec(*r), c.expected);
    }
    auto plain = build_nxdomain_response(query(0x1234, "ab.cd", 1), 0x1234, false, kNow);
    ASSERT_TRUE(plain.has_value());
    // 12 header + 11 question (7 name, 4 TYPE and CLASS) + 63 authority (11 fixed bytes plus 52
    // RDATA) = 86.
    EXPECT_EQ(plain->size(), 86u);
}

TEST(NxdomainReply, IdComesFromTheCallerNotTheMessage) {
    // The reply's ID is the argument 0xABCD, not the query's 0x1111.
    auto r = build_nxdomain_response(query(0x1111, "a", 1), 0xABCD, false, kNow);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bytes()[0], 0xAB);
    EXPECT_EQ(r->bytes()[1], 0xCD);
}

TEST(NxdomainReply, NothingWhenTheQuestionCannotBeDelimited) {
    struct Case {
        const char* what;
        Msg message;
    };
    // Each question that cannot be delimited gives no reply, with or without OPT; these match the
    // parser's TooShort, InvalidLabel and InvalidQuestion rows.
    const Case cases[] = {
        {"11 bytes", repeat(0, 11)},
        {"header only", header(1, 1)},
        {"label runs past the end", cat({header(1, 1), {0x05, 'a'}})},
        {"name without final zero", cat({header(1, 1), {0x01, 'a'}})},
        {"labels beyond 255 bytes", cat({header(1, 1), labels(4, 63), type_class(1)})},
        {"type and class missing", cat({header(1, 1), wire_name("a.b"), {0x00, 0x01, 0x00}})},
        {"pointer cut short", cat({header(1, 1), {0xC0}})},
        {"pointer with 3 bytes after", cat({header(1, 1), {0xC0, 0x0C, 0, 1, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(build_nxdomain_response(c.message, 1, false, kNow).has_value());
        EXPECT_FALSE(build_nxdomain_response(c.message, 1, true, kNow).has_value());
    }
}

TEST(NxdomainReply, LongestNamesStayWithin512Bytes) {
    // Labels ending at offset 255, then the final zero: the longest question the parser accepts.
    Msg longest = cat({header(1, 1, 1), labels(3, 63, true), {62}, repeat('b', 62), {0}, type_class(1), opt_record()});
    ASSERT_TRUE(parse_query(longest).has_value());
    auto r = build_nxdomain_response(longest, 1, true, kNow);
    ASSERT_TRUE(r.has_value());
    // 12 header + 256 name (255 label bytes and the zero) + 4 TYPE and CLASS + 63 authority + 11
    // OPT = 346.
    EXPECT_EQ(r->size(), 12u + 256 + 4 + 63 + 11);
    EXPECT_LE(r->size(), kMaxReplySize);

    // Labels ending at 255 followed by a pointer is the longest question the builder delimits.
    Msg with_pointer = cat({header(1, 1), labels(3, 63, true), {62}, repeat('b', 62), {0xC0, 0x0C}, type_class(1)});
    auto p = build_nxdomain_response(with_pointer, 1, true, kNow);
    ASSERT_TRUE(p.has_value());
    // The pointer takes two bytes where the zero stood, 257 in all. The OPT is appended because
    // has_opt is true, even though ARCOUNT is 0.
    EXPECT_EQ(p->size(), 12u + 257 + 4 + 63 + 11);
}

// A REFUSED reply is only a header with flags 0x8185 (RCODE 5) and QDCOUNT 0. When OPT is
// requested, ARCOUNT is 1 and the OPT follows: 12 + 11 = 23 bytes.
TEST(RefusedReply, ExactBytes) {
    const Msg without = {0x12, 0x34, 0x81, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Msg with = cat({{0x12, 0x34, 0x81, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, kOpt});
    EXPECT_EQ(to_vec(build_refused_response(0x1234, false)), without);
    EXPECT_EQ(to_vec(build_refused_response(0x1234, true)), with);
    EXPECT_EQ(build_refused_response(0x1234, true).size(), 23u);
}

// The serial is whole hours since the epoch modulo 2^32 - 1, so 4294967295 hours give 0 and
// 4294967296 give 1. Any time before the epoch gives 0 rather than a negative hour count.
TEST(SoaSerial, HoursSinceEpochModulo) {
    struct Case {
        const char* what;
        std::int64_t unix_seconds;
        std::uint32_t serial;
    };
    const Case cases[] = {
        {"epoch", 0, 0},
        {"one second before the first hour", 3599, 0},
        {"first hour", 3600, 1},
        {"before 1970", -1, 0},
        {"long before 1970", -7200, 0},
        {"wraps at 2^32 - 1 hours", 4294967295LL * 3600, 0},
        {"2^32 hours is 1, not 0", 4294967296LL * 3600, 1},
        {"last hour before the wrap", 4294967294LL * 3600 + 3599, 4294967294u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(soa_serial(c.unix_seconds), c.serial);
    }
}

// The time-point form gives the same serial as the seconds form and stays fixed through the hour,
// so replies built 30 minutes apart are byte-identical.
TEST(SoaSerial, SameWithinAnHourFromTheSystemClockForm) {
    const sys_seconds start{std::chrono::seconds(3600LL * 7)};
    EXPECT_EQ(soa_serial(start), 7u);
    EXPECT_EQ(soa_serial(start + std::chrono::minutes(59) + std::chrono::seconds(59)), 7u);
    EXPECT_EQ(soa_serial(start + std::chrono::hours(1)), 8u);
    EXPECT_EQ(soa_serial(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1)), 0u);
    auto a = build_nxdomain_response(query(1, "a", 1), 1, false, start);
    auto b = build_nxdomain_response(query(1, "a", 1), 1, false, start + std::chrono::minutes(30));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(to_vec(*a), to_vec(*b));
}

}  // namespace
}  // namespace lurk::dns
