// Any byte string: the offline parse and the telnet parsing helpers return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tcp/plugins/telnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lurk::tcp::TelnetPlugin plugin;
    auto r = plugin.parse(lurk::Bytes(data, size), "192.0.2.1", 1);
    if (r && r->protocol != plugin.name()) __builtin_trap();

    return 0;
}
