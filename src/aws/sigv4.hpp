#pragma once
// Signature Version 4 request signing (header form).
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lurk::aws {

struct Credentials;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as it will go on the wire, before signing.
struct SignableRequest {
    std::string method;
    std::string path;   // as on the request line, before '?'
    std::string query;  // after '?', raw; empty when none
    HeaderList headers; // every header here is signed (but see kUnsignedHeaders)
    std::string body;
};

struct SigningParams {
    std::string_view access_key_id;
    std::string_view secret_access_key;
    std::string_view session_token;  // empty: none
    std::string_view region;
    std::string_view service;
    std::chrono::sys_seconds time;
    bool normalize_path = true;       // every service but S3
    bool sign_body = false;           // add a signed x-amz-content-sha256
    bool omit_session_token = false;  // add the token after signing, unsigned
};

struct SigningOutput {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::string authorization;
};

// "YYYYMMDDTHHMMSSZ".
std::string amz_date(std::chrono::sys_seconds t);

// Percent-encodes all but A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash).
std::string uri_encode(std::string_view s, bool keep_slash);
std::string canonical_uri(std::string_view path, bool normalize);
std::string canonical_query(std::string_view raw_query);
// Lower-case names, trimmed values with white-space runs folded, repeats joined by ','.
// Returns (canonical header block, signed header list).
std::pair<std::string, std::string> canonical_headers(const HeaderList& headers);

std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);

// Adds X-Amz-Date, X-Amz-Security-Token (with a token), x-amz-content-sha256 (sign_body) and
// Authorization to request.headers. A previous signature's headers are replaced.
SigningOutput sign_request(SignableRequest& request, const SigningParams& params);

}  // namespace lurk::aws
