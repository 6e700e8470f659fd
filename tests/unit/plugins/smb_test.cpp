/*
 * Tests the SMB plugin's parser, which turns one message into an SMB version, a command, an
 * NTLMSSP type and, from an authenticate message, a domain and user name. It also tests the fixed
 * SMB2 responses, the SMB1 logon-failure builder and the session. The session answers the first
 * message with the SMB2 negotiate response whatever its dialect. It refuses any second message,
 * SMB or not, in SMB1 form for an SMB1 session setup, then refuses later messages only while they
 * are setups. Event fields come from the first two messages only.
 */
#include "tcp/plugins/smb.hpp"

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;
using lurk::tcp::SessionError;
using namespace std::literals;

// One parse case: raw bytes, NetBIOS header first, and the wanted outcome, either an event with an
// optional user name and parameters or an error.
struct ParseCase {
    const char* name;
    std::string input;
    Expect want;
};

// Fewer than eight bytes are incomplete, while eight bytes of SMB1 or 19 of SMB2 give the version
// but no command. An NTLMSSP signature needs four more bytes for its type. Only the first
// signature is read, so one followed by type 2 gives no ntlmssp_type and the authenticate message
// after it is ignored.
TEST(SmbMessage, Table) {
    // Domain and user as UTF-16LE bytes, as an authenticate message carries them; the parser turns
    // them back into UTF-8.
    const std::string dom = utf16le(u"CORP"), usr = utf16le(u"tw_alice");
    // The optional pairs override the length and offset of the domain and user fields. Odd lengths
    // round down to whole UTF-16 units: 5 gives 4 bytes, tw, and 1 gives nothing, so the user is
    // dropped but the domain kept. A domain at 0xFFFFFFFC with length 8 would end at 4 in 32-bit
    // arithmetic; it is left out instead. Units map one by one: NUL stays a NUL byte, a surrogate
    // pair becomes two question marks.
    const ParseCase cases[] = {
        {"SMB2 negotiate", smb2(0, std::string(36, '\0')), event(std::nullopt, {{"smb_version", "2"}, {"command", "negotiate"}})},
        {"SMB2 tree connect", smb2(3), event(std::nullopt, {{"smb_version", "2"}, {"command", "tree_connect"}})},
        {"SMB2 logoff is unknown", smb2(2), event(std::nullopt, {{"smb_version", "2"}, {"command", "unknown"}})},
        {"SMB2 header of 19 bytes: no command", smb2(1).substr(0, 19), event(std::nullopt, {{"smb_version", "2"}})},
        {"SMB1 negotiate", smb1(0x72), event(std::nullopt, {{"smb_version", "1"}, {"command", "negotiate"}})},
        {"SMB1 session setup", smb1(0x73), event(std::nullopt, {{"smb_version", "1"}, {"command", "session_setup"}})},
        {"SMB1 other", smb1(0x25), event(std::nullopt, {{"smb_version", "1"}, {"command", "unknown"}})},
        {"SMB1 of 8 bytes: no command", smb1(0x72).substr(0, 8), event(std::nullopt, {{"smb_version", "1"}})},
        {"NTLMSSP negotiate", smb2_session_setup(ntlm_negotiate()),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}})},
        {"NTLMSSP authenticate", smb2_session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::nullopt})),
         event("tw_alice", {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"},
                            {"domain", "CORP"}, {"username", "tw_alice"}})},
        {"user name of length 1 skipped, domain kept",
         smb2_session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::pair<std::uint16_t, std::uint32_t>{1, 80}})),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"domain", "CORP"}})},
        {"user name running past the read skipped",
         smb2_session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::pair<std::uint16_t, std::uint32_t>{18, 80}})),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"domain", "CORP"}})},
        {"huge offset does not wrap",
         smb2_session_setup(ntlm_authenticate({dom, usr, std::pair<std::uint16_t, std::uint32_t>{8, 0xFFFFFFFC}, std::nullopt})),
         event("tw_alice", {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"username", "tw_alice"}})},
        {"odd length rounded down",
         smb2_session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::pair<std::uint16_t, std::uint32_t>{5, 80}})),
         event("tw", {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"domain", "CORP"}, {"username", "tw"}})},
        {"UTF-16: BMP characters, a NUL unit, a surrogate pair as two ?",
         smb2_session_setup(ntlm_authenticate({utf16le(u"\u00e9\u20ac"), utf16le(u"a\0b\U0001F600"sv), std::nullopt, std::nullopt})),
         event(std::string("a\0b??", 5), {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"},
                                          {"domain", "\xc3\xa9\xe2\x82\xac"}, {"username", std::string("a\0b??", 5)}})},
        {"authenticate too short for its field headers",
         smb2_session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::nullopt}).substr(0, 43)),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}})},
        {"signature without room for its type", smb2_session_setup(kNtlmSignature + std::string("\x03\x00\x00", 3)),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}})},
        {"only the first signature counts (type 2 ends the search)",
         smb2_session_setup(kNtlmSignature + le32(2) + ntlm_authenticate({dom, usr, std::nullopt, std::nullopt})),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}})},
        {"seven bytes", smb2(0).substr(0, 7), fails(SessionError::incomplete())},
        {"not SMB", hex("00000010 fe534d43 0000000000000000"), fails(SessionError::invalid("Not an SMB packet"))},
        {"SMB1 marker with an SMB2 body", hex("00000010 ff534d41 0000000000000000"),
         fails(SessionError::invalid("Not an SMB packet"))},
    };
    const auto plugin = lurk::tcp::make_smb_plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // check_result compares each outcome with the case's want, under the smb tag.
        check_result(plugin->parse(bytes(c.input), "198.51.100.5", 4450), c.want, "smb");
    }
}

