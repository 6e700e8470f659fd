/*
 * Reads a BSON document element by element and records only the few values that show a handshake
 * command, a database, a user name, an auth mechanism or a SCRAM payload. It steps over each value
 * by its type's fixed size or its length prefix. read_bson_document drives the walk, with
 * reader_at and i32_at giving bounds-checked reads at absolute offsets. extract_scram_user takes
 * the user out of a payload whether it is plain or Base64. An element the walk cannot follow ends
 * it with what the map already holds; only a document shorter than its declared length reports
 * Incomplete.
 */
#include "tcp/plugins/bson.hpp"

#include <algorithm>
#include <cstdint>

#include "codec/base64.hpp"
#include "codec/reader.hpp"
#include "log/log.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {
namespace {

static constinit log::Target kLog{"lurkmere_sink::tcp::plugins::mongodb"};

// Keys that name a handshake or authentication command are compared case-sensitively, which is why
// both spellings of isMaster are listed.
bool is_command_name(std::string_view name) {
    return name == "hello" || name == "ismaster" || name == "isMaster" || name == "saslStart" ||
           name == "authenticate";
}

// A reader over d from off on; one past the end reads nothing.
codec::Reader reader_at(Bytes d, std::uint64_t off) {
    codec::Reader r(d);
    // The clamp stops a large 64-bit offset from being truncated by the cast to size_t, and size +
    // 1 is already enough to put the reader past the end.
    r.skip(static_cast<std::size_t>(std::min<std::uint64_t>(off, d.size() + 1)));
    return r;
}

// Signed little-endian 32-bit value at off, or nothing when fewer than 4 bytes are left there.
std::optional<std::int64_t> i32_at(Bytes d, std::uint64_t off) {
    codec::Reader r = reader_at(d, off);
    const std::int32_t v = r.i32le();
    if (!r.ok()) return std::nullopt;
    return v;
}

// Splits on commas and returns what follows "n=" in the first piece that starts with it. For
// "n,,n=admin,r=xyz" the pieces are "n", "" and "n=admin", giving "admin". Text with no such
// piece, empty text included, gives nothing.
std::optional<std::string> user_from_client_first(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start);
        if (piece.starts_with("n=")) return std::string(piece.substr(2));
        if (comma == std::string_view::npos) return std::nullopt;
        start = comma + 1;
    }
}

// Only the Base64 alphabet and padding pass, so text holding commas, such as a plain client-first
// message, is never decoded.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

std::optional<std::string> extract_scram_user(std::string_view text) {
    // The plain form is tried first; the text is decoded only when the plain form names no user.
    if (auto user = user_from_client_first(text)) return user;
    if (!std::all_of(text.begin(), text.end(), is_base64_char)) return std::nullopt;
    auto decoded = codec::base64_decode(text);
    if (!decoded) return std::nullopt;
    std::string_view plain = as_text(*decoded);
    // Decoded bytes must be valid UTF-8 before they are split as a client-first text.
    if (!codec::is_valid_utf8(plain)) return std::nullopt;
    return user_from_client_first(plain);
}

