// The identification-line reader over arbitrary bytes: it must answer, never crash, and agree
// with itself on what it found.
#include <cstdint>
#include <cstdlib>

#include "tcp/plugins/ssh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes input(data, size);
    auto r = lurk::tcp::parse_ssh_identification(input, "192.0.2.1", 22);
    if (r) {
        const auto& p = r->raw_params;
        auto version = p.find("client_version");
        if (version == p.end() || !version->second.starts_with("SSH-")) std::abort();
        // Both or neither of the two split fields.
        if (p.contains("protocol_version") != p.contains("software_version")) std::abort();
        if (r->username.has_value()) std::abort();
    } else if (r.error().kind() == lurk::tcp::SessionError::Kind::Incomplete) {
        for (std::size_t i = 0; i < size; ++i)
            if (data[i] == '\n') std::abort();
    }
    return 0;
}
