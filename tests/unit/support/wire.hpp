#pragma once
// The client messages the tests send, built field by field. Each builder lays out its bytes in
// wire order with the field each part fills, so a test that breaks one field shows which.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace lurk::test::wire {

using Buf = std::string;  // bytes as a std::string: easy to concatenate and compare

inline lurk::Bytes bytes(const Buf& b) { return lurk::as_bytes(b); }

// ---- integers and strings -----------------------------------------------------------------------

inline Buf be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline Buf be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline Buf le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline Buf le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline Buf cstr(std::string_view s) { return Buf(s) + '\0'; }
inline Buf utf16le(std::u16string_view s) {
    Buf out;
    for (char16_t c : s) out += le16(static_cast<std::uint16_t>(c));
    return out;
}

// "30 0c 02" -> the bytes; anything that is not a hex digit separates.
inline Buf hex(std::string_view h) {
    Buf out;
    int hi = -1;
    for (char c : h) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi * 16 + v);
            hi = -1;
        }
    }
    return out;
}

// ---- PostgreSQL ---------------------------------------------------------------------------------

// A start-up phase packet.
inline Buf pg_packet(std::uint32_t code, const Buf& body = {}) {
    return be32(static_cast<std::uint32_t>(8 + body.size()))  // Length, itself included
           + be32(code)                                        // protocol version or request code
           + body;
}
inline constexpr std::uint32_t kPgProtocol3 = 196608;  // 3.0
inline Buf pg_startup(const std::vector<std::pair<std::string, std::string>>& params) {
    Buf body;
    for (auto& [k, v] : params) body += cstr(k) + cstr(v);  // name NUL, value NUL
    body += '\0';                                           // end of the list
    return pg_packet(kPgProtocol3, body);
}

// ---- MySQL --------------------------------------------------------------------------------------

inline Buf mysql_packet(const Buf& payload, std::uint8_t seq = 1) {
    const auto n = payload.size();
    return Buf{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16)}  // payload length, LE
           + static_cast<char>(seq)                                                         // sequence id
           + payload;
}
// HandshakeResponse41 up to the user name; `rest` (auth response, database, plugin) as given.
inline Buf mysql_response_payload(std::uint32_t flags, const std::string& user, const Buf& rest) {
    return le32(flags)            // client capability flags
           + le32(16777216)       // max packet size
           + Buf(1, '\x21')       // character set: utf8_general_ci
           + Buf(23, '\0')        // reserved
           + cstr(user)           // user name
           + rest;
}

// ---- RESP ---------------------------------------------------------------------------------------

// An array of bulk strings, as redis-cli sends a command.
inline Buf resp(const std::vector<std::string>& items) {
    Buf s = "*" + std::to_string(items.size()) + "\r\n";  // array header: element count
    for (auto& i : items) {
        s += "$" + std::to_string(i.size()) + "\r\n"  // bulk string header: byte count
             + i + "\r\n";                            // the bytes
    }
    return s;
}

// ---- BSON ---------------------------------------------------------------------------------------

// Elements: type byte, name (C string), value.
inline Buf e_i32(std::string_view name, std::int32_t v) {
    return '\x10' + cstr(name) + le32(static_cast<std::uint32_t>(v));  // int32
}
inline Buf e_double(std::string_view name, double v) {
    Buf raw(8, '\0');
    std::memcpy(raw.data(), &v, 8);
    return '\x01' + cstr(name) + raw;  // IEEE 754 double, little-endian
}
inline Buf e_bool(std::string_view name, bool v) { return '\x08' + cstr(name) + Buf(1, v ? '\1' : '\0'); }
inline Buf e_str(std::string_view name, std::string_view v) {
    return '\x02' + cstr(name)                                  // string
           + le32(static_cast<std::uint32_t>(v.size() + 1))     // byte count with the NUL
           + cstr(v);
}
inline Buf e_bin(std::string_view name, std::string_view data) {
    return '\x05' + cstr(name)                             // binary
           + le32(static_cast<std::uint32_t>(data.size()))  // byte count
           + '\0'                                          // subtype: generic
           + Buf(data);
}
inline Buf doc(std::initializer_list<Buf> elements) {
    Buf body;
    for (const auto& e : elements) body += e;
    return le32(static_cast<std::uint32_t>(body.size() + 5))  // document length, itself and the NUL included
           + body + '\0';                                     // elements, terminator
}
inline Buf e_doc(std::string_view name, const Buf& d) { return '\x03' + cstr(name) + d; }  // embedded document

