// The BER length reader, the LDAP message parser and the offline parse on arbitrary bytes.
#include <cstdlib>

#include "tcp/plugins/ldap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lurk::Bytes in(data, size);
    if (auto len = lurk::tcp::read_ber_length(in)) {
        // An accepted BER length field spans one to three bytes, fits within the input and has a
        // value of at most 0xFFFF.
        if (len->field_size < 1 || len->field_size > 3 || len->field_size > size || len->value > 0xFFFF) std::abort();
    }
    auto r = lurk::tcp::parse_ldap_message(in);
    if (r) {
        // at() throws if the key is absent, which the fuzzer reports as a crash. The id must be
        // one to three digits, at most 255, and equal to the numeric message_id.
        const std::string& id = r->params.at("message_id");
        if (id.empty() || id.size() > 3 || std::stoi(id) > 255) std::abort();
        if (std::stoi(id) != r->message_id) std::abort();
        const std::string& op = r->params.at("operation");
        // A non-bind operation is recorded as "0x" plus two characters and carries only the id and
        // the operation.
        if (op != "bind" && (op.size() != 4 || !op.starts_with("0x"))) std::abort();
        if (op != "bind" && r->params.size() != 2) std::abort();
        auto reply = lurk::tcp::build_bind_response(r->message_id);
        if (reply[0] != 0x30 || reply[1] != 0x0C) std::abort();
    }
    lurk::tcp::LdapPlugin plugin;
    auto e = plugin.parse(in, "127.0.0.1", 1);
    // The plugin parse must succeed exactly when the message parser does, and sets username only
    // when raw_params holds it.
    if (e.has_value() != r.has_value()) std::abort();
    if (e && e->username.has_value() != e->raw_params.contains("username")) std::abort();
    return 0;
}
