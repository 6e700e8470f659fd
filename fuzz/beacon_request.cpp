// Bytes of one connection: every request the parser frames goes through the beacon handler, as the
// connection loop does, and the outcome is checked against the rules the handler must keep.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/beacon.hpp"
#include "http/discard_body.hpp"
#include "codec/utf8.hpp"

namespace {

namespace bhttp = boost::beast::http;
using namespace lurk::http;

void check(bool ok) {
    if (!ok) std::abort();
}

// Nothing drains the queue: once it is full the sink drops, which is its own business.
struct Harness {
    boost::asio::io_context io;
    lurk::TelemetryChannel channel =
        lurk::make_telemetry_channel(io.get_executor(), 16, std::make_shared<lurk::TelemetryStats>());
    lurk::DetectionCounters counters;
};

void check_request(Harness& h, const BeaconRequest& req) {
    const boost::asio::ip::tcp::endpoint peer{boost::asio::ip::make_address("192.0.2.1"), 4242};
    auto out = evaluate_beacon_request(req, peer);
    if (out.event) {
        check(is_beacon_token(out.token) && out.event->qname == out.token);
        check(out.event->raw_params.at("path") == out.path);
        check(lurk::codec::is_valid_utf8(out.event->to_json()));
        if (out.event->application) check(out.event->raw_params.at("user_agent") == *out.event->application);
    } else {
        check(out.reply == BeaconReply::Pixel);
    }
    auto before = h.counters.http.load();
    auto res = handle_beacon_request(req, peer, h.channel.sink, h.counters);
    check(h.counters.http.load() == before + (out.event ? 1 : 0));
    // Nothing from the request may show in a reply.
    check(res.body() == make_beacon_reply(out.reply).body());
    check(res.result_int() == 200 || res.result_int() == 302);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // The query-value decoder on its own: either valid UTF-8 or the input unchanged.
    std::string decoded = percent_decode_value(input);
    check(decoded == input || lurk::codec::is_valid_utf8(decoded));

    std::string_view rest = input;
    for (int i = 0; i < 16 && !rest.empty(); ++i) {
        bhttp::request_parser<DiscardBody> parser;
        parser.eager(true);
        boost::beast::error_code ec;
        std::size_t used = 0;
        while (!parser.is_done() && used < rest.size()) {
            std::size_t n = parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
            if (ec == bhttp::error::need_more) {
                ec = {};
                if (n == 0) break;
            } else if (ec) {
                break;
            }
            used += n;
        }
        if (ec || !parser.is_done()) break;
        rest.remove_prefix(used);
        const auto& req = parser.get();
        if (!beacon_target_acceptable(std::string_view(req.target().data(), req.target().size()))) break;
        check_request(harness, req);
        if (!req.keep_alive()) break;
    }
    return 0;
}
