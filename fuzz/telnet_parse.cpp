// Any byte string: the offline parse and the telnet parsing helpers return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tcp/plugins/telnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lurk::tcp::TelnetPlugin plugin;
    const lurk::Bytes input(data, size);
    auto r = plugin.parse(input, "192.0.2.1", 1);
    if (r && r->protocol != plugin.name()) __builtin_trap();

    // The session's decoder, fed in two pieces cut where the first byte says: the text never holds
    // more than the input, each refusal is three bytes, and every line found lies inside the text.
    lurk::tcp::TelnetDecoder decoder;
    std::string text, replies;
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    if (decoder.feed(input.first(cut), text, replies) && decoder.feed(input.subspan(cut), text, replies)) {
        if (text.size() > size || replies.size() % 3 != 0) __builtin_trap();
        std::string_view rest = text;
        while (auto line = lurk::tcp::find_telnet_line(rest)) {
            if (line->consumed > rest.size() || line->line.size() >= line->consumed) __builtin_trap();
            rest.remove_prefix(line->consumed);
        }
    }
    return 0;
}