// ---- MongoDB ------------------------------------------------------------------------------------

inline Buf mongo_header(std::int32_t length, std::int32_t request_id, std::int32_t op_code) {
    return le32(static_cast<std::uint32_t>(length))        // messageLength, the header included
           + le32(static_cast<std::uint32_t>(request_id))  // requestID
           + le32(0)                                       // responseTo
           + le32(static_cast<std::uint32_t>(op_code));    // opCode
}
inline Buf op_msg(std::int32_t request_id, const Buf& body, char kind = 0) {
    Buf rest = le32(0)          // flagBits
               + Buf(1, kind)   // section kind: 0 body, 1 document sequence
               + body;          // the section
    return mongo_header(static_cast<std::int32_t>(16 + rest.size()), request_id, 2013) + rest;
}
inline Buf op_query(std::int32_t request_id, std::string_view collection, const Buf& query) {
    Buf rest = le32(0)                          // flags
               + cstr(collection)               // fullCollectionName
               + le32(0)                        // numberToSkip
               + le32(static_cast<std::uint32_t>(-1))  // numberToReturn
               + query;                         // the query document
    return mongo_header(static_cast<std::int32_t>(16 + rest.size()), request_id, 2004) + rest;
}

// ---- TDS ----------------------------------------------------------------------------------------

inline Buf tds_packet(std::uint8_t type, const Buf& payload, std::uint8_t packet_id = 1) {
    return Buf{static_cast<char>(type)                      // packet type
               , '\x01'}                                    // status: end of message
           + be16(static_cast<std::uint16_t>(8 + payload.size()))  // length, the header included
           + be16(0)                                        // SPID
           + static_cast<char>(packet_id)                   // packet id
           + '\0'                                           // window
           + payload;
}
inline Buf prelogin_packet() {
    Buf opts = hex("00 00 0B 00 06")  // option VERSION at offset 11, 6 bytes
               + hex("01 00 11 00 01")  // option ENCRYPTION at offset 17, 1 byte
               + hex("FF")              // terminator
               + hex("0F 00 07 D0 00 00")  // version 15.0.2000, sub-build 0
               + Buf(1, '\0');          // encryption: off
    return tds_packet(0x12, opts);
}
// A LOGIN7 packet with the variable part after the 94-byte fixed part, as clients lay it out.
// Offsets in the fixed part count from the LOGIN7 data, which starts after the 8-byte header.
inline Buf login7_packet(std::u16string_view user, std::u16string_view app, std::u16string_view host = u"ws1") {
    Buf fixed(94, '\0');
    Buf tail;
    std::uint16_t off = 94;
    // An (offset, length in UTF-16 units) pair in the fixed part, the text in the tail.
    auto put_pair = [&](std::size_t at, std::u16string_view s) {
        fixed.replace(at, 4, le16(off) + le16(static_cast<std::uint16_t>(s.size())));
        tail += utf16le(s);
        off = static_cast<std::uint16_t>(off + 2 * s.size());
    };
    put_pair(36, host);  // HostName
    put_pair(40, user);  // UserName: packet offsets 48 and 50
    put_pair(44, u"");   // Password
    put_pair(48, app);   // AppName: packet offsets 56 and 58
    fixed.replace(0, 4, le32(static_cast<std::uint32_t>(fixed.size() + tail.size())));  // Length
    fixed.replace(4, 4, le32(0x74000004));                                             // TDSVersion 7.4
    return tds_packet(0x10, fixed + tail);
}

