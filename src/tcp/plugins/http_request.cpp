/*
 * Adapts codec's HTTP head splitting to session results and holds the request-head logic the HTTP
 * emulators share. request_lines maps head errors to Incomplete or InvalidProtocol. HeadProgress
 * follows a growing buffer so a full split is tried only once it might succeed. credential_params
 * reads method, path, Basic credentials and user agent from the lines.
 */
#include "tcp/plugins/http_request.hpp"

namespace lurk::tcp::http {

SessionResult<std::vector<std::string_view>> request_lines(Bytes data) {
    auto lines = codec::http_head_lines(as_text(data));
    if (lines) return std::move(*lines);
    switch (lines.error()) {
        case codec::HeadError::NeedMore: break;
        case codec::HeadError::InvalidUtf8: return Unexpected(SessionError::invalid("Invalid UTF-8"));
    }
    // NeedMore ends here as Incomplete, as does any value the switch does not list.
    return Unexpected(SessionError::incomplete());
}

bool HeadProgress::may_complete(Bytes buffer) {
    const std::string_view text = as_text(buffer);
    const codec::Utf8Status status = utf8_.update(text);
    // Adding bytes never repairs broken UTF-8, so returning true lets request_lines report the
    // error at once.
    if (status == codec::Utf8Status::Invalid) return true;
    if (!head_ended_) {
        constexpr std::string_view kEnd = "\r\n\r\n";
        if (text.find(kEnd, searched_) != std::string_view::npos) {
            head_ended_ = true;
        } else {
            // A terminator cut by the end of the buffer may still complete.
            searched_ = text.size() < kEnd.size() - 1 ? 0 : text.size() - (kEnd.size() - 1);
        }
    }
    // A head that has ended but whose last character is still cut short keeps waiting.
    return head_ended_ && status == codec::Utf8Status::Valid;
}

Params credential_params(const std::vector<std::string_view>& lines, HeaderScope scope) {
    Params params;
    // A request line that does not parse leaves method and path unset, but the header lines are
    // still read.
    if (auto request = codec::parse_http_request_line(lines.front())) {
        params["method"] = std::string(request->method);
        params["path"] = std::string(request->path);
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() && scope == HeaderScope::Head) break;
        if (codec::starts_with_ci(line, "authorization:")) {
            // A later Authorization line overwrites earlier credentials, while one that is not
            // Basic leaves them as they were.
            take_basic_credentials(codec::http_header_value(line), params);
        } else if (codec::starts_with_ci(line, "user-agent:")) {
            params["user_agent"] = std::string(codec::http_header_value(line));
        }
    }
    // no_auth is set even when an Authorization header of another scheme was sent.
    if (!params.contains("user")) params["no_auth"] = "true";
    return params;
}

}  // namespace lurk::tcp::http
