// The admin-panel request reader and the offline parse on arbitrary bytes.
#include <cstdlib>
#include <string_view>

#include "tcp/plugins/http_admin.hpp"
#include "codec/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    auto r = lurk::tcp::parse_admin_request(in);
    std::string_view text = lurk::as_text(in);
    if (r) {
        if (!lurk::codec::is_valid_utf8(text) || text.find("\r\n\r\n") == std::string_view::npos) std::abort();
        // Exactly one of captured credentials or the no_auth mark.
        if (r->contains("user") == r->contains("no_auth")) std::abort();
        if (r->contains("user") != r->contains("password")) std::abort();
        for (const auto& [k, v] : *r)
            if (!lurk::codec::is_valid_utf8(v)) std::abort();
    }
    lurk::tcp::HttpAdminPlugin plugin;
    auto e = plugin.parse(in, "127.0.0.1", 1);
    if (e.has_value() != r.has_value()) std::abort();
    if (e && (e->evidence_depth == "attribution") != e->username.has_value()) std::abort();
    return 0;
}
