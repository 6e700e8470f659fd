/*
 * Exercises Reader, a cursor over a byte span. Each successful read advances the offset. A read
 * that cannot finish returns zero or empty, consumes nothing and latches an error, after which
 * every read is a no-op. The first error stays: NeedMore for running out of bytes, Malformed with
 * a message from fail(). The tests also cover the string and length-prefixed helpers, bounded
 * sub-readers, and UTF-16LE to UTF-8 conversion.
 */
#include "codec/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/utf16.hpp"

namespace lurk::codec {
namespace {

using Buf = std::vector<std::uint8_t>;

// Nine distinct bytes give every width and byte order a different value, and the widest read, 8,
// still leaves one byte over.
const Buf kCounting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// Every integer width and byte order over the same bytes, and the same width one byte short.
TEST(Reader, IntegersByWidthAndOrder) {
    // Each row reads once from the whole buffer and once from a buffer one byte shorter than its
    // width.
    struct Row {
        const char* name;
        std::function<std::uint64_t(Reader&)> read;
        std::size_t width;
        std::uint64_t want;
    };
    const Row rows[] = {
        {"u8", [](Reader& r) { return r.u8(); }, 1, 0x01},
        {"u16be", [](Reader& r) { return r.u16be(); }, 2, 0x0102},
        {"u16le", [](Reader& r) { return r.u16le(); }, 2, 0x0201},
        {"u24be", [](Reader& r) { return r.u24be(); }, 3, 0x010203},
        {"u24le", [](Reader& r) { return r.u24le(); }, 3, 0x030201},
        {"u32be", [](Reader& r) { return r.u32be(); }, 4, 0x01020304},
        {"u32le", [](Reader& r) { return r.u32le(); }, 4, 0x04030201},
        {"u64be", [](Reader& r) { return r.u64be(); }, 8, 0x0102030405060708},
        {"u64le", [](Reader& r) { return r.u64le(); }, 8, 0x0807060504030201},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reader whole{Bytes(kCounting)};
        EXPECT_EQ(row.read(whole), row.want);
        EXPECT_TRUE(whole.ok());
        EXPECT_EQ(whole.offset(), row.width);
        EXPECT_EQ(whole.remaining(), kCounting.size() - row.width);

        // For u8 the cut buffer is empty, so even a one-byte read must report NeedMore.
        Reader cut{Bytes(kCounting).first(row.width - 1)};
        EXPECT_EQ(row.read(cut), 0u);
        EXPECT_TRUE(cut.needs_more());
        EXPECT_FALSE(cut.malformed());
        EXPECT_EQ(cut.offset(), 0u);  // a short read consumes nothing
    }
    // Read little-endian, these bytes are 0xFFFFFFFE, which as a signed 32-bit value is -2.
    const Buf negative = {0xFE, 0xFF, 0xFF, 0xFF};
    Reader r{Bytes(negative)};
    EXPECT_EQ(r.i32le(), -2);
}

// After 4 of 5 bytes are read, u32be needs 4 but only 1 is left. The read fails, the offset stays
// at 4, and the latched reader reports nothing remaining although one byte is unread.
TEST(Reader, LatchesOnShortRead) {
    const std::uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    Reader r{Bytes(data)};
    EXPECT_EQ(r.u16be(), 0x0102);
    EXPECT_EQ(r.u16le(), 0x0403);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u32be(), 0u);  // short
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0u);  // latched: nothing more is read, though one byte is left
    EXPECT_TRUE(r.bytes(1).empty());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.peek());
    EXPECT_TRUE(r.peek_rest().empty());
    EXPECT_EQ(r.offset(), 4u);
    // until(0x03) returns the two bytes before the delimiter and also consumes the delimiter: 5 -
    // 2 - 1 leaves 2. A delimiter that never appears counts as a short read.
    Reader z{Bytes(data)};
    EXPECT_EQ(as_text(z.until(0x03)).size(), 2u);
    EXPECT_EQ(z.remaining(), 2u);
    EXPECT_TRUE(z.until(0x09).empty());
    EXPECT_FALSE(z.ok());
    EXPECT_TRUE(z.needs_more());
}

// Each kind of read after the first failure is a no-op, whichever error latched.
TEST(Reader, EveryReadIsANoOpAfterAnError) {
    // Four ways to latch an error: a skip past the end, until with no delimiter, an explicit fail,
    // and an explicit need_more.
    const std::function<void(Reader&)> fails[] = {
        [](Reader& r) { r.skip(kCounting.size() + 1); },
        [](Reader& r) { (void)r.until(0xAA); },
        [](Reader& r) { r.fail("Bad thing"); },
        [](Reader& r) { r.need_more(); },
    };
    for (std::size_t i = 0; i < std::size(fails); ++i) {
        SCOPED_TRACE(i);
        Reader r{Bytes(kCounting)};
        r.skip(1);
        fails[i](r);
        ASSERT_FALSE(r.ok());
        // The offset is recorded so the checks below can prove that none of these reads moves the
        // cursor.
        const std::size_t at = r.offset();
        EXPECT_EQ(r.u8(), 0u);
        EXPECT_EQ(r.u32le(), 0u);
        EXPECT_TRUE(r.bytes(0).empty());
        EXPECT_TRUE(r.text(1).empty());
        EXPECT_TRUE(r.cstring().empty());
        EXPECT_TRUE(r.until_or_rest(0x05).empty());
        EXPECT_TRUE(r.prefixed8().empty());
        EXPECT_TRUE(r.rest().empty());
        EXPECT_FALSE(r.has(0x05));
        EXPECT_FALSE(r.next_is(0x02));
        // Taking a sub-reader from a failed reader gives a failed reader, even for zero bytes.
        EXPECT_FALSE(r.sub(0).ok());
        EXPECT_EQ(r.offset(), at);
    }
}