// The two fixed responses, written out field by field.
const std::string kNegotiate = hex(
    "00000080"                          // NetBIOS length 128
    "fe534d42 4000 0000 00000000 0000 0100 01000000 00000000"  // SMB2 header: status 0, NEGOTIATE
    "0000000000000000 00000000 00000000 0000000000000000 00000000000000000000000000000000"
    "4100 0100 1103 0000"               // StructureSize 65, signing enabled, dialect 3.1.1, no contexts
    "0102030405060708090a0b0c0d0e0f10"  // ServerGuid
    "2f000000 00001000 00001000 00001000"
    "0000000000000000 0000000000000000 8000 0000 00000000");
// The refusal expected for each SMB2 SESSION_SETUP; with_message_id writes each request's
// MessageId into it at byte 28, where the request holds it too.
const std::string kSetup = hex(
    "00000048"
    "fe534d42 4000 0000 6d0000c0 0100 0100 01000000 00000000"  // STATUS_LOGON_FAILURE, SESSION_SETUP
    "0000000000000000 00000000 00000000 0000000000000000 00000000000000000000000000000000"
    "0900 0000 4800 0000");

// The logon failure answering smb1_request(0x73, ...).
const std::string kSmb1Setup = hex(
    "00000023"          // NetBIOS length 35
    "ff534d42"          // SMB1 protocol
    "73"                // SESSION_SETUP_ANDX
    "6d0000c0"          // STATUS_LOGON_FAILURE
    "98"                // request's Flags with the reply bit
    "07c8"              // request's Flags2, NT status bit already set
    "0201"              // PIDHigh echoed
    "0000000000000000"  // no signature
    "0000"              // reserved
    "0403 0605 0807 0a09"  // TID, PIDLow, UID, MID echoed
    "00"                // WordCount 0
    "0000");            // ByteCount 0

// 132 is the 4-byte NetBIOS header plus the 128 it announces, and 39 is 4 plus 35; a mismatch
// means a field was added or dropped in the hex.
TEST(SmbResponses, Sizes) {
    EXPECT_EQ(kNegotiate.size(), 132u);
    EXPECT_EQ(kSetup.size(), 76u);
    EXPECT_EQ(kSmb1Setup.size(), 39u);
}

TEST(SmbResponses, Smb1SetupAlwaysClaimsNtStatusAndToleratesShortRequests) {
    // A client that asked for DOS error codes still reads an NT status: the Flags2 says so.
    std::string dos = smb1_request(0x73, "");
    dos[4 + 11] = 0x00;  // Flags2 high byte: no NT status, no Unicode
    auto r = lurk::tcp::build_smb1_session_setup_response(bytes(dos));
    // The reply matches kSmb1Setup except byte 15, Flags2's high byte. With the request's byte
    // cleared it reads 0x40 rather than 0xc8, a bit the builder sets whatever the request asked.
    EXPECT_EQ(std::string(r.begin(), r.end()), kSmb1Setup.substr(0, 15) + std::string("\x40", 1) + kSmb1Setup.substr(16));
    // Nine bytes hold the signature and the command only: every echoed field stays zero.
    auto short_reply = lurk::tcp::build_smb1_session_setup_response(bytes(dos.substr(0, 9)));
    // From nine bytes the reply still carries Flags 0x80 and a Flags2 high byte of 0x40, added by
    // the builder, while PIDHigh, TID, PIDLow, UID and MID stay zero.
    EXPECT_EQ(std::string(short_reply.begin(), short_reply.end()),
              hex("00000023 ff534d42 73 6d0000c0 80 0040 0000 0000000000000000 0000 0000 0000 0000 0000 00 0000"));
}

