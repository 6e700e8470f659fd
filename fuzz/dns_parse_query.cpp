// Any byte string through the query parser: it must never crash, and every query it accepts must
// get a well-formed reply no larger than 512 bytes whose question is the query's own.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns/parser.hpp"
#include "dns/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lurk::dns;
    lurk::Bytes message(data, size);
    auto q = parse_query(message);
    if (!q) return 0;
    if (q->qname.empty()) std::abort();
    if (q->qtype == kTypeAny) {
        auto r = build_refused_response(q->id, q->has_edns);
        if (r.size() != (q->has_edns ? 23u : 12u)) std::abort();
        return 0;
    }
    auto r = build_nxdomain_response(message, q->id, q->has_edns);
    if (!r) std::abort();  // the builder retraces the parser's own walk
    if (r->size() > kMaxReplySize) std::abort();
    auto b = r->bytes();
    if (b[0] != (q->id >> 8) || b[1] != (q->id & 0xff)) std::abort();
    if (b[10] != 0 || b[11] != (q->has_edns ? 1 : 0)) std::abort();
    // Header, question, 63-byte authority record and the optional 11-byte OPT.
    std::size_t question = r->size() - 12 - 63 - (q->has_edns ? 11 : 0);
    if (question < 5 || std::memcmp(b.data() + 12, data + 12, question) != 0) std::abort();
    return 0;
}
