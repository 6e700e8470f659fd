#pragma once
// UTF-16LE text from the wire, as UTF-8.
#include <string>

#include "codec/reader.hpp"
#include "codec/utf8.hpp"

namespace lurk::codec {

// Each whole 16-bit unit of data on its own as one character; an odd last byte is dropped. Units
// in the surrogate range are never paired: each becomes '?', so a character beyond U+FFFF reads
// "??" and a lone half "?", as the captures of both Windows protocols show them.
inline std::string utf16le_to_utf8(Bytes data) {
    std::string out;
    out.reserve(data.size());
    Reader r(data);
    for (std::size_t n = data.size() / 2; n > 0; --n) {
        const char32_t unit = r.u16le();
        append_utf8(out, is_scalar_value(unit) ? unit : U'?');
    }
    return out;
}

}  // namespace lurk::codec
