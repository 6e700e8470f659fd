// The message reader may only ever answer Incomplete or a map carrying both header keys.
#include <cstdlib>

#include "tcp/plugins/mongodb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    auto r = lurk::tcp::parse_mongodb_message(in);
    if (!r) {
        if (r.error().kind() != lurk::tcp::SessionError::Kind::Incomplete) std::abort();
        return 0;
    }
    if (!r->params.contains("request_id") || !r->params.contains("op_code")) std::abort();
    if (r->params.at("request_id") != std::to_string(r->request_id)) std::abort();
    lurk::tcp::MongodbPlugin plugin;
    auto ev = plugin.parse(in, "192.0.2.1", 1);
    if (!ev || ev->username.has_value() != r->params.contains("user")) std::abort();
    return 0;
}
