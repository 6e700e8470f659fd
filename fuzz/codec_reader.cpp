// The latched byte reader driven by a script: the first byte says how many of the following bytes
// are operations, the rest is the data read. Every read is checked against the data itself, and
// once an error has latched every read must be a no-op that leaves the error as it was.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/reader.hpp"

namespace {

// Builds the value the Reader should return straight from the raw data, without the Reader.
// Big-endian puts the first byte highest, so bytes 12 34 with n=2 give 0x1234 big and 0x3412
// little. The caller ensures at + n does not pass the end.
std::uint64_t expected_uint(lurk::Bytes data, std::size_t at, std::size_t n, bool big) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t b = data[at + i];
        v |= big ? b << (8 * (n - 1 - i)) : b << (8 * i);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
    if (size == 0) return 0;
    // The first byte is clamped to the bytes that follow it: with size 5 and raw[0] = 200, n_ops
    // is 4 and the data is empty.
    const std::size_t n_ops = std::min<std::size_t>(raw[0], size - 1);
    const lurk::Bytes ops(raw + 1, n_ops);
    const lurk::Bytes data(raw + 1 + n_ops, size - 1 - n_ops);
    lurk::codec::Reader r(data);

    for (std::size_t i = 0; i < ops.size(); ++i) {
        // The state before the operation is kept so the checks after the switch can compare
        // against it.
        const bool was_ok = r.ok();
        const auto error = r.error();
        const std::string message = r.message();
        const std::size_t at = r.offset();
        const std::size_t left = data.size() - at;
        const std::uint8_t op = ops[i];
        struct Width {
            std::size_t n;
            bool big;
        };
        // The order here matches the inner switch on (op / 8) % 9, so the width and endianness
        // checked are the ones of the method called.
        constexpr Width kWidths[] = {{1, true}, {2, true}, {2, false}, {3, true}, {3, false},
                                     {4, true}, {4, false}, {8, true}, {8, false}};
        std::size_t want_advance = 0;
        bool want_fail = false;
        // The low three bits pick the operation and op / 8 (0..31) is its parameter: a width
        // index, a length, a stop byte or a look-ahead count.
        switch (op % 8) {
            case 0: {
                const Width w = kWidths[(op / 8) % std::size(kWidths)];
                std::uint64_t got = 0;
                switch ((op / 8) % std::size(kWidths)) {
                    case 0: got = r.u8(); break;
                    case 1: got = r.u16be(); break;
                    case 2: got = r.u16le(); break;
                    case 3: got = r.u24be(); break;
                    case 4: got = r.u24le(); break;
                    case 5: got = r.u32be(); break;
                    case 6: got = r.u32le(); break;
                    case 7: got = r.u64be(); break;
                    default: got = r.u64le(); break;
                }
                // A read succeeds only on an unlatched reader with enough bytes left. Otherwise it
                // must return 0, not move and latch an error.
                const bool fits = was_ok && left >= w.n;
                if (got != (fits ? expected_uint(data, at, w.n, w.big) : 0)) std::abort();
                want_advance = fits ? w.n : 0;
                want_fail = !fits;
                break;
            }
            case 1: {
                const std::size_t n = op / 8;
                const lurk::Bytes b = r.bytes(n);
                const bool fits = was_ok && left >= n;
                if (b.size() != (fits ? n : 0)) std::abort();
                // The n > 0 guard keeps memcmp off empty views.
                if (fits && n > 0 && std::memcmp(b.data(), data.data() + at, n) != 0) std::abort();
                want_advance = fits ? n : 0;
                want_fail = !fits;
                break;
            }
            case 2: {
                const std::uint8_t stop = static_cast<std::uint8_t>(op / 8);
                const auto it = std::find(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), stop);
                const bool found = was_ok && it != data.end();
                const lurk::Bytes b = r.until(stop);
                // When the stop byte is absent, len is just the bytes left and goes unused.
                const std::size_t len = static_cast<std::size_t>(it - data.begin()) - at;
                if (b.size() != (found ? len : 0)) std::abort();
                // The stop byte is consumed but not returned: data "ab:" with stop ':' yields two
                // bytes and moves the offset by three.
                want_advance = found ? len + 1 : 0;
                want_fail = !found;
                break;
            }
            case 3: {
                const std::size_t before = r.remaining();
                const lurk::Bytes b = r.until_or_rest(static_cast<std::uint8_t>(op / 8));
                // Only bounds are checked: it returns no more than was left and never latches an
                // error by itself. Whatever it advanced becomes the expectation.
                if (b.size() > before || (was_ok && !r.ok())) std::abort();
                want_advance = r.offset() - at;
                break;
            }
            case 4: {
                const lurk::Bytes b = r.prefixed8();
                const std::size_t n = was_ok && left >= 1 ? data[at] : 0;
                const bool fits = was_ok && left >= 1 + n;
                if (b.size() != (fits ? n : 0)) std::abort();
                // A short body still consumes the length byte: data 03 41 moves the offset by one
                // and latches the failure.
                want_advance = fits ? 1 + n : (was_ok && left >= 1 ? 1 : 0);
                want_fail = !fits;
                break;
            }
            case 5: {
                lurk::codec::Reader sub = r.sub(op / 8);
                const bool fits = was_ok && left >= op / 8u;
                // A sub-reader must hold exactly op / 8 bytes and move the parent past them.
                if (sub.ok() != fits || (fits && sub.remaining() != op / 8u)) std::abort();
                want_advance = fits ? op / 8u : 0;
                want_fail = !fits;
                break;
            }
            case 6: {
                const auto p = r.peek();
                // Look-ahead moves nothing, so want_advance stays 0, and has() must be false once
                // an error has latched.
                if (p.has_value() != (was_ok && left > 0) || (p && *p != data[at])) std::abort();
                if (r.has(static_cast<std::uint8_t>(op / 8)) && !was_ok) std::abort();
                if (r.ok() != was_ok) std::abort();  // looking ahead never latches
                break;
            }
            default:
                // Only op % 8 == 7 reaches here. Its high bit picks fail or need_more, and both
                // must latch.
                if (op & 0x80)
                    r.fail("bad");
                else
                    r.need_more();
                want_fail = true;
                break;
        }
        // Common to every operation: the offset is exact and in range, and a latched error and
        // message never change. An expected failure latches, malformed() agrees with the Malformed
        // error, and a latched reader shows no bytes.
        if (r.offset() != at + want_advance) std::abort();
        if (r.offset() > data.size()) std::abort();
        if (!was_ok && (r.error() != error || r.message() != message)) std::abort();
        if (was_ok && want_fail && r.ok()) std::abort();
        if (r.malformed() != (r.error() == lurk::codec::ReadError::Malformed)) std::abort();
        if (!r.ok() && (r.remaining() != 0 || !r.peek_rest().empty())) std::abort();
    }
    return 0;
}
