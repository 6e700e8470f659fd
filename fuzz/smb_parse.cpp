// Any byte string: the offline parse and the smb parsing helpers return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tcp/plugins/smb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lurk::tcp::SmbPlugin plugin;
    auto r = plugin.parse(lurk::Bytes(data, size), "192.0.2.1", 1);
    if (r && r->protocol != plugin.name()) __builtin_trap();
    (void)lurk::tcp::parse_smb_message(lurk::Bytes(data, size));
    // The SMB1 refusal is built from any request without reading past it, and stays a failure.
    const auto reply = lurk::tcp::build_smb1_session_setup_response(lurk::Bytes(data, size));
    if (reply[8] != 0x73 || reply[9] != 0x6D || reply[12] != 0xC0 || (reply[13] & 0x80) == 0) __builtin_trap();
    return 0;
}
