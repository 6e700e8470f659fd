// The RFB version reader and the offline parse on arbitrary bytes.
#include <cstdlib>

#include "tcp/plugins/vnc.hpp"

// The version reader's answer and the offline parse's answer are checked against each other on the
// same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    auto r = lurk::tcp::parse_vnc_version(in);
    if (r) {
        // A successful read needs at least the 12-byte version line beginning "RFB ", and its map
        // holds the client version and nothing else.
        if (size < 12 || lurk::as_text(in.first(4)) != "RFB ") std::abort();
        if (r->size() != 1 || !r->contains("client_version")) std::abort();
    } else if ((r.error().kind() == lurk::tcp::SessionError::Kind::Incomplete) != (size < 12)) {
        std::abort();
    }
    lurk::tcp::VncPlugin plugin;
    auto e = plugin.parse(in, "127.0.0.1", 1);
    // The offline parse succeeds exactly when the version reader does, and its event has no
    // username and interaction depth.
    if (e.has_value() != r.has_value()) std::abort();
    if (e && (e->username || e->evidence_depth != "interaction")) std::abort();
    return 0;
}
