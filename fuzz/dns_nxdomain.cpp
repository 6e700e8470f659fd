// The reply builder over arbitrary messages: the first three bytes choose the id and the OPT flag,
// the rest is the query as received. A reply is never truncated and never above 512 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns/parser.hpp"
#include "dns/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lurk::dns;
    if (size < 3) return 0;
    const std::uint16_t id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const bool has_opt = data[2] & 1;
    lurk::Bytes message(data + 3, size - 3);
    auto r = build_nxdomain_response(message, id, has_opt);
    if (!r) {
        if (auto q = parse_query(message); q) std::abort();  // everything the parser takes is answerable
        return 0;
    }
    auto b = r->bytes();
    if (r->size() > kMaxReplySize || r->size() < 12 + 5 + 63) std::abort();
    if (b[0] != data[0] || b[1] != data[1] || b[2] != 0x81 || b[3] != 0x83) std::abort();
    if (b[11] != (has_opt ? 1 : 0)) std::abort();
    const std::size_t tail = 63 + (has_opt ? 11 : 0);
    const std::size_t question = r->size() - 12 - tail;
    if (message.size() < 12 + question || std::memcmp(b.data() + 12, message.data() + 12, question) != 0)
        std::abort();
    // The SOA owner, type and class right after the question.
    if (b[12 + question] != 0 || b[13 + question] != 0 || b[14 + question] != 6) std::abort();
    return 0;
}
