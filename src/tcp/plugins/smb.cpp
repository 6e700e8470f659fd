#include "tcp/plugins/smb.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>

#include "codec/reader.hpp"
#include "codec/utf16.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "smb";

// The fixed part of every SMB2 response header we send: ProtocolId, StructureSize 64, and zeros
// up to the Command field.
constexpr std::array<std::uint8_t, 12> kSmb2HeaderStart = {0xFE, 'S', 'M', 'B', 0x40, 0x00,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

constexpr std::array<std::uint8_t, 132> make_negotiate_response() {
    std::array<std::uint8_t, 132> r{};
    r[3] = 0x80;  // NetBIOS length 128
    for (std::size_t i = 0; i < kSmb2HeaderStart.size(); ++i) r[4 + i] = kSmb2HeaderStart[i];
    r[18] = 0x01;  // CreditResponse 1
    r[20] = 0x01;  // Flags: server to client
    r[68] = 0x41;  // StructureSize 65
    r[70] = 0x01;  // SecurityMode: signing enabled
    r[72] = 0x11;  // DialectRevision 0x0311
    r[73] = 0x03;
    for (std::uint8_t i = 0; i < 16; ++i) r[76 + i] = static_cast<std::uint8_t>(i + 1);  // ServerGuid
    r[92] = 0x2F;  // Capabilities
    r[98] = 0x10;  // MaxTransactSize, MaxReadSize, MaxWriteSize: 1 MiB each
    r[102] = 0x10;
    r[106] = 0x10;
    r[124] = 0x80;  // SecurityBufferOffset 128, no security token
    return r;
}

constexpr std::array<std::uint8_t, 76> make_session_setup_response() {
    std::array<std::uint8_t, 76> r{};
    r[3] = 0x48;  // NetBIOS length 72
    for (std::size_t i = 0; i < kSmb2HeaderStart.size(); ++i) r[4 + i] = kSmb2HeaderStart[i];
    r[12] = 0x6D;  // Status STATUS_LOGON_FAILURE 0xC000006D
    r[15] = 0xC0;
    r[16] = 0x01;  // Command SESSION_SETUP
    r[18] = 0x01;  // CreditResponse 1
    r[20] = 0x01;  // Flags: server to client
    r[68] = 0x09;  // StructureSize 9, SessionFlags 0
    r[72] = 0x48;  // SecurityBufferOffset 72, SecurityBufferLength 0
    return r;
}

constexpr auto kNegotiateResponse = make_negotiate_response();
constexpr auto kSessionSetupResponse = make_session_setup_response();

std::string_view smb2_command_name(std::uint16_t c) {
    switch (c) {
        case 0: return "negotiate";
        case 1: return "session_setup";
        case 3: return "tree_connect";
        default: return "unknown";
    }
}

std::string_view smb1_command_name(std::uint8_t c) {
    switch (c) {
        case 0x72: return "negotiate";
        case 0x73: return "session_setup";
        default: return "unknown";
    }
}

// A field of an NTLMSSP AUTHENTICATE message, described by its header at `header` (both counted
// from the signature at k); only a field that lies wholly inside the read is taken.
std::optional<std::string> ntlm_field(Bytes b, std::size_t k, std::size_t header) {
    codec::Reader r(b);
    r.skip(k + header);
    const std::uint16_t length = r.u16le();
    r.skip(2);  // MaximumLength
    const std::uint32_t offset = r.u32le();
    if (!r.ok() || length < 2) return std::nullopt;
    codec::Reader field(b);
    field.skip(k);
    field.skip(offset);
    const Bytes text = field.bytes(length);
    if (!field.ok()) return std::nullopt;
    return codec::utf16le_to_utf8(text);
}

// The NetBIOS header and then the marker byte and "SMB".
bool has_signature(codec::Reader& r, std::uint8_t marker) {
    r.skip(4);
    const std::uint8_t m = r.u8();
    const std::string_view signature = r.text(3);
    return r.ok() && m == marker && signature == "SMB";
}

bool is_smb1(Bytes b) {
    codec::Reader r(b);
    return has_signature(r, 0xFF);
}

constexpr IdentityKeys kIdentity{.user = "username"};

bool is_session_setup(Bytes message) {
    auto params = parse_smb_message(message);
    if (!params) return false;
    auto command = params->find("command");
    return command != params->end() && command->second == "session_setup";
}

// The SMB2 logon failure answering `request`: a client matches a reply to its request by
// MessageId and waits on for one that never comes otherwise. A request cut before its MessageId
// (or not SMB2 at all) gets 0 there.
std::array<std::uint8_t, 76> smb2_refusal(Bytes request) {
    constexpr std::size_t kMessageId = 4 + 24;  // NetBIOS header, then the field's SMB2 offset
    auto r = kSessionSetupResponse;
    codec::Reader signature(request);
    if (!has_signature(signature, 0xFE)) return r;
    codec::Reader in(request);
    in.skip(kMessageId);
    const Bytes id = in.bytes(8);
    if (in.ok()) std::copy(id.begin(), id.end(), r.begin() + kMessageId);
    return r;
}

// The logon failure for `message`, in its own dialect: an SMB1 client reads the reply at SMB1
// offsets, where the SMB2 form would read to it as success.
boost::asio::awaitable<void> refuse(Session& s, Bytes message) {
    // A refusal that does not arrive changes nothing: the write's failure (a time-out stalls the
    // session, a gone peer fails its reads) shows at the next read.
    if (is_smb1(message)) {
        const auto reply = build_smb1_session_setup_response(message);
        (void)co_await s.write(Bytes(reply));
    } else {
        const auto reply = smb2_refusal(message);
        (void)co_await s.write(Bytes(reply));
    }
}

// Refuses the message after the NEGOTIATE, whatever it was, then each SESSION_SETUP that follows
// until the client closes, stops or sends something else (or the session's lifetime ends its
// reads). A brute-force tool tries its next password on the connection that was refused, and
// reads a connection closed under it as an answer it does not know, which some report as a hit:
// so there is no count of attempts, as a real server keeps none. The connection's event stays the
// one its first two messages made. Each message is the read's view, used before the next read
// replaces it.
boost::asio::awaitable<void> refuse_logons(Session& s, Bytes message) {
    for (;;) {
        co_await refuse(s, message);
        auto next = co_await s.read();
        if (!next || !is_session_setup(*next)) co_return;
        message = *next;
    }
}

}  // namespace

