/*
 * Computes SHA-256 digests and HMAC-SHA-256 tags with OpenSSL's libcrypto into fixed 32-byte
 * arrays and renders them as lower-level hex text; sha256_hex chains hashing and hex encoding.
 */
#include "aws/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "codec/hex.hpp"

namespace lurk::aws {

Digest sha256(std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    // The key length is narrowed to int, as this HMAC call takes it.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

std::string to_hex(const Digest& d) { return codec::hex_encode(Bytes(d.data(), d.size())); }

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

}  // namespace lurk::aws