// The SMB1 session setup of smb1_request with another MID, and the refusal that echoes it.
std::string with_mid(std::string message, std::size_t mid_at, std::uint16_t mid) {
    // Writes the MID low byte first, so 0x0B0C becomes 0C then 0B; the message is taken by value,
    // so the caller's copy is unchanged.
    message[mid_at] = static_cast<char>(mid & 0xFF);
    message[mid_at + 1] = static_cast<char>(mid >> 8);
    return message;
}
// 34 fits both smb1_request's message and kSmb1Setup, whose headers share one layout, so a request
// and its expected refusal get the same MID.
constexpr std::size_t kMidAt = 4 + 30;  // NetBIOS header, then the MID's offset in the SMB1 header

// An SMB2 message (a request, or the refusal answering it) with this MessageId.
std::string with_message_id(std::string message, std::uint64_t id) {
    // Byte 28 is the 4-byte NetBIOS header plus offset 24 of the SMB2 header, the same in requests
    // and in kSetup.
    constexpr std::size_t kMessageIdAt = 4 + 24;  // NetBIOS header, then the field's SMB2 offset
    // Writes all eight bytes low first: 0xFEDCBA9876543210 becomes 10 32 54 76 98 BA DC FE, so an
    // echo that kept only 32 bits would show.
    for (std::size_t i = 0; i < 8; ++i) message[kMessageIdAt + i] = static_cast<char>(id >> (8 * i));
    return message;
}

