#include "tcp/plugins/http_request.hpp"

namespace lurk::tcp::http {

SessionResult<std::vector<std::string_view>> request_lines(Bytes data) {
    auto lines = codec::http_head_lines(as_text(data));
    if (lines) return std::move(*lines);
    switch (lines.error()) {
        case codec::HeadError::NeedMore: break;
        case codec::HeadError::InvalidUtf8: return Unexpected(SessionError::invalid("Invalid UTF-8"));
    }
    return Unexpected(SessionError::incomplete());
}

}  // namespace lurk::tcp::http
