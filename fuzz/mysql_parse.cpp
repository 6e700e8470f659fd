// HandshakeResponse41 packets of any shape, with every layout the capability flags select.
#include <cstddef>
#include <cstdint>

#include "tcp/plugins/mysql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = lurk::tcp::parse_handshake_response(lurk::Bytes(data, size));
    if (r) {
        if (!r->contains("user") || r->at("capabilities").size() != 10) __builtin_trap();
        auto reply = lurk::tcp::build_mysql_access_denied(r->at("user"));
        if (reply.size() != 4 + 45 + r->at("user").size()) __builtin_trap();
    }
    return 0;
}
