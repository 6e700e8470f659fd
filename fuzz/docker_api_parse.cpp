// The Docker API request reader and the offline parse on arbitrary bytes.
#include <cstdlib>
#include <string_view>

#include "tcp/plugins/docker_api.hpp"
#include "codec/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    auto r = lurk::tcp::parse_docker_request(in);
    std::string_view text = lurk::as_text(in);
    // An accepted request must be valid UTF-8 with a complete header end. Any user value starts
    // with "tw_", method and path appear together, and every value is valid UTF-8.
    if (r) {
        if (!lurk::codec::is_valid_utf8(text) || text.find("\r\n\r\n") == std::string_view::npos) std::abort();
        if (auto it = r->find("user"); it != r->end() && !it->second.starts_with("tw_")) std::abort();
        if (r->contains("method") != r->contains("path")) std::abort();
        for (const auto& [k, v] : *r)
            if (!lurk::codec::is_valid_utf8(v)) std::abort();
    }
    lurk::tcp::DockerApiPlugin plugin;
    auto e = plugin.parse(in, "127.0.0.1", 1);
    // The plugin yields an event exactly when the reader accepts, and its username is set exactly
    // when raw_params has "user".
    if (e.has_value() != r.has_value()) std::abort();
    if (e && e->username.has_value() != e->raw_params.contains("user")) std::abort();
    return 0;
}
