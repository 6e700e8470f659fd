/*
 * Implements header-form Signature Version 4 signing. sign_request strips any previous signing
 * headers and adds X-Amz-Date and the optional token and content-hash headers. It then assembles
 * the canonical request from canonical_uri, canonical_query and canonical_headers. The string to
 * sign combines the date, the credential scope and the hash of that canonical request. It is
 * HMACed with the key from signing_key's four-step chain. The resulting Authorization header is
 * appended to the request, which is changed in place.
 */
#include "aws/sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "aws/crypto.hpp"
#include "aws/time.hpp"
#include "codec/percent.hpp"

namespace lurk::aws {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Headers a proxy or the HTTP layer may add or rewrite are never signed.
bool never_signed(std::string_view lower_name) {
    return lower_name == "user-agent" || lower_name == "expect" || lower_name == "x-amzn-trace-id" ||
           lower_name == "authorization";
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Removes every header with this name regardless of case, not only the first.
void remove_header(HeaderList& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

std::string amz_date(std::chrono::sys_seconds t) { return compact_utc(t); }

std::string uri_encode(std::string_view s, bool keep_slash) {
    std::string out;
    out.reserve(s.size());
    codec::append_percent_encoded(out, s, {.keep_slash = keep_slash});
    return out;
}

// With normalize, "/a/./b/../c//" splits into a, ., b, .., c and two empty segments, leaving [a,
// c]. It becomes "/a/c/" because the path ends in '/'.
std::string canonical_uri(std::string_view path, bool normalize) {
    if (path.empty()) return "/";
    if (!normalize) return uri_encode(path, true);
    // Dot segments removed and empty segments collapsed; a trailing slash survives.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // Using <= also visits the final segment after the last '/'. The loop ends once pos passes the
    // size.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view seg = path.substr(pos, next - pos);
        if (seg == "..") {
            // A ".." at the root is dropped, so "/../x" becomes "/x".
            if (!out.empty()) out.pop_back();
        } else if (!seg.empty() && seg != ".") {
            out.push_back(seg);
        }
        pos = next + 1;
    }
    bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
    std::string result = "/";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) result.push_back('/');
        result += uri_encode(out[i], false);
    }
    // A path reduced to nothing, such as "/..", yields "/" rather than "//".
    if (trailing && !out.empty()) result.push_back('/');
    return result;
}

// Each key and value is decoded and then re-encoded, so "a%20b" and "a b" give the same canonical
// text.
std::string canonical_query(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view item = raw.substr(pos, amp - pos);
        // Empty items from "&&" are skipped. An item without '=' gets an empty value, so
        // "b=2&c&a=" becomes "a=&b=2&c=".
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            std::string_view k = item.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
            pairs.emplace_back(uri_encode(codec::percent_decode(k), false), uri_encode(codec::percent_decode(v), false));
        }
        pos = amp + 1;
    }
    // Sorts by encoded key, then by encoded value, so repeated keys stay in a fixed order.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += k;
        out.push_back('=');
        out += v;
    }
    return out;
}

std::pair<std::string, std::string> canonical_headers(const HeaderList& headers) {
    std::map<std::string, std::string> merged;
    for (const auto& [name, value] : headers) {
        std::string key = lower(name);
        if (never_signed(key)) continue;
        std::string folded;
        bool space = false;
        // Leading white space never opens a gap because folded is still empty. Trailing white
        // space is dropped since a space is written only before the next character. "  a \t b "
        // becomes "a b".
        for (char c : value) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                space = true;
            } else {
                if (space && !folded.empty()) folded.push_back(' ');
                space = false;
                folded.push_back(c);
            }
        }
        // Repeated names are joined in list order, as in "x:1,2". The std::map then orders the
        // block and the name list alphabetically.
        auto [it, inserted] = merged.try_emplace(key, folded);
        if (!inserted) {
            it->second.push_back(',');
            it->second += folded;
        }
    }
    std::string block, names;
    for (const auto& [k, v] : merged) {
        block += k;
        block.push_back(':');
        block += v;
        block.push_back('\n');
        if (!names.empty()) names.push_back(';');
        names += k;
    }
    return {block, names};
}

// Starts from "AWS4" plus the secret and HMACs in turn the date, region, service and
// "aws4_request". Each step keys the next with the raw 32 bytes of the one before.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
    std::string k = "AWS4";
    k += secret;
    Digest d = hmac_sha256(k, date);
    d = hmac_sha256(as_view(d), region);
    d = hmac_sha256(as_view(d), service);
    d = hmac_sha256(as_view(d), "aws4_request");
    return std::string(as_view(d));
}

SigningOutput sign_request(SignableRequest& request, const SigningParams& params) {
    const std::string date_time = amz_date(params.time);
    // amz_date gives "YYYYMMDDTHHMMSSZ", so the first 8 characters are the scope date.
    const std::string_view date = std::string_view(date_time).substr(0, 8);
    // Removing these first lets a request be signed again without duplicate or stale signing
    // headers.
    for (auto name : {"X-Amz-Date", "X-Amz-Security-Token", "x-amz-content-sha256", "Authorization"})
        remove_header(request.headers, name);

    // The body hash ends the canonical request even when sign_body adds no header for it.
    const std::string payload_hash = sha256_hex(request.body);
    request.headers.emplace_back("X-Amz-Date", date_time);
    if (!params.session_token.empty() && !params.omit_session_token)
        request.headers.emplace_back("X-Amz-Security-Token", std::string(params.session_token));
    if (params.sign_body) request.headers.emplace_back("x-amz-content-sha256", payload_hash);

    SigningOutput out;
    auto [header_block, signed_names] = canonical_headers(request.headers);
    out.canonical_request = request.method + "\n" + canonical_uri(request.path, params.normalize_path) + "\n" +
                            canonical_query(request.query) + "\n" + header_block + "\n" + signed_names + "\n" +
                            payload_hash;
    std::string scope(date);
    scope.append("/").append(params.region).append("/").append(params.service).append("/aws4_request");
    out.string_to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + sha256_hex(out.canonical_request);
    const std::string key = signing_key(params.secret_access_key, date, params.region, params.service);
    out.signature = to_hex(hmac_sha256(key, out.string_to_sign));
    out.authorization = "AWS4-HMAC-SHA256 Credential=";
    out.authorization.append(params.access_key_id).append("/").append(scope);
    out.authorization.append(", SignedHeaders=").append(signed_names).append(", Signature=").append(out.signature);
    // With omit_session_token, the token is added only after signing, so it is absent from
    // SignedHeaders and the signature.
    if (!params.session_token.empty() && params.omit_session_token)
        request.headers.emplace_back("X-Amz-Security-Token", std::string(params.session_token));
    request.headers.emplace_back("Authorization", out.authorization);
    return out;
}

}  // namespace lurk::aws
