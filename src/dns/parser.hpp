#pragma once
// Reading of DNS queries: the header, the first question and whether an EDNS OPT record follows.
// Lenient where nothing depends on it (flags, further questions and sections), strict on the question.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace lurk::dns {

enum class DnsParseError : std::uint8_t { TooShort, InvalidLabel, InvalidQuestion, NoQuestion };

// The variant's name (TooShort, ...): the form the server logs.
std::string_view error_name(DnsParseError e);

struct DnsQuery {
    std::string qname;  // labels joined by "." without a final dot; "." for the root
    std::uint16_t id = 0;
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
    bool has_edns = false;
};

struct DnsName {
    std::string text;
    std::size_t length = 0;  // bytes the name occupies on the wire
};

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeAny = 255;

// One name from the first byte of `range` (which ends where the message ends). A compression
// pointer ends the name without being followed.
std::expected<DnsName, DnsParseError> parse_name(Bytes range);

std::expected<DnsQuery, DnsParseError> parse_query(Bytes message);

}  // namespace lurk::dns
