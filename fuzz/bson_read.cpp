// The document walk never fails except with Incomplete, and records only its known keys.
#include <cstdlib>

#include "tcp/plugins/bson.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    lurk::tcp::ParamMap params;
    auto r = lurk::tcp::read_bson_document(in, params);
    if (!r && r.error().kind() != lurk::tcp::SessionError::Kind::Incomplete) std::abort();
    for (const auto& [k, v] : params) {
        if (k != "command" && k != "database" && k != "user" && k != "mechanism" && k != "payload") std::abort();
    }
    (void)lurk::tcp::extract_scram_user(lurk::as_text(in));
    return 0;
}