// The first error is the one reported: a later fail() does not turn "short" into "malformed", nor
// a later short read the other way round, and the first diagnostic stays.
TEST(Reader, TellsNeedMoreFromMalformed) {
    const Buf two = {0x81, 0x05};
    struct Row {
        const char* name;
        std::function<void(Reader&)> steps;
        ReadError want;
        std::string message;
    };
    // A failure after a short read keeps NeedMore and an empty message, and a second fail keeps
    // the first message.
    const Row rows[] = {
        {"short", [](Reader& r) { r.skip(3); }, ReadError::NeedMore, ""},
        {"short_then_fail", [](Reader& r) { r.skip(3); r.fail("Unsupported"); }, ReadError::NeedMore, ""},
        {"fail", [](Reader& r) { r.fail("Unsupported"); }, ReadError::Malformed, "Unsupported"},
        {"fail_then_short", [](Reader& r) { r.fail("Unsupported"); r.skip(3); }, ReadError::Malformed,
         "Unsupported"},
        {"fail_twice", [](Reader& r) { r.fail("first"); r.fail("second"); }, ReadError::Malformed, "first"},
        {"fail_then_need_more", [](Reader& r) { r.fail("first"); r.need_more(); }, ReadError::Malformed,
         "first"},
        {"whole", [](Reader& r) { r.skip(2); }, ReadError::None, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reader r{Bytes(two)};
        row.steps(r);
        EXPECT_EQ(r.error(), row.want);
        EXPECT_EQ(r.needs_more(), row.want == ReadError::NeedMore);
        EXPECT_EQ(r.malformed(), row.want == ReadError::Malformed);
        EXPECT_EQ(r.message(), row.message);
    }
}

TEST(Reader, RunsAndStrings) {
    // Layout: "ab" ending in NUL, a 1-byte length 2 with "xy", a 16-bit little-endian length 3
    // with "cde", then "z".
    const Buf data = {'a', 'b', 0x00, 0x02, 'x', 'y', 0x03, 0x00, 'c', 'd', 'e', 'z'};
    Reader r{Bytes(data)};
    EXPECT_TRUE(r.has(0x00));
    EXPECT_FALSE(r.has(0xEE));
    EXPECT_EQ(r.peek(), 'a');
    EXPECT_TRUE(r.next_is('a'));
    EXPECT_EQ(as_text(r.cstring()), "ab");
    // text(0) returns empty text without raising an error.
    EXPECT_EQ(r.text(0), "");
    EXPECT_EQ(as_text(r.prefixed8()), "xy");
    EXPECT_EQ(as_text(r.prefixed16le()), "cde");
    EXPECT_EQ(as_text(r.until_or_rest(0x00)), "z");  // no NUL left: the rest
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.peek());
    // At the end of the data, until_or_rest returns empty and stays ok. prefixed8 on the next line
    // still needs its length byte, so it latches NeedMore.
    EXPECT_EQ(as_text(r.until_or_rest(0x00)), "");
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.prefixed8().empty());  // the length byte itself is missing
    EXPECT_TRUE(r.needs_more());

    // The length byte says 5 but only 2 bytes follow, so the read is short rather than truncated.
    const Buf cut = {0x05, 'a', 'b'};
    Reader p{Bytes(cut)};
    EXPECT_TRUE(p.prefixed8().empty());
    EXPECT_TRUE(p.needs_more());
}

// sub(3) takes the bytes at offsets 1 to 3 and moves the outer reader to 4. The inner reader is
// bounded to those 3 bytes, and its own errors do not touch the outer reader.
TEST(Reader, SubReaderStepsPastItsBytes) {
    Reader r{Bytes(kCounting)};
    r.skip(1);
    Reader inner = r.sub(3);
    EXPECT_EQ(r.offset(), 4u);
    EXPECT_EQ(inner.remaining(), 3u);
    EXPECT_EQ(inner.u16be(), 0x0203);
    EXPECT_EQ(inner.u16be(), 0u);  // past its own end, though the outer data goes on
    EXPECT_TRUE(inner.needs_more());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u8(), 0x05);

    // Asking for more bytes than remain latches NeedMore both in the outer reader and in the empty
    // sub-reader it returns.
    Reader too_long = r.sub(10);
    EXPECT_TRUE(r.needs_more());
    EXPECT_TRUE(too_long.needs_more());
}

struct Utf16Row {
    const char* name;
    Buf in;
    std::string want;
};

// Each UTF-16 unit is converted on its own. A BMP unit becomes 1 to 3 UTF-8 bytes. Each surrogate
// half, paired or lone, becomes '?'. A trailing odd byte is dropped, and NUL is kept.
TEST(Utf16le, EachUnitOnItsOwn) {
    const Utf16Row rows[] = {
        {"ascii", {'t', 0, 'w', 0}, "tw"},
        {"two_byte", {0xE9, 0x00}, "\xC3\xA9"},
        {"three_byte", {0xAC, 0x20}, "\xE2\x82\xAC"},
        {"top_of_bmp", {0xFF, 0xFF}, "\xEF\xBF\xBF"},
        {"pair_each_half", {0x3D, 0xD8, 0x00, 0xDE}, "??"},
        {"pair_inside_text", {'x', 0, 0x3D, 0xD8, 0x00, 0xDE, 'y', 0}, "x??y"},
        {"lone_low", {0x00, 0xDC, 'z', 0}, "?z"},
        {"odd_byte_dropped", {'a', 0, 'b'}, "a"},
        {"nul_kept", {0, 0}, std::string(1, '\0')},
        {"empty", {}, ""},
    };
    for (const Utf16Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf16le_to_utf8(Bytes(row.in)), row.want);
    }
}

}  // namespace
}  // namespace lurk::codec
