#pragma once
// Small builders for DNS messages in tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lurk::dns::testing {

using Msg = std::vector<std::uint8_t>;

inline void put16(Msg& m, std::uint16_t v) {
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v));
}

inline Msg header(std::uint16_t id, std::uint16_t qd, std::uint16_t ar = 0, std::uint16_t flags = 0x0100) {
    Msg m;
    put16(m, id);
    put16(m, flags);
    put16(m, qd);
    put16(m, 0);
    put16(m, 0);
    put16(m, ar);
    return m;
}

// The wire form of a dotted name ("" for the root), with its final zero.
inline Msg wire_name(std::string_view dotted) {
    Msg m;
    while (!dotted.empty()) {
        auto dot = dotted.find('.');
        auto label = dotted.substr(0, dot);
        m.push_back(static_cast<std::uint8_t>(label.size()));
        m.insert(m.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    m.push_back(0);
    return m;
}

inline Msg cat(std::initializer_list<Msg> parts) {
    Msg out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Msg type_class(std::uint16_t type, std::uint16_t cls = 1) {
    Msg m;
    put16(m, type);
    put16(m, cls);
    return m;
}

// The OPT pseudo-record a resolver sends: root, TYPE 41, CLASS 512, TTL 0, no options.
inline Msg opt_record() { return {0x00, 0x00, 0x29, 0x02, 0x00, 0, 0, 0, 0, 0x00, 0x00}; }

inline Msg query(std::uint16_t id, std::string_view name, std::uint16_t type, bool edns = false) {
    return cat({header(id, 1, edns ? 1 : 0), wire_name(name), type_class(type), edns ? opt_record() : Msg{}});
}

inline Msg repeat(std::uint8_t byte, std::size_t n) { return Msg(n, byte); }

// n labels of `len` bytes each, then the final zero unless `open`.
inline Msg labels(std::size_t n, std::uint8_t len, bool open = false) {
    Msg m;
    for (std::size_t i = 0; i < n; ++i) {
        m.push_back(len);
        m.insert(m.end(), len, 'a');
    }
    if (!open) m.push_back(0);
    return m;
}

}  // namespace lurk::dns::testing