// ---- LDAP (BER) ---------------------------------------------------------------------------------

// A TLV with a short-form length.
inline Buf tlv(std::uint8_t tag, const Buf& content) {
    return Buf{static_cast<char>(tag), static_cast<char>(content.size())} + content;
}
inline Buf ldap_message(const Buf& id_and_op) { return tlv(0x30, id_and_op); }  // LDAPMessage SEQUENCE
// BindRequest, version 3, simple authentication.
inline Buf ldap_simple_bind(const Buf& name, const Buf& password) {
    return tlv(0x60, hex("02 01 03")           // [APPLICATION 0]: version INTEGER 3
                         + tlv(0x04, name)      // name OCTET STRING
                         + tlv(0x80, password)); // [0] simple: the password
}
// A whole LDAPMessage carrying a simple bind with this message id.
inline Buf ldap_simple_bind_message(std::uint8_t id, const Buf& name, const Buf& password) {
    return ldap_message(tlv(0x02, Buf(1, static_cast<char>(id)))  // messageID INTEGER
                        + ldap_simple_bind(name, password));
}

// ---- RDP ----------------------------------------------------------------------------------------

// TPKT header + X.224 Connection Request (code E0, references 0, class 0), then the optional
// routing cookie and RDP_NEG_REQ, as mstsc and FreeRDP send them.
inline Buf rdp_connection_request(std::string_view cookie_line, const Buf& neg_req = "") {
    Buf x224 = hex("E0")     // CR code, credit 0
               + hex("0000")  // DST-REF
               + hex("0000")  // SRC-REF
               + hex("00");   // class 0
    x224 += cookie_line;      // "Cookie: mstshash=...\r\n"
    x224 += neg_req;
    Buf pdu = Buf(1, static_cast<char>(x224.size())) + x224;  // length indicator
    const std::size_t total = pdu.size() + 4;
    return Buf{3, 0}                                    // TPKT version 3, reserved
           + be16(static_cast<std::uint16_t>(total))    // TPKT length, its header included
           + pdu;
}
// RDP_NEG_REQ.
inline Buf rdp_neg_req(std::uint8_t protocols, std::uint8_t flags = 0) {
    return Buf{1, static_cast<char>(flags)}  // type TYPE_RDP_NEG_REQ, flags
           + le16(8)                         // length
           + le32(protocols);                // requestedProtocols
}

// ---- SMB ----------------------------------------------------------------------------------------

inline Buf netbios(const Buf& msg) {
    const auto n = msg.size();
    return Buf{0,                                // session message
               static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)}  // length, 24 bits
           + msg;
}
// A 64-byte SMB2 request header with the given command, then the body.
inline Buf smb2(std::uint16_t command, const Buf& body = "") {
    Buf h = "\xfeSMB"              // ProtocolId
            + le16(64)             // StructureSize
            + le16(0)              // CreditCharge
            + le32(0)              // Status
            + le16(command)        // Command
            + le16(1)              // CreditRequest
            + le32(0)              // Flags
            + le32(0)              // NextCommand
            + Buf(8, '\0')         // MessageId
            + le32(0)              // Reserved
            + le32(0)              // TreeId
            + Buf(8, '\0')         // SessionId
            + Buf(16, '\0');       // Signature
    return netbios(h + body);
}
// A bare SMB1 header with this command and every other field zero.
inline Buf smb1(std::uint8_t command) {
    return netbios("\xffSMB" + Buf(1, static_cast<char>(command)) + Buf(27, '\0'));
}
// An SMB1 request whose header fields all differ, so that an echo from the wrong place shows.
inline Buf smb1_request(std::uint8_t command, const Buf& body) {
    return netbios("\xffSMB" + Buf(1, static_cast<char>(command))  // Protocol, Command
                   + le32(0)                                       // Status
                   + "\x18" + le16(0xC807)                         // Flags, Flags2
                   + le16(0x0102) + Buf(8, '\x5a') + le16(0)       // PIDHigh, SecuritySignature, Reserved
                   + le16(0x0304) + le16(0x0506)                   // TID, PIDLow
                   + le16(0x0708) + le16(0x090A)                   // UID, MID
                   + body);
}

