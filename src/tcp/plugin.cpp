/*
 * Gives session errors their diagnostic text and maps the UTF-8 state of accumulated text to a
 * session error: valid text gives none, a cut-off last character gives Incomplete, and any other
 * invalid text gives InvalidProtocol.
 */
#include "tcp/plugin.hpp"

#include "net/text.hpp"
#include "codec/text.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {

std::string SessionError::debug() const {
    switch (kind_) {
        case Kind::Incomplete: return "Incomplete";
        case Kind::InvalidProtocol: return "InvalidProtocol(" + debug_quoted(message_) + ")";
        case Kind::NotThisProtocol: return "NotThisProtocol";
        case Kind::Io: return "Io(" + debug_io_error(io_) + ")";
    }
    // Reached only when kind_ holds a value outside the enum.
    return "Incomplete";
}

std::optional<SessionError> accumulated_utf8_error(std::string_view text) {
    switch (codec::utf8_status(text)) {
        case codec::Utf8Status::Valid: return std::nullopt;
        case codec::Utf8Status::Truncated: return SessionError::incomplete();
        case codec::Utf8Status::Invalid: break;
    }
    return SessionError::invalid("Invalid UTF-8");
}

}  // namespace lurk::tcp
