// Any read either fails or yields a map with the packet type; LOGIN7 fields only within the bytes.
#include <cstdlib>

#include "codec/utf16.hpp"
#include "tcp/plugins/mssql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    auto r = lurk::tcp::parse_tds_packet(in);
    if (r) {
        if (!r->params.contains("tds_packet_type")) std::abort();
        if (r->params.contains("username") && size < 56) std::abort();
        if (r->params.contains("app_name") && size < 60) std::abort();
        if (r->type != data[0] || (r->type == lurk::tcp::kTdsPrelogin) != r->params.contains("phase")) std::abort();
    }
    lurk::tcp::MssqlPlugin plugin;
    (void)plugin.parse(in, "192.0.2.1", 1);
    (void)lurk::codec::utf16le_to_utf8(in);
    return 0;
}