inline const Buf kNtlmSignature("NTLMSSP\0", 8);
inline Buf ntlm_negotiate() {
    return kNtlmSignature + le32(1)  // MessageType: NEGOTIATE
           + le32(0xE2088297)        // NegotiateFlags
           + Buf(16, '\0');          // domain and workstation fields: empty
}
// NTLMSSP AUTHENTICATE with the domain and user name placed in its payload; a field header can be
// overridden to describe a broken field. Offsets count from the signature.
struct NtlmAuthFields {
    Buf domain, user;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> domain_header, user_header;  // (length, offset)
};
inline Buf ntlm_authenticate(const NtlmAuthFields& f) {
    const std::uint32_t payload = 72;
    // A field header: Len, MaxLen, BufferOffset.
    auto field = [](std::uint16_t len, std::uint32_t off) { return le16(len) + le16(len) + le32(off); };
    const std::uint32_t domain_off = payload, user_off = payload + static_cast<std::uint32_t>(f.domain.size());
    const std::uint32_t end = user_off + static_cast<std::uint32_t>(f.user.size());
    auto [dl, doff] = f.domain_header.value_or(std::pair{static_cast<std::uint16_t>(f.domain.size()), domain_off});
    auto [ul, uoff] = f.user_header.value_or(std::pair{static_cast<std::uint16_t>(f.user.size()), user_off});
    Buf m = kNtlmSignature + le32(3)         // MessageType: AUTHENTICATE
            + field(0, end) + field(0, end)  // LM and NT responses: empty
            + field(dl, doff)                // DomainName
            + field(ul, uoff)                // UserName
            + field(0, end)                  // Workstation
            + field(0, end)                  // EncryptedRandomSessionKey
            + le32(0xE2088215)               // NegotiateFlags
            + Buf(8, '\0');                  // Version
    m.resize(payload, '\0');
    return m + f.domain + f.user;
}
// SESSION_SETUP request around a security blob (the blob as the client would wrap it).
inline Buf smb2_session_setup(const Buf& blob) {
    return smb2(1, le16(25)                                          // StructureSize
                       + Buf(1, '\0')                                // Flags
                       + Buf(1, '\1')                                // SecurityMode: signing enabled
                       + le32(1)                                     // Capabilities: DFS
                       + le32(0)                                     // Channel
                       + le16(88)                                    // SecurityBufferOffset: header + 24
                       + le16(static_cast<std::uint16_t>(blob.size()))  // SecurityBufferLength
                       + Buf(8, '\0')                                // PreviousSessionId
                       + blob);
}

// ---- TLS ----------------------------------------------------------------------------------------

// The first record of a TLS client as the plain-text services see it: a ClientHello whose body
// after client_version is filler of the declared length, enough to be taken for a handshake.
inline Buf tls_client_hello_record(std::size_t body_filler = 506) {
    const auto hello_len = static_cast<std::uint32_t>(2 + body_filler);  // client_version + the rest
    const auto record_len = static_cast<std::uint16_t>(4 + hello_len);   // handshake header + hello
    return hex("16")                                   // ContentType: handshake
           + hex("03 01")                              // record version: TLS 1.0, as clients send it
           + be16(record_len)                          // record length
           + hex("01")                                 // HandshakeType: client_hello
           + be32(hello_len).substr(1)                 // handshake length, 24 bits
           + hex("03 03")                              // client_version: TLS 1.2
           + Buf(body_filler, '\x5a');                 // random, session id, suites... as filler
}

}  // namespace lurk::test::wire
