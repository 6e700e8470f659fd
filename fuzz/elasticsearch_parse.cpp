// A parsed head carries user and password together, or no_auth instead.
#include <cstdlib>

#include "tcp/plugins/elasticsearch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    auto r = lurk::tcp::parse_elasticsearch_request(in);
    if (r) {
        const bool user = r->contains("user");
        if (user != r->contains("password") || user == r->contains("no_auth")) std::abort();
    }
    lurk::tcp::ElasticsearchPlugin plugin;
    (void)plugin.parse(in, "192.0.2.1", 1);
    return 0;
}