TEST(SmbSession, Table) {
    // A negotiate with a 36-byte zero body, an SMB2 setup carrying an NTLMSSP negotiate, and an
    // SMB1 session setup with no extra bytes.
    const std::string negotiate = smb2(0, std::string(36, '\0'));
    const std::string setup = smb2_session_setup(ntlm_negotiate());
    const std::string smb1_setup = smb1_request(0x73, "");
    const auto smb = lurk::tcp::make_smb_plugin();
    // A client that tries password after password on one connection, each SESSION_SETUP with the
    // next MessageId, as a tool with a long list does: every one is refused.
    std::vector<Step> hundred{send(negotiate)};
    // The expected stream is one negotiate response, then one refusal per setup with its
    // MessageId: 132 + 100 × 76 = 7732 bytes.
    std::string hundred_refusals = kNegotiate;
    for (std::uint64_t id = 1; id <= 100; ++id) {
        // pause lets the client read the reply before the next send, so each setup is a read of
        // its own.
        hundred.push_back(pause(kGap));
        hundred.push_back(send(with_message_id(setup, id)));
        hundred_refusals += with_message_id(kSetup, id);
    }
    // The same, then a message that is no SESSION_SETUP: no answer to it nor to what follows.
    std::vector<Step> then_other(hundred.begin(), hundred.begin() + 1 + 2 * 20);
    // The first 41 steps are the negotiate and the setups with MessageIds 1 to 20; then come a
    // tree connect and a setup with MessageId 21, which must stay unanswered.
    for (const auto& step : {pause(kGap), send(smb2(3)), pause(kGap), send(with_message_id(setup, 21))}) {
        then_other.push_back(step);
    }
    // Only the first twenty refusals are expected: 132 + 20 × 76 = 1652 bytes.
    std::string twenty_refusals = hundred_refusals.substr(0, kNegotiate.size() + 20 * kSetup.size());
    // Every byte differs, so any lost or misplaced byte of the MessageId shows in the echo.
    constexpr std::uint64_t kLargeId = 0xFEDCBA9876543210;
    // Each case gives a name, the plugin, the client steps and the bytes the client must receive,
    // then the session's error, or its event's user name and parameters.
    const SessionCase cases[] = {
        {"negotiate then NTLMSSP negotiate", smb,
         {send(negotiate), pause(kGap), send(smb2_session_setup(ntlm_negotiate()))},
         kNegotiate + kSetup,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}}},
        {"SMB1 negotiate then an unprompted AUTHENTICATE", smb,
         {send(smb1(0x72)), pause(kGap), send(smb2_session_setup(ntlm_authenticate({utf16le(u"WG"), utf16le(u"tw_bob"), std::nullopt, std::nullopt})))},
         kNegotiate + kSetup,
         {}, "tw_bob", {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"},
                          {"domain", "WG"}, {"username", "tw_bob"}}},
        {"SMB1 negotiate, then an SMB1 session setup: the failure in SMB1 form", smb,
         {send(smb1(0x72)), pause(kGap), send(smb1_request(0x73, std::string(1, '\x0d') + std::string(26, '\0') + le16(0)))},
         kNegotiate + kSmb1Setup,
         {}, {}, {}, {}, {{"smb_version", "1"}, {"command", "session_setup"}}},
        {"SMB2 negotiate, then an SMB1 session setup: the reply follows the second message", smb,
         {send(negotiate), pause(kGap), send(smb1_request(0x73, ""))},
         kNegotiate + kSmb1Setup,
         {}, {}, {}, {}, {{"smb_version", "1"}, {"command", "session_setup"}}},
        {"SMB1 negotiate, then close", smb,
         {send(smb1(0x72)), pause(kGap), half_close()},
         kNegotiate,
         {}, {}, {}, {}, {{"smb_version", "1"}, {"command", "negotiate"}}},
        {"negotiate, then silence", smb,
         {send(negotiate), pause(kSilence)},
         kNegotiate,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "negotiate"}}},
        {"second message of 3 bytes is ignored", smb,
         {send(negotiate), pause(kGap), send(std::string("\0\0\0", 3))},
         kNegotiate + kSetup,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "negotiate"}}},
        {"second message not SMB is ignored", smb,
         {send(negotiate), pause(kGap), send("GET / HTTP/1.1\r\n\r\n")},
         kNegotiate + kSetup,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "negotiate"}}},
        {"SMB1 setups on one connection: each refused with its own MID, the event from the first two messages", smb,
         {send(smb1(0x72)), pause(kGap), send(smb1_setup), pause(kGap), send(with_mid(smb1_setup, kMidAt, 0x0B0C)),
          pause(kGap), send(with_mid(smb1_setup, kMidAt, 0x0D0E)), pause(kGap), half_close()},
         kNegotiate + kSmb1Setup + with_mid(kSmb1Setup, kMidAt, 0x0B0C) + with_mid(kSmb1Setup, kMidAt, 0x0D0E),
         {}, {}, {}, {}, {{"smb_version", "1"}, {"command", "session_setup"}}},
        {"a later SMB2 setup is refused alike and changes nothing captured", smb,
         {send(negotiate), pause(kGap), send(setup), pause(kGap),
          send(smb2_session_setup(ntlm_authenticate({utf16le(u"WG"), utf16le(u"tw_later"), std::nullopt, std::nullopt})))},
         kNegotiate + kSetup + kSetup,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}}},
        {"SMB2 setup, then an SMB1 setup: each refusal in its message's form", smb,
         {send(negotiate), pause(kGap), send(setup), pause(kGap), send(smb1_setup)},
         kNegotiate + kSetup + kSmb1Setup,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}}},
        {"after the refusal, a message other than a setup ends the session unanswered", smb,
         {send(negotiate), pause(kGap), send(setup), pause(kGap), send(smb2(3)), pause(kGap), send(setup)},
         kNegotiate + kSetup,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}}},
        {"SMB2 refusals echo each request's MessageId, a 64-bit one whole", smb,
         {send(negotiate), pause(kGap), send(with_message_id(setup, 1)), pause(kGap), send(with_message_id(setup, 7)),
          pause(kGap), send(with_message_id(setup, kLargeId)), pause(kGap), half_close()},
         kNegotiate + with_message_id(kSetup, 1) + with_message_id(kSetup, 7) + with_message_id(kSetup, kLargeId),
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}}},
        {"second message not SMB but long enough for a MessageId: refused with MessageId 0", smb,
         {send(negotiate), pause(kGap), send(std::string(4, '\0') + std::string(60, '\x5a'))},
         kNegotiate + kSetup,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "negotiate"}}},
        {"a hundred setups on one connection: each refused, the connection kept", smb,
         hundred,
         hundred_refusals,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}}},
        {"after twenty refusals, a message other than a setup still ends the session unanswered", smb,
         then_other,
         twenty_refusals,
         {}, {}, {}, {}, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}}},
        {"first message of 7 bytes", smb, {send(negotiate.substr(0, 7))}, "", SessionError::incomplete()},
        {"first message not SMB", smb, {send(hex("16030100a5010000"))}, "", SessionError::invalid("Not an SMB packet")},
        {"silence", smb, {pause(kSilence)}, "", SessionError::invalid("Read timeout")},
        {"close", smb, {half_close()}, "", SessionError::invalid("Connection closed")},
    };
    // Drives run_smb_session itself rather than the plugin handle, passing 8192 to the harness for
    // each case.
    for (const auto& c : cases) check(c, lurk::tcp::run_smb_session, 8192);
}

// The client closes while the negotiate response sits unread, so the second read fails; the event
// from the SMB1 negotiate is still returned.
TEST(SmbSession, ReadErrorOnTheSecondReadStillGivesTheEvent) {
    Outcome o = run(lurk::tcp::run_smb_session, 8192, {send(smb1(0x72)), wait(kGap), close()});
    ASSERT_TRUE(o.result.has_value());
    check_result(*o.result, event(std::nullopt, {{"smb_version", "1"}, {"command", "negotiate"}}), "smb");
}

// The plugin must report smb as its name and 445 as its default port.
TEST(SmbPlugin, NameAndPort) {
    auto p = lurk::tcp::make_smb_plugin();
    EXPECT_EQ(p->name(), "smb");
    EXPECT_EQ(p->default_port(), 445);
}

}  // namespace
