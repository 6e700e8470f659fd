#include "codec/utf8.hpp"

namespace lurk::codec {

bool is_valid_utf8(std::string_view sv) { return utf8_status(sv) == Utf8Status::Valid; }

// The whole text is one update of a progress that has seen nothing yet.
Utf8Status utf8_status(std::string_view sv) { return Utf8Progress{}.update(sv); }

std::string utf8_lossy(Bytes b) {
    std::string out;
    out.reserve(b.size());
    const std::uint8_t* s = b.data();
    std::size_t n = b.size(), i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            out.push_back(static_cast<char>(s[i++]));
            continue;
        }
        Utf8Sequence seq = scan_utf8_sequence(s + i, n - i);
        if (seq.valid())
            out.append(reinterpret_cast<const char*>(s + i), seq.matched);
        else
            out.append("\xEF\xBF\xBD");
        i += seq.matched;
    }
    return out;
}

Utf8Status Utf8Progress::update(std::string_view sv) {
    if (invalid_) return Utf8Status::Invalid;
    const auto* s = reinterpret_cast<const std::uint8_t*>(sv.data());
    const std::size_t n = sv.size();
    std::size_t i = whole_;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        Utf8Sequence seq = scan_utf8_sequence(s + i, n - i);
        if (!seq.valid()) {
            whole_ = i;
            // Every byte up to the end was well-formed for its place: only missing bytes are wrong.
            if (seq.expected != 0 && i + seq.matched == n) return Utf8Status::Truncated;
            invalid_ = true;
            return Utf8Status::Invalid;
        }
        i += seq.matched;
    }
    whole_ = n;
    return Utf8Status::Valid;
}

}  // namespace lurk::codec
