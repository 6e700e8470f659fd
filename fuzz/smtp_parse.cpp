// Any byte string: the offline parse and the smtp parsing helpers return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tcp/plugins/smtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lurk::tcp::SmtpPlugin plugin;
    auto r = plugin.parse(lurk::Bytes(data, size), "192.0.2.1", 1);
    if (r && r->protocol != plugin.name()) __builtin_trap();
    (void)lurk::tcp::decode_auth_plain(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
