// Start-up packets of any shape: the parser must answer every one without reading out of bounds.
#include <cstddef>
#include <cstdint>

#include "tcp/plugins/postgres.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = lurk::tcp::parse_postgres_startup(lurk::Bytes(data, size), "192.0.2.1", 1);
    if (r && r->username && !r->raw_params.contains("user")) __builtin_trap();
    return 0;
}
