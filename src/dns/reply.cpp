/*
 * Builds the sink's two negative DNS replies in a fixed 512-byte DnsReply buffer. REFUSED is a
 * bare header. NXDOMAIN copies the query's first question and adds one SOA record in the authority
 * section. Each append writes big-endian and writes nothing when the bytes would not fit, so
 * build_nxdomain_response returns either a whole reply or nothing.
 */
#include "dns/reply.hpp"

#include <cstring>

#include "codec/reader.hpp"
#include "dns/parser.hpp"

namespace lurk::dns {

namespace {

constexpr std::uint16_t kFlagsRefused = 0x8185;
constexpr std::uint16_t kFlagsNxdomain = 0x8183;
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint32_t kNegativeTtl = 60;
constexpr std::uint32_t kRefresh = 3600;
constexpr std::uint32_t kRetry = 600;
constexpr std::uint32_t kExpire = 86400;
constexpr std::uint32_t kMinimum = 60;
constexpr std::uint16_t kOptPayloadSize = 512;
constexpr std::size_t kMaxNameEnd = 255;

// Writes the 12-byte header. ANCOUNT is always 0, NSCOUNT is 1 for NXDOMAIN and 0 for REFUSED, and
// ARCOUNT counts the OPT record that is appended last.
bool append_header(DnsReply& r, std::uint16_t id, std::uint16_t flags, std::uint16_t qdcount,
                   std::uint16_t nscount, bool has_opt) {
    return r.append_u16(id) && r.append_u16(flags) && r.append_u16(qdcount) && r.append_u16(0) &&
           r.append_u16(nscount) && r.append_u16(has_opt ? 1 : 0);
}

// Length of the first question's name, retracing the parser's walk without decoding labels.
std::optional<std::size_t> question_name_length(Bytes message) {
    codec::Reader r(message.subspan(kHeaderSize));
    std::size_t len = 0;
    for (;;) {
        if (r.empty()) return std::nullopt;
        std::uint8_t b = r.u8();
        // A compression pointer ends the name in two bytes, and its target is not followed.
        if (b >= 0xC0) return len + 2;
        if (b == 0) return len + 1;
        // Counts the length byte with its label, so "\3www\7example\3com\0" gives 4 + 8 + 4 + 1 =
        // 17.
        len += 1 + std::size_t{b};
        if (len > kMaxNameEnd) return std::nullopt;
        r.skip(b);
        if (!r.ok()) {
            // Labels running past the end leave the reader empty: the next turn ends the walk.
            return std::nullopt;
        }
    }
}

}  // namespace

bool DnsReply::append(Bytes b) {
    // The room is checked before copying, so a failed append leaves size_ unchanged. memcpy is
    // skipped for an empty span, whose data pointer may be null.
    if (b.size() > data_.size() - size_) return false;
    if (!b.empty()) std::memcpy(data_.data() + size_, b.data(), b.size());
    size_ += b.size();
    return true;
}
bool DnsReply::append_u8(std::uint8_t v) { return append(Bytes(&v, 1)); }
bool DnsReply::append_u16(std::uint16_t v) {
    const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return append(b);
}
bool DnsReply::append_u32(std::uint32_t v) {
    const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return append(b);
}

std::uint32_t soa_serial(std::int64_t unix_seconds) {
    if (unix_seconds < 0) return 0;
    // For example, 7,200 seconds after the epoch gives serial 2, so the serial changes once an
    // hour.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_seconds) / 3600 % 4294967295ULL);
}

std::uint32_t soa_serial(std::chrono::system_clock::time_point now) {
    return soa_serial(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

bool append_opt_record(DnsReply& reply) {
    // Root owner, TYPE with kTypeOpt in its low byte, CLASS carrying the 512-byte payload size, a
    // zero TTL and RDLENGTH 0: 11 bytes in all.
    const std::uint8_t opt[] = {0, 0, kTypeOpt, kOptPayloadSize >> 8, kOptPayloadSize & 0xff, 0, 0, 0, 0, 0, 0};
    return reply.append(opt);
}

DnsReply build_refused_response(std::uint16_t id, bool has_opt) {
    DnsReply r;
    // A 12-byte header plus the 11-byte OPT record always fits in 512 bytes, so the append results
    // go unchecked.
    append_header(r, id, kFlagsRefused, 0, 0, has_opt);
    if (has_opt) append_opt_record(r);
    return r;
}

std::optional<DnsReply> build_nxdomain_response(Bytes message, std::uint16_t id, bool has_opt) {
    return build_nxdomain_response(message, id, has_opt, std::chrono::system_clock::now());
}

std::optional<DnsReply> build_nxdomain_response(Bytes message, std::uint16_t id, bool has_opt,
                                                std::chrono::system_clock::time_point now) {
    if (message.size() < kHeaderSize) return std::nullopt;
    auto name_len = question_name_length(message);
    if (!name_len) return std::nullopt;
    // The question copied is the name plus the four bytes of QTYPE and QCLASS, and all of them
    // must be present.
    if (message.size() - kHeaderSize < *name_len + 4) return std::nullopt;

    DnsReply r;
    // 12 + 20 + five 32-bit fields = 52 bytes of SOA RDATA.
    constexpr std::size_t kRdLength = sizeof(kSoaMname) + sizeof(kSoaRname) + 5 * 4;
    // The single zero byte after the question is the authority record's owner, the root name.
    bool ok = append_header(r, id, kFlagsNxdomain, 1, 1, has_opt) &&
              r.append(message.subspan(kHeaderSize, *name_len + 4)) && r.append_u8(0) &&
              r.append_u16(kTypeSoa) && r.append_u16(kClassIn) && r.append_u32(kNegativeTtl) &&
              r.append_u16(kRdLength) && r.append(kSoaMname) && r.append(kSoaRname) &&
              r.append_u32(soa_serial(now)) && r.append_u32(kRefresh) && r.append_u32(kRetry) &&
              r.append_u32(kExpire) && r.append_u32(kMinimum) && (!has_opt || append_opt_record(r));
    if (!ok) return std::nullopt;
    return r;
}

}  // namespace lurk::dns
