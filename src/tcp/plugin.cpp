#include "tcp/plugin.hpp"

#include "util/net.hpp"
#include "util/text.hpp"

namespace lurk::tcp {

std::string SessionError::debug() const {
    switch (kind_) {
        case Kind::Incomplete: return "Incomplete";
        case Kind::InvalidProtocol: return "InvalidProtocol(" + debug_quoted(message_) + ")";
        case Kind::NotThisProtocol: return "NotThisProtocol";
        case Kind::Io: return "Io(" + debug_io_error(io_) + ")";
    }
    return "Incomplete";
}

}  // namespace lurk::tcp