std::array<std::uint8_t, kSmb1SessionSetupResponseSize> build_smb1_session_setup_response(Bytes request) {
    // Field offsets in an SMB1 header, counted from its 0xFF (the NetBIOS header comes first).
    constexpr std::size_t kFlags = 9, kFlags2 = 10, kPidHigh = 12, kTid = 24, kPidLow = 26, kUid = 28, kMid = 30;
    std::array<std::uint8_t, kSmb1SessionSetupResponseSize> r{};
    r[3] = kSmb1SessionSetupResponseSize - 4;  // NetBIOS length
    std::uint8_t* h = r.data() + 4;
    constexpr std::uint8_t kStart[] = {0xFF, 'S', 'M', 'B', 0x73,  // SESSION_SETUP_ANDX
                                       0x6D, 0x00, 0x00, 0xC0};    // STATUS_LOGON_FAILURE
    std::copy(std::begin(kStart), std::end(kStart), h);
    // A client reads the reply by the request's own fields: it matches the reply to its request by
    // PID and MID, and the Flags2 it sent say how it reads strings and status. A short request
    // leaves the fields it lacks at zero.
    auto echo = [&](std::size_t at, std::size_t n) {
        codec::Reader in(request);
        in.skip(4 + at);
        const Bytes field = in.bytes(std::min(n, in.remaining()));
        std::copy(field.begin(), field.end(), h + at);
    };
    echo(kFlags2, 2);
    echo(kPidHigh, 2);
    echo(kTid, 2);
    echo(kPidLow, 2);
    echo(kUid, 2);
    echo(kMid, 2);
    h[kFlags2 + 1] |= 0x40;  // NT status codes: the Status field holds one whatever the client asked
    codec::Reader flags(request);
    flags.skip(4 + kFlags);
    h[kFlags] = 0x80 | flags.u8();  // reply; a request cut before its Flags reads as zero
    // WordCount 0 and ByteCount 0 end the message: no parameters, no data.
    return r;
}

SessionResult<SmbParams> parse_smb_message(Bytes b) {
    const std::size_t len = b.size();
    if (len < 8) return Unexpected(SessionError::incomplete());
    SmbParams params;
    if (codec::Reader r(b); has_signature(r, 0xFE)) {
        params["smb_version"] = "2";
        r.skip(8);  // StructureSize, CreditCharge, Status
        const std::uint16_t command = r.u16le();
        r.skip(2);  // CreditRequest: a header cut before it names no command
        if (r.ok()) params["command"] = std::string(smb2_command_name(command));
    } else if (codec::Reader r1(b); has_signature(r1, 0xFF)) {
        params["smb_version"] = "1";
        const std::uint8_t command = r1.u8();
        if (r1.ok()) params["command"] = std::string(smb1_command_name(command));
    } else {
        return Unexpected(SessionError::invalid("Not an SMB packet"));
    }

    constexpr std::string_view kNtlmssp{"NTLMSSP\0", 8};
    const std::string_view text = as_text(b);
    const std::size_t k = text.find(kNtlmssp, 4);
    if (k == std::string_view::npos || k + 12 > len) return params;
    codec::Reader type_reader(b);
    type_reader.skip(k + 8);
    const std::uint32_t type = type_reader.u32le();
    if (type == 1) {
        params["ntlmssp_type"] = "negotiate";
    } else if (type == 3) {
        params["ntlmssp_type"] = "auth";
        if (k + 44 <= len) {
            if (auto domain = ntlm_field(b, k, 28)) params["domain"] = std::move(*domain);
            if (auto user = ntlm_field(b, k, 36)) params["username"] = std::move(*user);
        }
    }
    return params;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> run_smb_session(Session& s) {
    auto first = co_await s.read();
    if (!first) co_return Unexpected(first.error());
    auto params = parse_smb_message(*first);
    if (!params) co_return Unexpected(params.error());
    // As for the refusals: a failed write shows at the next read.
    (void)co_await s.write(Bytes(kNegotiateResponse));

    // Whatever ends the second read, the first message already made the detection.
    auto second = co_await s.read();
    if (second) {
        if (auto more = parse_smb_message(*second)) {
            for (auto& [key, value] : *more) (*params)[key] = std::move(value);
        }
        co_await refuse_logons(s, *second);
    }
    co_return s.new_event(kProtocol, std::move(*params), kIdentity);
}

boost::asio::awaitable<SessionResult<DetectionEvent>> SmbPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, {std::chrono::seconds(10), 8192});
    co_return co_await run_smb_session(s);
}

SessionResult<DetectionEvent> SmbPlugin::parse(Bytes data, std::string_view client_ip,
                                               std::uint16_t client_port) const {
    auto params = parse_smb_message(data);
    if (!params) return Unexpected(params.error());
    return with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(*params), kIdentity);
}

PluginHandle make_smb_plugin() { return std::make_shared<const SmbPlugin>(); }

}  // namespace lurk::tcp
