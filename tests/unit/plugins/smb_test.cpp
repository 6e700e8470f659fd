#include "tcp/plugins/smb.hpp"

#include "support/session_script.hpp"

namespace {

using namespace lurk::test::session_script;
using lurk::tcp::SessionError;
using namespace std::literals;

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// NetBIOS session header + 64-byte SMB2 request header with the given command, then the body.
std::string smb2(std::uint16_t command, const std::string& body = "") {
    std::string h = "\xfeSMB" + le16(64) + le16(0) + le32(0) + le16(command) + le16(1) + le32(0) + le32(0) +
                    std::string(8, '\0') + le32(0) + le32(0) + std::string(8, '\0') + std::string(16, '\0');
    std::string msg = h + body;
    const auto n = msg.size();
    return std::string{0, static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} + msg;
}
std::string smb1(std::uint8_t command) {
    std::string msg = "\xffSMB" + std::string(1, static_cast<char>(command)) + std::string(27, '\0');
    return std::string{0, 0, 0, static_cast<char>(msg.size())} + msg;
}
// An SMB1 request whose header fields all differ, so that an echo from the wrong place shows.
std::string smb1_request(std::uint8_t command, const std::string& body) {
    std::string msg = "\xffSMB" + std::string(1, static_cast<char>(command)) + le32(0)  // Status
                      + "\x18" + le16(0xC807)                                        // Flags, Flags2
                      + le16(0x0102) + std::string(8, '\x5a') + le16(0)              // PIDHigh, signature
                      + le16(0x0304) + le16(0x0506) + le16(0x0708) + le16(0x090A)     // TID, PIDLow, UID, MID
                      + body;
    return std::string{0, 0, static_cast<char>(msg.size() >> 8), static_cast<char>(msg.size())} + msg;
}
std::string utf16(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += le16(c);
    return out;
}

const std::string kSig("NTLMSSP\0", 8);
std::string ntlm_negotiate() { return kSig + le32(1) + le32(0xE2088297) + std::string(16, '\0'); }

// NTLMSSP AUTHENTICATE with the domain and user name placed in its payload; a field header can be
// overridden to describe a broken field. Offsets count from the signature.
struct AuthFields {
    std::string domain, user;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> domain_header, user_header;
};
std::string ntlm_authenticate(const AuthFields& f) {
    const std::uint32_t payload = 72;
    auto field = [](std::uint16_t len, std::uint32_t off) { return le16(len) + le16(len) + le32(off); };
    const std::uint32_t domain_off = payload, user_off = payload + static_cast<std::uint32_t>(f.domain.size());
    const std::uint32_t end = user_off + static_cast<std::uint32_t>(f.user.size());
    auto [dl, doff] = f.domain_header.value_or(std::pair{static_cast<std::uint16_t>(f.domain.size()), domain_off});
    auto [ul, uoff] = f.user_header.value_or(std::pair{static_cast<std::uint16_t>(f.user.size()), user_off});
    std::string m = kSig + le32(3) + field(0, end) + field(0, end)  // LM and NT responses: empty
                    + field(dl, doff) + field(ul, uoff) + field(0, end) + field(0, end)  // workstation, key
                    + le32(0xE2088215) + std::string(8, '\0');                           // flags, version
    m.resize(payload, '\0');
    return m + f.domain + f.user;
}
// SESSION_SETUP request body around a security blob (the blob as the client would wrap it).
std::string session_setup(const std::string& blob) {
    return smb2(1, le16(25) + std::string(1, '\0') + std::string(1, '\1') + le32(1) + le32(0) + le16(88) +
                       le16(static_cast<std::uint16_t>(blob.size())) + std::string(8, '\0') + blob);
}

struct ParseCase {
    const char* name;
    std::string input;
    Expect want;
};

TEST(SmbMessage, Table) {
    const std::string dom = utf16(u"CORP"), usr = utf16(u"tw_alice");
    const ParseCase cases[] = {
        {"SMB2 negotiate", smb2(0, std::string(36, '\0')), event(std::nullopt, {{"smb_version", "2"}, {"command", "negotiate"}})},
        {"SMB2 tree connect", smb2(3), event(std::nullopt, {{"smb_version", "2"}, {"command", "tree_connect"}})},
        {"SMB2 logoff is unknown", smb2(2), event(std::nullopt, {{"smb_version", "2"}, {"command", "unknown"}})},
        {"SMB2 header of 19 bytes: no command", smb2(1).substr(0, 19), event(std::nullopt, {{"smb_version", "2"}})},
        {"SMB1 negotiate", smb1(0x72), event(std::nullopt, {{"smb_version", "1"}, {"command", "negotiate"}})},
        {"SMB1 session setup", smb1(0x73), event(std::nullopt, {{"smb_version", "1"}, {"command", "session_setup"}})},
        {"SMB1 other", smb1(0x25), event(std::nullopt, {{"smb_version", "1"}, {"command", "unknown"}})},
        {"SMB1 of 8 bytes: no command", smb1(0x72).substr(0, 8), event(std::nullopt, {{"smb_version", "1"}})},
        {"NTLMSSP negotiate", session_setup(ntlm_negotiate()),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}})},
        {"NTLMSSP authenticate", session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::nullopt})),
         event("tw_alice", {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"},
                            {"domain", "CORP"}, {"username", "tw_alice"}})},
        {"user name of length 1 skipped, domain kept",
         session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::pair<std::uint16_t, std::uint32_t>{1, 80}})),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"domain", "CORP"}})},
        {"user name running past the read skipped",
         session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::pair<std::uint16_t, std::uint32_t>{18, 80}})),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"domain", "CORP"}})},
        {"huge offset does not wrap",
         session_setup(ntlm_authenticate({dom, usr, std::pair<std::uint16_t, std::uint32_t>{8, 0xFFFFFFFC}, std::nullopt})),
         event("tw_alice", {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"username", "tw_alice"}})},
        {"odd length rounded down",
         session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::pair<std::uint16_t, std::uint32_t>{5, 80}})),
         event("tw", {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}, {"domain", "CORP"}, {"username", "tw"}})},
        {"UTF-16: BMP characters, a NUL unit, a surrogate pair as two ?",
         session_setup(ntlm_authenticate({utf16(u"\u00e9\u20ac"), utf16(u"a\0b\U0001F600"sv), std::nullopt, std::nullopt})),
         event(std::string("a\0b??", 5), {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"},
                                          {"domain", "\xc3\xa9\xe2\x82\xac"}, {"username", std::string("a\0b??", 5)}})},
        {"authenticate too short for its field headers",
         session_setup(ntlm_authenticate({dom, usr, std::nullopt, std::nullopt}).substr(0, 43)),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"}})},
        {"signature without room for its type", session_setup(kSig + std::string("\x03\x00\x00", 3)),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}})},
        {"only the first signature counts (type 2 ends the search)",
         session_setup(kSig + le32(2) + ntlm_authenticate({dom, usr, std::nullopt, std::nullopt})),
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}})},
        {"seven bytes", smb2(0).substr(0, 7), fails(SessionError::incomplete())},
        {"not SMB", from_hex("00000010 fe534d43 0000000000000000"), fails(SessionError::invalid("Not an SMB packet"))},
        {"SMB1 marker with an SMB2 body", from_hex("00000010 ff534d41 0000000000000000"),
         fails(SessionError::invalid("Not an SMB packet"))},
    };
    const auto plugin = lurk::tcp::make_smb_plugin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_result(plugin->parse(bytes_of(c.input), "198.51.100.5", 4450), c.want, "smb");
    }
}

