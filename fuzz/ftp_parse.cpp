// Any byte string: the offline parse and the ftp parsing helpers return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tcp/plugins/ftp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lurk::tcp::FtpPlugin plugin;
    auto r = plugin.parse(lurk::Bytes(data, size), "192.0.2.1", 1);
    if (r && r->protocol != plugin.name()) __builtin_trap();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)lurk::tcp::parse_ftp_command(text);
    return 0;
}
