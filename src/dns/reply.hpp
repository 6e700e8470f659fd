#pragma once
// The two negative replies: REFUSED (for ANY) and NXDOMAIN with a synthetic SOA in the authority
// section, each with an OPT record when the query carried one.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/bytes.hpp"

namespace lurk::dns {

inline constexpr std::size_t kMaxReplySize = 512;

// A reply in a fixed buffer: no reply can outgrow a classic UDP payload.
class DnsReply {
public:
    Bytes bytes() const { return {data_.data(), size_}; }
    std::size_t size() const { return size_; }

    // False (and nothing appended) when the bytes would not fit.
    bool append(Bytes b);
    bool append_u8(std::uint8_t v);
    bool append_u16(std::uint16_t v);
    bool append_u32(std::uint32_t v);

private:
    std::array<std::uint8_t, kMaxReplySize> data_;  // only the first size_ bytes are ever read
    std::size_t size_ = 0;
};

// The SOA names, uncompressed wire form. Under the reserved .invalid TLD, so nothing resolves them.
inline constexpr std::uint8_t kSoaMname[] = {2, 'n', 's', 7, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0};
inline constexpr std::uint8_t kSoaRname[] = {10, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e',
                                             'r', 7,  'i', 'n', 'v', 'a', 'l', 'i', 'd', 0};

// Whole hours since the Unix epoch modulo 2^32 - 1; 0 before the epoch.
std::uint32_t soa_serial(std::int64_t unix_seconds);
std::uint32_t soa_serial(std::chrono::system_clock::time_point now);

DnsReply build_refused_response(std::uint16_t id, bool has_opt);

// Nothing when the message holds no delimitable first question or the reply would pass 512 bytes.
std::optional<DnsReply> build_nxdomain_response(Bytes message, std::uint16_t id, bool has_opt);
// The same with the clock reading for the SERIAL given.
std::optional<DnsReply> build_nxdomain_response(Bytes message, std::uint16_t id, bool has_opt,
                                                std::chrono::system_clock::time_point now);

bool append_opt_record(DnsReply& reply);

}  // namespace lurk::dns
