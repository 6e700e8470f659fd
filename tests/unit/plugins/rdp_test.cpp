/*
 * These tests cover the RDP plugin. It parses a TPKT-wrapped X.224 Connection Request, takes the
 * username from an mstshash cookie and the protocols from the negotiation request, and answers
 * with one fixed Connection Confirm. The parse cases go through the plugin's own parse entry
 * point. Session cases use the harness with the RDP session runner, and check what is written, the
 * event and the error. A request split over two reads gets no reply, and a confirm that cannot be
 * written still returns the event.
 */
#include "tcp/plugins/rdp.hpp"

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;
using lurk::tcp::SessionError;

// want is built with event(), giving the username and params, or with fails(), giving the error.
struct ParseCase {
    const char* name;
    std::string input;
    Expect want;
};

TEST(RdpConnectionRequest, Table) {
    const std::string cookie = "Cookie: mstshash=tw_desk\r\n";
    const std::string full = rdp_connection_request(cookie, rdp_neg_req(0x0B));
    // Protocol bits: 1 is TLS, 2 is CredSSP and 4 is RDSTLS. Other bits are ignored, so 0xF8, like
    // 0, reads as "Standard RDP". Non-zero negotiation flags drop requested_protocols. A cookie
    // must end in CR LF and be UTF-8 to give a username, and only the first one counts. A TPKT
    // length smaller than the read is accepted, but a cut negotiation request or length indicator
    // stays Incomplete. A wrong X.224 code is shown in upper-case hex.
    const ParseCase cases[] = {
        {"cookie, protocols 0x0B: bit 0x08 has no name", full,
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}, {"requested_protocols", "TLS,CredSSP"}})},
        {"standard RDP", rdp_connection_request(cookie, rdp_neg_req(0)),
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}, {"requested_protocols", "Standard RDP"}})},
        {"RDSTLS", rdp_connection_request(cookie, rdp_neg_req(4)),
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}, {"requested_protocols", "RDSTLS"}})},
        {"all three", rdp_connection_request("", rdp_neg_req(7)),
         event(std::nullopt, {{"x224_type", "connection_request"}, {"requested_protocols", "TLS,CredSSP,RDSTLS"}})},
        {"only higher bits", rdp_connection_request("", rdp_neg_req(0xF8)),
         event(std::nullopt, {{"x224_type", "connection_request"}, {"requested_protocols", "Standard RDP"}})},
        {"non-zero flags not recognised", rdp_connection_request(cookie, rdp_neg_req(3, 0x01)),
         event("tw_desk", {{"x224_type", "connection_request"}, {"username", "tw_desk"}})},
        {"cookie without CR", rdp_connection_request("Cookie: mstshash=tw_nocr\n", rdp_neg_req(1)),
         event(std::nullopt, {{"x224_type", "connection_request"}, {"requested_protocols", "TLS"}})},
        {"cookie not UTF-8", rdp_connection_request("Cookie: mstshash=a\xff\r\n"),
         event(std::nullopt, {{"x224_type", "connection_request"}})},
        {"empty cookie", rdp_connection_request("Cookie: mstshash=\r\n"),
         event("", {{"x224_type", "connection_request"}, {"username", ""}})},
        {"first cookie only", rdp_connection_request("Cookie: mstshash=one\r\nCookie: mstshash=two\r\n"),
         event("one", {{"x224_type", "connection_request"}, {"username", "one"}})},
        {"five bytes", hex("0300000500"), event(std::nullopt, {{"x224_type", "connection_request"}})},
        {"TPKT length below the read accepted", hex("03000005 06E0000000000000"),
         event(std::nullopt, {{"x224_type", "connection_request"}})},
        {"negotiation request cut by the end of the read", full.substr(0, full.size() - 1),
         fails(SessionError::incomplete())},
        {"first 10 bytes", full.substr(0, 10), fails(SessionError::incomplete())},
        {"three bytes", hex("030000"), fails(SessionError::incomplete())},
        {"header only", hex("03000004"), fails(SessionError::incomplete())},
        {"length indicator past the end", hex("03000006 05E0"), fails(SessionError::incomplete())},
        {"TLS ClientHello", hex("16030100a5010000a10303"), fails(SessionError::invalid("Not a TPKT packet"))},
        {"Connection Confirm code", hex("0300000b 06D0000000000000"),
         fails(SessionError::invalid("Not a Connection Request: 0xD0"))},
        {"code in upper-case hex", hex("0300000b 06ab000000000000"),
         fails(SessionError::invalid("Not a Connection Request: 0xAB"))},
    };
    const auto plugin = lurk::tcp::make_rdp_plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_result(plugin->parse(bytes(c.input), "198.51.100.4", 3390), c.want, "rdp");
    }
}

TEST(RdpConnectionRequest, NegotiationRequestFoundAtAnyOffsetInsideTheRead) {
    // Not only as the last 8 bytes: the first match anywhere after the TPKT header.
    auto r = lurk::tcp::parse_rdp_connection_request(bytes(hex("03000010 0BE0 01000800 02000000 0000")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->at("requested_protocols"), "CredSSP");
}

// 19 bytes: TPKT length 0x13, length indicator 14, code D0, zero references and class. Then a
// negotiation response, type 2 with length 8, selecting protocol 0.
const std::string kConfirm = hex("03 00 00 13 0E D0 00 00 00 00 00 02 00 08 00 00 00 00 00");

TEST(RdpSession, Table) {
    const std::string req = rdp_connection_request("Cookie: mstshash=tw_rdp\r\n", rdp_neg_req(3));
    const auto rdp = lurk::tcp::make_rdp_plugin();
    // The confirm is the same whatever protocols were requested. A request split by a gap ends
    // Incomplete with nothing written, so reads are not joined across it.
    const SessionCase cases[] = {
        {"connection request", rdp, {send(req)}, kConfirm,
         {}, "tw_rdp", {}, {},
         {{"x224_type", "connection_request"}, {"username", "tw_rdp"}, {"requested_protocols", "TLS,CredSSP"}}},
        {"split request: nothing written", rdp,
         {send(req.substr(0, 10)), pause(kGap), send(req.substr(10))}, "", SessionError::incomplete()},
        {"TLS first: nothing written", rdp, {send(hex("16030100a5"))}, "", SessionError::invalid("Not a TPKT packet")},
        {"silence", rdp, {pause(kSilence)}, "", SessionError::invalid("Read timeout")},
        {"close", rdp, {half_close()}, "", SessionError::invalid("Connection closed")},
    };
    for (const auto& c : cases) check(c, lurk::tcp::run_rdp_session, 4096);
}

TEST(RdpSession, ConfirmThatCannotBeWrittenStillGivesTheEvent) {
    const std::string req = rdp_connection_request("Cookie: mstshash=tw_gone\r\n");
    // The peer closes right after its request, so the confirm cannot be written.
    Outcome o = run(lurk::tcp::run_rdp_session, 4096, {send(req), close()});
    ASSERT_TRUE(o.result.has_value());
    check_result(*o.result, event("tw_gone", {{"x224_type", "connection_request"}, {"username", "tw_gone"}}), "rdp");
}

TEST(RdpPlugin, NameAndPort) {
    auto p = lurk::tcp::make_rdp_plugin();
    EXPECT_EQ(p->name(), "rdp");
    EXPECT_EQ(p->default_port(), 3389);
}

}  // namespace