SessionResult<void> read_bson_document(Bytes d, ParamMap& params) {
    const std::uint64_t n = d.size();
    // Five bytes is the smallest document: a 4-byte length and the closing NUL.
    if (n < 5) return Unexpected(SessionError::incomplete());
    // A negative length widened to 64 bits and compared unsigned is never satisfied: such a
    // document waits for more bytes for ever, as the message framing does.
    const std::int64_t doc_len = *i32_at(d, 0);
    // A declared length of 22 with only 16 bytes buffered waits for more; with 30 buffered, the 8
    // extra bytes are ignored.
    if (n < static_cast<std::uint64_t>(doc_len)) return Unexpected(SessionError::incomplete());

    // The walk stops before the document's closing NUL, or at the buffer end when that comes
    // first: a declared length of 22 gives an end of 21. Declared lengths from 1 to 5 leave
    // nothing to walk.
    const std::uint64_t end = std::min(static_cast<std::uint64_t>(doc_len - 1), n);
    if (end < 5) return {};

    // Elements start right after the 4-byte document length.
    std::uint64_t p = 4;
    while (p < end) {
        codec::Reader element = reader_at(d, p);
        const std::uint8_t type = element.u8();
        if (!element.has(0)) return {};
        // The name runs up to its NUL, and bytes that are not UTF-8 are replaced rather than
        // rejected.
        const std::string name = codec::utf8_lossy(element.cstring());
        // The offset of the name's NUL: every value is found from there.
        const std::uint64_t z = element.offset() - 1;

        // Each case sets p to the next element's type byte, counted from z. A double (0x01) has
        // its 8 value bytes right after the NUL, so p = z + 1 + 8 = z + 9.
        switch (type) {
        case 0x00:
            return {};
        case 0x01:
        case 0x09:
        case 0x11:
        case 0x12:
            // Double, UTC datetime, timestamp and int64 values all take 8 bytes.
            p = z + 9;
            break;
        case 0x07:
            // An ObjectId takes 12 bytes after the NUL.
            p = z + 13;
            break;
        case 0x08:
            // A boolean "isMaster: true" is not taken as a command, unlike the int32 form.
            p = z + 2;
            break;
        case 0x0A:
            // A null element carries no value bytes.
            p = z + 1;
            break;
        case 0x10:
            // Only the key is recorded, as in {isMaster: 1}; the int32 value itself is never read.
            if (is_command_name(name)) params["command"] = name;
            p = z + 5;
            break;
        case 0x03:
        case 0x04: {
            // Embedded documents and arrays start with their total length, and that length counts
            // its own 4 bytes. The next element is therefore len bytes on from the byte after the
            // NUL.
            const auto len = element.i32le();
            // A negative length would move p backwards, so it ends the walk.
            if (!element.ok() || len < 0) return {};
            p = z + 1 + static_cast<std::uint64_t>(len);
            break;
        }
        case 0x02: {
            const auto len = element.i32le();
            // A string length counts its closing NUL, so it is at least 1: "abc" is sent with
            // length 4.
            if (!element.ok() || len < 1) return {};
            const Bytes value = element.bytes(static_cast<std::size_t>(len));
            if (!element.ok()) return {};
            const std::uint64_t next = element.offset();
            const std::string text = codec::utf8_lossy(value.first(value.size() - 1));  // the NUL dropped
            // Only these keys are kept, and a later element with the same key overwrites the
            // earlier value; any other string is stepped over.
            if (name == "db" || name == "$db") {
                params["database"] = text;
            } else if (name == "user" || name == "username") {
                params["user"] = text;
            } else if (is_command_name(name)) {
                params["command"] = name;
            } else if (name == "payload") {
                // A plain-string payload is stored whole, and its SCRAM user is taken as well when
                // there is one.
                if (auto user = extract_scram_user(text)) params["user"] = std::move(*user);
                params["payload"] = text;
            } else if (name == "mechanism") {
                params["mechanism"] = text;
            }
            p = next;
            break;
        }
        case 0x05: {
            const auto len = element.i32le();
            // The subtype byte sits between the length and the data and is not counted in len.
            element.skip(1);  // subtype
            if (!element.ok() || len < 0) return {};
            // next comes from the declared length, not from what was read, so a value cut short
            // puts p beyond the data.
            const std::uint64_t next = element.offset() + static_cast<std::uint64_t>(len);
            const Bytes value = element.bytes(static_cast<std::size_t>(len));
            // A binary payload is only searched for a user name; unlike the string form, it is not
            // stored.
            if (name == "payload" && element.ok()) {
                const std::string_view data = as_text(value);
                if (codec::is_valid_utf8(data)) {
                    if (auto user = extract_scram_user(data)) params["user"] = std::move(*user);
                }
            }
            p = next;
            break;
        }
        default:
            // Any other type has no known size, so the walk cannot find the next element.
            LURK_DEBUG(kLog, "Unknown BSON element type", log::u64("element_type", type));
            return {};
        }
    }
    // Reached when p meets end without meeting a 0x00 element.
    return {};
}

}  // namespace lurk::tcp