// The two fixed responses, written out field by field.
const std::string kNegotiate = from_hex(
    "00000080"                          // NetBIOS length 128
    "fe534d42 4000 0000 00000000 0000 0100 01000000 00000000"  // SMB2 header: status 0, NEGOTIATE
    "0000000000000000 00000000 00000000 0000000000000000 00000000000000000000000000000000"
    "4100 0100 1103 0000"               // StructureSize 65, signing enabled, dialect 3.1.1, no contexts
    "0102030405060708090a0b0c0d0e0f10"  // ServerGuid
    "2f000000 00001000 00001000 00001000"
    "0000000000000000 0000000000000000 8000 0000 00000000");
const std::string kSetup = from_hex(
    "00000048"
    "fe534d42 4000 0000 6d0000c0 0100 0100 01000000 00000000"  // STATUS_LOGON_FAILURE, SESSION_SETUP
    "0000000000000000 00000000 00000000 0000000000000000 00000000000000000000000000000000"
    "0900 0000 4800 0000");

// The logon failure answering smb1_request(0x73, ...).
const std::string kSmb1Setup = from_hex(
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

TEST(SmbResponses, Sizes) {
    EXPECT_EQ(kNegotiate.size(), 132u);
    EXPECT_EQ(kSetup.size(), 76u);
    EXPECT_EQ(kSmb1Setup.size(), 39u);
}

TEST(SmbResponses, Smb1SetupAlwaysClaimsNtStatusAndToleratesShortRequests) {
    // A client that asked for DOS error codes still reads an NT status: the Flags2 says so.
    std::string dos = smb1_request(0x73, "");
    dos[4 + 11] = 0x00;  // Flags2 high byte: no NT status, no Unicode
    auto r = lurk::tcp::build_smb1_session_setup_response(bytes_of(dos));
    EXPECT_EQ(std::string(r.begin(), r.end()), kSmb1Setup.substr(0, 15) + std::string("\x40", 1) + kSmb1Setup.substr(16));
    // Nine bytes hold the signature and the command only: every echoed field stays zero.
    auto short_reply = lurk::tcp::build_smb1_session_setup_response(bytes_of(dos.substr(0, 9)));
    EXPECT_EQ(std::string(short_reply.begin(), short_reply.end()),
              from_hex("00000023 ff534d42 73 6d0000c0 80 0040 0000 0000000000000000 0000 0000 0000 0000 0000 00 0000"));
}

struct SessionCase {
    const char* name;
    std::vector<Step> steps;
    std::string written;
    Expect want;
};

TEST(SmbSession, Table) {
    const std::string negotiate = smb2(0, std::string(36, '\0'));
    const SessionCase cases[] = {
        {"negotiate then NTLMSSP negotiate",
         {send(negotiate), pause(kGap), send(session_setup(ntlm_negotiate()))},
         kNegotiate + kSetup,
         event(std::nullopt, {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "negotiate"}})},
        {"SMB1 negotiate then an unprompted AUTHENTICATE",
         {send(smb1(0x72)), pause(kGap), send(session_setup(ntlm_authenticate({utf16(u"WG"), utf16(u"tw_bob"), std::nullopt, std::nullopt})))},
         kNegotiate + kSetup,
         event("tw_bob", {{"smb_version", "2"}, {"command", "session_setup"}, {"ntlmssp_type", "auth"},
                          {"domain", "WG"}, {"username", "tw_bob"}})},
        {"SMB1 negotiate, then an SMB1 session setup: the failure in SMB1 form",
         {send(smb1(0x72)), pause(kGap), send(smb1_request(0x73, std::string(1, '\x0d') + std::string(26, '\0') + le16(0)))},
         kNegotiate + kSmb1Setup,
         event(std::nullopt, {{"smb_version", "1"}, {"command", "session_setup"}})},
        {"SMB2 negotiate, then an SMB1 session setup: the reply follows the second message",
         {send(negotiate), pause(kGap), send(smb1_request(0x73, ""))},
         kNegotiate + kSmb1Setup,
         event(std::nullopt, {{"smb_version", "1"}, {"command", "session_setup"}})},
        {"SMB1 negotiate, then close",
         {send(smb1(0x72)), pause(kGap), half_close()},
         kNegotiate,
         event(std::nullopt, {{"smb_version", "1"}, {"command", "negotiate"}})},
        {"negotiate, then silence",
         {send(negotiate), pause(kSilence)},
         kNegotiate,
         event(std::nullopt, {{"smb_version", "2"}, {"command", "negotiate"}})},
        {"second message of 3 bytes is ignored",
         {send(negotiate), pause(kGap), send(std::string("\0\0\0", 3))},
         kNegotiate + kSetup,
         event(std::nullopt, {{"smb_version", "2"}, {"command", "negotiate"}})},
        {"second message not SMB is ignored",
         {send(negotiate), pause(kGap), send("GET / HTTP/1.1\r\n\r\n")},
         kNegotiate + kSetup,
         event(std::nullopt, {{"smb_version", "2"}, {"command", "negotiate"}})},
        {"first message of 7 bytes", {send(negotiate.substr(0, 7))}, "", fails(SessionError::incomplete())},
        {"first message not SMB", {send(from_hex("16030100a5010000"))}, "", fails(SessionError::invalid("Not an SMB packet"))},
        {"silence", {pause(kSilence)}, "", fails(SessionError::invalid("Read timeout"))},
        {"close", {half_close()}, "", fails(SessionError::invalid("Connection closed"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_session(lurk::tcp::run_smb_session, 8192, c.steps);
        ASSERT_TRUE(o.result.has_value()) << "session did not end";
        check_result(*o.result, c.want, "smb");
        EXPECT_EQ(o.written, c.written);
    }
}

TEST(SmbSession, ReadErrorOnTheSecondReadStillGivesTheEvent) {
    Outcome o = run_session(lurk::tcp::run_smb_session, 8192, {send(smb1(0x72)), wait(kGap), abort_unread()});
    ASSERT_TRUE(o.result.has_value());
    check_result(*o.result, event(std::nullopt, {{"smb_version", "1"}, {"command", "negotiate"}}), "smb");
}

TEST(SmbPlugin, NameAndPort) {
    auto p = lurk::tcp::make_smb_plugin();
    EXPECT_EQ(p->name(), "smb");
    EXPECT_EQ(p->default_port(), 445);
}

}  // namespace
