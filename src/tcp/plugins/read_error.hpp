#pragma once
// A failed codec::Reader as the session error a parser returns.
#include "codec/reader.hpp"
#include "tcp/plugin.hpp"

namespace lurk::tcp {

// Malformed input carries the parser's diagnostic; input cut short waits for more bytes.
inline SessionError read_error(const codec::Reader& r) {
    return r.malformed() ? SessionError::invalid(r.message()) : SessionError::incomplete();
}

}  // namespace lurk::tcp
