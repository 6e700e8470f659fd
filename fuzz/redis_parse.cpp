// RESP arrays and inline commands of any shape; every captured value must be valid UTF-8.
#include <cstddef>
#include <cstdint>

#include "tcp/plugins/redis.hpp"
#include "codec/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = lurk::tcp::parse_redis_command(lurk::Bytes(data, size));
    if (r) {
        for (const auto& [k, v] : *r)
            if (!lurk::codec::is_valid_utf8(v)) __builtin_trap();
        if (!r->contains("command")) __builtin_trap();
    }
    return 0;
}
