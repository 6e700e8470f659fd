#pragma once
// The request-head reading that the HTTP emulators (Docker API, admin panel, Elasticsearch) share,
// with codec/http_head.hpp's failures as session errors.
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/http_head.hpp"
#include "tcp/plugin.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp::http {

using Params = std::unordered_map<std::string, std::string>;

// The whole buffer as lines, once it is valid UTF-8 (else Incomplete while a character is still
// cut short at its end, InvalidProtocol("Invalid UTF-8") otherwise) and holds "\r\n\r\n" somewhere
// (else Incomplete). Each line drops its '\n' and one '\r' before it.
SessionResult<std::vector<std::string_view>> request_lines(Bytes data);

// request_lines' answer for a growing buffer, each byte looked at about once: it can differ from
// Incomplete only once the UTF-8 is broken, or once it is whole and "\r\n\r\n" has arrived.
class HeadProgress {
public:
    bool may_complete(Bytes buffer);

private:
    codec::Utf8Progress utf8_;
    std::size_t searched_ = 0;  // no "\r\n\r\n" begins before this
    bool head_ended_ = false;
};

// Which lines after the request line are read as header lines.
enum class HeaderScope {
    Head,         // up to the first empty line
    HeadAndBody,  // every line, the blank one and a body behind it included
};

// What the emulators that ask for Basic credentials take from a request: method and path, the
// credentials of an Authorization line, the user agent, and no_auth = "true" without a user.
Params credential_params(const std::vector<std::string_view>& lines, HeaderScope scope);

// Basic credentials of an Authorization value into user and password; nothing otherwise.
inline void take_basic_credentials(std::string_view value, Params& out) {
    if (auto creds = codec::decode_basic_auth(value)) {
        out["user"] = std::move(creds->user);
        out["password"] = std::move(creds->password);
    }
}

}  // namespace lurk::tcp::http
