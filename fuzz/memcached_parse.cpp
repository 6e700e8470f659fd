// Command lines of any shape; key and user always agree and stay inside the arguments.
#include <cstddef>
#include <cstdint>

#include "tcp/plugins/memcached.hpp"
#include "codec/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = lurk::tcp::parse_memcached_command(lurk::Bytes(data, size));
    if (r) {
        if (!r->contains("command") || !lurk::codec::is_valid_utf8(r->at("command"))) __builtin_trap();
        if (r->contains("key") && (r->at("key") != r->at("user") || r->at("full_args").find(r->at("key")) == std::string::npos))
            __builtin_trap();
    }
    return 0;
}
