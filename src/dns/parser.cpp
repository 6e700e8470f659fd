#include "dns/parser.hpp"

#include "codec/reader.hpp"
#include "codec/utf8.hpp"

namespace lurk::dns {

namespace {

// Label offsets count from the name's first byte; a name's labels may end no later than here.
constexpr std::size_t kMaxNameEnd = 255;
constexpr std::size_t kMaxLabels = 127;

// Appends one label as text, sparing the copy through utf8_lossy for the usual ASCII label.
void append_label(std::string& out, Bytes label) {
    std::string_view raw = as_text(label);
    if (codec::is_valid_utf8(raw))
        out.append(raw);
    else
        out.append(codec::utf8_lossy(label));
}

}  // namespace

std::string_view error_name(DnsParseError e) {
    switch (e) {
        case DnsParseError::TooShort: return "TooShort";
        case DnsParseError::InvalidLabel: return "InvalidLabel";
        case DnsParseError::InvalidQuestion: return "InvalidQuestion";
        case DnsParseError::NoQuestion: return "NoQuestion";
    }
    return "Unknown";
}

namespace {

// The one walk over a name's wire form; `on_label` sees each label in order. Returns the bytes the
// name occupies.
template <class OnLabel>
std::expected<std::size_t, DnsParseError> walk_name(Bytes range, OnLabel&& on_label) {
    codec::Reader r(range);
    std::size_t labels = 0;
    for (;;) {
        if (r.empty()) return std::unexpected(DnsParseError::TooShort);
        std::size_t start = r.offset();
        std::uint8_t b = r.u8();
        // The pointer's second byte counts even when the message ends before it; the caller's
        // length check on the question then fails instead.
        if (b >= 0xC0) return start + 2;
        if (b == 0) return start + 1;
        if (b >= 0x40) return std::unexpected(DnsParseError::InvalidLabel);
        Bytes label = r.bytes(b);
        if (!r.ok()) return std::unexpected(DnsParseError::TooShort);
        on_label(label, labels);
        ++labels;
        if (r.offset() > kMaxNameEnd || labels > kMaxLabels) return std::unexpected(DnsParseError::InvalidLabel);
    }
}

// The length of a name that is skipped, not reported: no text is built.
std::expected<std::size_t, DnsParseError> name_length(Bytes range) {
    return walk_name(range, [](Bytes, std::size_t) {});
}

}  // namespace

std::expected<DnsName, DnsParseError> parse_name(Bytes range) {
    DnsName name;
    auto length = walk_name(range, [&](Bytes label, std::size_t index) {
        if (index > 0) name.text.push_back('.');
        append_label(name.text, label);
    });
    if (!length) return std::unexpected(length.error());
    name.length = *length;
    if (name.text.empty()) name.text.push_back('.');  // no labels: the root
    return name;
}

std::expected<DnsQuery, DnsParseError> parse_query(Bytes message) {
    codec::Reader r(message);
    DnsQuery q;
    q.id = r.u16be();
    r.skip(2);  // flags are not examined
    std::uint16_t qdcount = r.u16be();
    r.skip(4);  // answer and authority counts are not used
    std::uint16_t arcount = r.u16be();
    if (!r.ok()) return std::unexpected(DnsParseError::TooShort);
    if (qdcount == 0) return std::unexpected(DnsParseError::NoQuestion);

    auto first = parse_name(r.peek_rest());
    if (!first) return std::unexpected(first.error());
    r.skip(first->length);
    q.qtype = r.u16be();
    q.qclass = r.u16be();
    if (!r.ok()) return std::unexpected(DnsParseError::InvalidQuestion);
    q.qname = std::move(first->text);

    if (arcount == 0) return q;

    // The OPT record is looked for right after the questions; nothing found here fails the parse.
    // A step past the end latches the reader, and the walk stops at its next look.
    for (std::uint32_t i = 1; i < qdcount; ++i) {
        if (r.empty()) break;
        auto n = name_length(r.peek_rest());
        // A question that does not parse would fail the same way on every further try from here.
        if (!n) break;
        r.skip(*n + 4);
    }
    for (std::uint32_t i = 0; i < arcount; ++i) {
        if (r.empty()) break;
        auto n = name_length(r.peek_rest());
        if (!n) break;
        r.skip(*n);
        if (r.remaining() < 10) continue;
        std::uint16_t type = r.u16be();
        r.skip(6);  // class and TTL
        std::uint16_t rdlength = r.u16be();
        if (type == kTypeOpt) q.has_edns = true;
        r.skip(rdlength);
    }
    return q;
}

}  // namespace lurk::dns
