#include "tcp/plugins/rdp.hpp"

#include "support/session_script.hpp"

namespace {

using namespace lurk::test::session_script;
using lurk::tcp::SessionError;

// TPKT header + X.224 Connection Request (code E0, references 0, class 0), then the optional
// routing cookie and RDP_NEG_REQ, as mstsc and FreeRDP send them.
std::string connection_request(std::string_view cookie_line, std::string neg_req = "") {
    std::string x224 = from_hex("E0 0000 0000 00");
    x224 += cookie_line;
    x224 += neg_req;
    std::string pdu = std::string(1, static_cast<char>(x224.size())) + x224;  // length indicator
    const std::size_t total = pdu.size() + 4;
    return std::string{3, 0, static_cast<char>(total >> 8), static_cast<char>(total & 0xFF)} + pdu;
}
// RDP_NEG_REQ: type 1, flags, length 8 (LE), requestedProtocols (LE).
std::string neg_req(std::uint8_t protocols, std::uint8_t flags = 0) {
    return std::string{1, static_cast<char>(flags), 8, 0, static_cast<char>(protocols), 0, 0, 0};
}

struct ParseCase {
    const char* name;
    std::string input;
    Expect want;
};

TEST(RdpConnectionRequest, Table) {
    const std::string cookie = "Cookie: mstshash=tw_desk\r\n";
    const std::string full = connection_request(cookie, neg_req(0x0B));
    const ParseCase cases[] = {
        {"cookie, protocols 0x0B: bit 0x08 has no name", full,
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}, {"requested_protocols", "TLS,CredSSP"}})},
        {"standard RDP", connection_request(cookie, neg_req(0)),
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}, {"requested_protocols", "Standard RDP"}})},
        {"RDSTLS", connection_request(cookie, neg_req(4)),
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}, {"requested_protocols", "RDSTLS"}})},
        {"all three", connection_request("", neg_req(7)),
         event(std::nullopt, {{"x224_type", "connection_request"}, {"requested_protocols", "TLS,CredSSP,RDSTLS"}})},
        {"only higher bits", connection_request("", neg_req(0xF8)),
         event(std::nullopt, {{"x224_type", "connection_request"}, {"requested_protocols", "Standard RDP"}})},
        {"non-zero flags not recognised", connection_request(cookie, neg_req(3, 0x01)),
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}})},
        {"cookie without CR", connection_request("Cookie: mstshash=tw_nocr\n", neg_req(1)),
         event(std::nullopt, {{"x224_type", "connection_request"}, {"requested_protocols", "TLS"}})},
        {"cookie not UTF-8", connection_request("Cookie: mstshash=a\xff\r\n"),
         event(std::nullopt, {{"x224_type", "connection_request"}})},
        {"empty cookie", connection_request("Cookie: mstshash=\r\n"),
         event("", {{"x224_type", "connection_request"}, {"username", ""}})},
        {"first cookie only", connection_request("Cookie: mstshash=one\r\nCookie: mstshash=two\r\n"),
         event("one", {{"x224_type", "connection_request"}, {"username", "one"}})},
        {"five bytes", from_hex("0300000500"), event(std::nullopt, {{"x224_type", "connection_request"}})},
        {"TPKT length below the read accepted", from_hex("03000005 06E0000000000000"),
         event(std::nullopt, {{"x224_type", "connection_request"}})},
        {"negotiation request cut by the end of the read", full.substr(0, full.size() - 1),
         fails(SessionError::incomplete())},
        {"first 10 bytes", full.substr(0, 10), fails(SessionError::incomplete())},
        {"three bytes", from_hex("030000"), fails(SessionError::incomplete())},
        {"header only", from_hex("03000004"), fails(SessionError::incomplete())},
        {"length indicator past the end", from_hex("03000006 05E0"), fails(SessionError::incomplete())},
        {"TLS ClientHello", from_hex("16030100a5010000a10303"), fails(SessionError::invalid("Not a TPKT packet"))},
        {"Connection Confirm code", from_hex("0300000b 06D0000000000000"),
         fails(SessionError::invalid("Not a Connection Request: 0xD0"))},
        {"code in upper-case hex", from_hex("0300000b 06ab000000000000"),
         fails(SessionError::invalid("Not a Connection Request: 0xAB"))},
    };
    const auto plugin = lurk::tcp::make_rdp_plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_result(plugin->parse(bytes_of(c.input), "198.51.100.4", 3390), c.want, "rdp");
    }
}

TEST(RdpConnectionRequest, NegotiationRequestFoundAtAnyOffsetInsideTheRead) {
    // Not only as the last 8 bytes: the first match anywhere after the TPKT header.
    auto r = lurk::tcp::parse_rdp_connection_request(bytes_of(from_hex("03000010 0BE0 01000800 02000000 0000")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->at("requested_protocols"), "CredSSP");
}

const std::string kConfirm = from_hex("03 00 00 13 0E D0 00 00 00 00 00 02 00 08 00 00 00 00 00");

struct SessionCase {
    const char* name;
    std::vector<Step> steps;
    std::string written;
    Expect want;
};

TEST(RdpSession, Table) {
    const std::string req = connection_request("Cookie: mstshash=tw_rdp\r\n", neg_req(3));
    const SessionCase cases[] = {
        {"connection request", {send(req)}, kConfirm,
         event("tw_rdp", {{"x224_type", "connection_request"}, {"username", "tw_rdp"}, {"requested_protocols", "TLS,CredSSP"}})},
        {"split request: nothing written",
         {send(req.substr(0, 10)), pause(kGap), send(req.substr(10))}, "", fails(SessionError::incomplete())},
        {"TLS first: nothing written", {send(from_hex("16030100a5"))}, "", fails(SessionError::invalid("Not a TPKT packet"))},
        {"silence", {pause(kSilence)}, "", fails(SessionError::invalid("Read timeout"))},
        {"close", {half_close()}, "", fails(SessionError::invalid("Connection closed"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_session(lurk::tcp::run_rdp_session, 4096, c.steps);
        ASSERT_TRUE(o.result.has_value()) << "session did not end";
        check_result(*o.result, c.want, "rdp");
        EXPECT_EQ(o.written, c.written);
    }
}

TEST(RdpSession, ConfirmThatCannotBeWrittenStillGivesTheEvent) {
    const std::string req = connection_request("Cookie: mstshash=tw_gone\r\n");
    Outcome o = run_session(lurk::tcp::run_rdp_session, 4096, {send(req), abort_unread()});
    ASSERT_TRUE(o.result.has_value());
    check_result(*o.result, event("tw_gone", {{"x224_type", "connection_request"}, {"username", "tw_gone"}}), "rdp");
}

TEST(RdpPlugin, NameAndPort) {
    auto p = lurk::tcp::make_rdp_plugin();
    EXPECT_EQ(p->name(), "rdp");
    EXPECT_EQ(p->default_port(), 3389);
}

}  // namespace
