// LDAP: BER lengths, the message parser, the bind response, and the session that answers every
// parsed message.
#include "tcp/plugins/ldap.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "support/parse_expect.hpp"
#include "support/session_pair.hpp"

namespace {

using namespace lurk::test::parse_expect;
using namespace std::chrono_literals;
using lurk::test::session_pair::SessionPair;
using lurk::tcp::SessionError;

// A TLV with a short-form length.
std::string tlv(std::uint8_t tag, const std::string& content) {
    // The size goes into one byte with no long-form encoding, so content must be at most 127
    // bytes.
    std::string out{static_cast<char>(tag), static_cast<char>(content.size())};
    return out + content;
}
// Wraps the message ID and the operation in tag 0x30. The parser requires this tag: with 0x31 the
// input is not an LDAP message.
std::string message(const std::string& id_and_op) { return tlv(0x30, id_and_op); }
// Builds a bind operation with tag 0x60, which the parser reports as bind. It holds the version
// integer (read back as ldap_version 3), the name under tag 0x04 and the password under tag 0x80.
std::string simple_bind(const std::string& name, const std::string& password) {
    return tlv(0x60, hex("02 01 03") + tlv(0x04, name) + tlv(0x80, password));
}

// Exactly one of value and error is set.
struct LengthCase {
    const char* name;
    std::string input;
    std::optional<lurk::tcp::BerLength> value;
    std::optional<SessionError> error;
};

// The short form and long forms with one or two length bytes are accepted, read big-endian.
// Indefinite length, or three or more length bytes, is unsupported, and a long form cut before its
// bytes is incomplete. field_size counts the first byte plus the length bytes: 82 01 2c gives 300
// in 3 bytes. Bytes after the field are left unread, as 7f 99 shows.
TEST(LdapBerLength, Forms) {
    const LengthCase cases[] = {
        {"nothing", "", {}, SessionError::incomplete()},
        {"short zero", hex("00"), lurk::tcp::BerLength{0, 1}, {}},
        {"short max", hex("7f 99"), lurk::tcp::BerLength{127, 1}, {}},
        {"indefinite", hex("80"), {}, SessionError::invalid("Unsupported BER length")},
        {"0x81 cut", hex("81"), {}, SessionError::incomplete()},
        {"0x81", hex("81 c8"), lurk::tcp::BerLength{200, 2}, {}},
        {"0x82 cut", hex("82 01"), {}, SessionError::incomplete()},
        {"0x82 big-endian", hex("82 01 2c"), lurk::tcp::BerLength{300, 3}, {}},
        {"0x83", hex("83 00 00 01"), {}, SessionError::invalid("Unsupported BER length")},
        {"0x84", hex("84 00 00 00 01"), {}, SessionError::invalid("Unsupported BER length")},
        {"0xff", hex("ff"), {}, SessionError::invalid("Unsupported BER length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = lurk::tcp::read_ber_length(bytes(c.input));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->value, c.value->value);
            EXPECT_EQ(r->field_size, c.value->field_size);
        }
    }
}

struct MessageCase {
    const char* name;
    std::string input;
    Expect want;
};

// message_id is taken from the first content byte of the ID only, so 00 c8 reads as 0, 01 2c reads
// as 1, and a zero-length ID reads the byte after it. A fault in the outer header or the ID fails
// the parse. Inside a bind, a cut length or an unsupported length still fails. A field whose
// contents run past the buffer, or are not UTF-8, is just left out, and later fields are still
// read.
TEST(LdapMessage, Table) {
    // A complete simple bind with message ID 1.
    const std::string bind = message(hex("02 01 01") + simple_bind("cn=tw_admin,dc=corp", "s3cret"));
    const Map full{{"message_id", "1"}, {"operation", "bind"}, {"ldap_version", "3"},
                   {"username", "cn=tw_admin,dc=corp"}, {"password", "s3cret"}};
    // 200 and 300 bytes need long-form lengths, 0x81 and 0x82, which tlv() cannot write, so the
    // case that uses them spells out its headers by hand.
    const std::string long_name(200, 'n');
    const std::string long_password(300, 'p');

    // In the long-form case the lengths add up. The bind body is 3 + 3 + 200 + 4 + 300 = 510
    // (0x01fe). The outer content is 3 for the ID + 4 for the bind header + 510 = 517 (0x0205).
    const MessageCase cases[] = {
        {"empty", "", incomplete()},
        {"one byte", hex("30"), incomplete()},
        {"not a sequence", hex("31 05 02 01 01 42 00"), invalid("Not an LDAP message")},
        {"outer 0x84", hex("30 84 00 00 00 07 02 01 01 42 00"), invalid("Unsupported BER length")},
        {"outer indefinite", hex("30 80 02 01 01 42 00"), invalid("Unsupported BER length")},
        {"outer 0x81 cut", hex("30 81"), incomplete()},
        {"outer 0x82 cut", hex("30 82 00"), incomplete()},
        {"nothing behind the header", hex("30 05"), invalid("Missing message ID")},
        {"no integer", hex("30 05 04 01 01 42 00"), invalid("Missing message ID")},
        {"id length cut", hex("30 05 02"), incomplete()},
        {"id contents cut", hex("30 05 02 02 00"), incomplete()},
        {"id length 0x84", hex("30 05 02 84 00 00 00 01 01"), invalid("Unsupported BER length")},
        {"cut behind the id", hex("30 0c 02 01 01"), incomplete()},
        {"id length 0 at the end", hex("30 02 02 00"), incomplete()},
        // A zero-length ID takes the byte behind it, which is then read as the operation too.
        {"id length 0", hex("30 02 02 00 42 00"), ok({{"message_id", "66"}, {"operation", "0x42"}})},
        {"id 200 with leading zero", message(hex("02 02 00 c8") + simple_bind("a", "b")),
         ok({{"message_id", "0"}, {"operation", "bind"}, {"ldap_version", "3"}, {"username", "a"},
             {"password", "b"}})},
        {"multi-byte id keeps its first byte", hex("30 06 02 02 01 2c 42 00"),
         ok({{"message_id", "1"}, {"operation", "0x42"}})},
        {"search request", message(hex("02 01 07") + tlv(0x63, hex("04 00"))),
         ok({{"message_id", "7"}, {"operation", "0x63"}})},
        {"operation tag in upper-case hex", message(hex("02 01 02 4a 00")),
         ok({{"message_id", "2"}, {"operation", "0x4A"}})},
        {"simple bind", bind, ok(full)},
        {"simple bind with trailing bytes", bind + hex("30 05 02 01 02 42 00"), ok(full)},
        {"anonymous bind", message(hex("02 01 01") + simple_bind("", "")),
         ok({{"message_id", "1"}, {"operation", "bind"}, {"ldap_version", "3"}, {"username", ""},
             {"password", ""}})},
        {"sasl bind", message(hex("02 01 04") + tlv(0x60, hex("02 01 03") + tlv(0x04, "") +
                                                            tlv(0xa3, tlv(0x04, "PLAIN")))),
         ok({{"message_id", "4"}, {"operation", "bind"}, {"ldap_version", "3"}, {"username", ""}})},
        {"bind tag at the end", hex("30 05 02 01 01 60"), incomplete()},
        {"bind length 0x84", hex("30 0a 02 01 01 60 84 00 00 00 03"), invalid("Unsupported BER length")},
        {"empty bind body", hex("30 05 02 01 01 60 00"), ok({{"message_id", "1"}, {"operation", "bind"}})},
        {"version length cut", hex("30 05 02 01 01 60 05 02"), incomplete()},
        {"version contents past the read", hex("30 05 02 01 01 60 05 02 01"),
         ok({{"message_id", "1"}, {"operation", "bind"}})},
        {"cut inside the name", bind.substr(0, 16),
         ok({{"message_id", "1"}, {"operation", "bind"}, {"ldap_version", "3"}})},
        {"cut inside the password", bind.substr(0, bind.size() - 2),
         ok({{"message_id", "1"}, {"operation", "bind"}, {"ldap_version", "3"},
             {"username", "cn=tw_admin,dc=corp"}})},
        {"name not utf-8, password still taken",
         message(hex("02 01 01") + simple_bind(hex("ff fe"), "pw")),
         ok({{"message_id", "1"}, {"operation", "bind"}, {"ldap_version", "3"}, {"password", "pw"}})},
        {"password not utf-8", message(hex("02 01 01") + simple_bind("cn=x", hex("c3"))),
         ok({{"message_id", "1"}, {"operation", "bind"}, {"ldap_version", "3"}, {"username", "cn=x"}})},
        {"no version, name first", message(hex("02 01 09") + tlv(0x60, tlv(0x04, "cn=y") + tlv(0x80, "z"))),
         ok({{"message_id", "9"}, {"operation", "bind"}, {"username", "cn=y"}, {"password", "z"}})},
        {"password where the name would stand", message(hex("02 01 09") + tlv(0x60, hex("02 01 03") + tlv(0x80, "z"))),
         ok({{"message_id", "9"}, {"operation", "bind"}, {"ldap_version", "3"}, {"password", "z"}})},
        {"long-form lengths",
         hex("30 82 02 05 02 01 05 60 82 01 fe 02 01 03 04 81 c8") + long_name + hex("80 82 01 2c") +
             long_password,
         ok({{"message_id", "5"}, {"operation", "bind"}, {"ldap_version", "3"}, {"username", long_name},
             {"password", long_password}})},
        {"name length 0x83", message(hex("02 01 01 60 06 02 01 03 04 83 00")), invalid("Unsupported BER length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = lurk::tcp::parse_ldap_message(bytes(c.input));
        // params gets an error only so that it starts with a value; each branch below overwrites
        // it.
        lurk::tcp::SessionResult<lurk::tcp::LdapParams> params = lurk::tcp::Unexpected(SessionError::incomplete());
        if (r) {
            // The id the answer echoes is the one the event records.
            EXPECT_EQ(std::to_string(r->message_id), r->params.at("message_id"));
            params = r->params;
        } else {
            params = lurk::tcp::Unexpected(r.error());
        }
        // Success and failure both go through params, so one expectation table covers both.
        check(params, c.want);
    }
}

// The 14-byte reply is fixed except for the message ID byte. The case 255 shows the ID is written
// as a single unsigned byte.
TEST(LdapMessage, BindResponseBytes) {
    const std::pair<std::uint8_t, std::string> cases[] = {
        {1, hex("30 0c 02 01 01 61 07 0a 01 31 04 00 04 00")},
        {5, hex("30 0c 02 01 05 61 07 0a 01 31 04 00 04 00")},
        {0, hex("30 0c 02 01 00 61 07 0a 01 31 04 00 04 00")},
        {255, hex("30 0c 02 01 ff 61 07 0a 01 31 04 00 04 00")},
    };
    for (const auto& [id, want] : cases) {
        auto got = lurk::tcp::build_bind_response(id);
        EXPECT_EQ(std::string(got.begin(), got.end()), want) << int(id);
    }
}

// The event records interaction even for a bind with credentials. The username comes from the bind
// name, and the password appears only in raw_params. A search gives no username, and a parse error
// is passed through as it was.
TEST(LdapMessage, OfflineParseBuildsTheEvent) {
    lurk::tcp::LdapPlugin plugin;
    EXPECT_EQ(plugin.name(), "ldap");
    EXPECT_EQ(plugin.default_port(), 389);

    const std::string bind = message(hex("02 01 01") + simple_bind("tw_ldap", "pw"));
    auto e = plugin.parse(bytes(bind), "192.0.2.7", 40000);
    ASSERT_TRUE(e) << e.error().debug();
    EXPECT_EQ(e->protocol, "ldap");
    EXPECT_EQ(e->evidence_depth, "interaction");
    EXPECT_EQ(e->client_ip, "192.0.2.7");
    EXPECT_EQ(e->client_port, 40000);
    EXPECT_EQ(e->username, std::optional<std::string>("tw_ldap"));
    EXPECT_EQ(e->raw_params.at("password"), "pw");
    EXPECT_FALSE(e->database);

    auto search = plugin.parse(bytes(hex("30 05 02 01 02 63 00")), "192.0.2.7", 1);
    ASSERT_TRUE(search);
    EXPECT_FALSE(search->username);

    auto bad = plugin.parse(bytes(hex("31 00")), "192.0.2.7", 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), SessionError::invalid("Not an LDAP message"));
}

// Lets the session's pending read take what was sent before more arrives.
void pause() { std::this_thread::sleep_for(200ms); }

// Every size is a single char, so the whole message (12 + name + password bytes) must stay at most
// 127. That means name and password together can use at most 115 bytes. For example,
// "cn=tw_dir,dc=x" and "pw" give a message of 28 bytes and 30 with its header.
std::string simple_bind(std::uint8_t id, const std::string& name, const std::string& password) {
    std::string body = hex("02 01 03") + '\x04' + char(name.size()) + name + '\x80' + char(password.size()) + password;
    std::string op = '\x60' + std::string(1, char(body.size())) + body;
    std::string msg = hex("02 01") + char(id) + op;
    return '\x30' + std::string(1, char(msg.size())) + msg;
}

// Every parsed message gets the same bind response carrying the request's message ID, the search
// request included. The event always has interaction depth, and it has a username only for a bind.
TEST(LdapSession, AnswersEveryParsedMessage) {
    const lurk::tcp::LdapPlugin plugin;
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
        std::optional<std::string> username;
    };
    const Case cases[] = {
        {"simple bind", simple_bind(1, "cn=tw_dir,dc=x", "pw"), hex("30 0c 02 01 01 61 07 0a 01 31 04 00 04 00"),
         "cn=tw_dir,dc=x"},
        {"message id 5", simple_bind(5, "u", "p"), hex("30 0c 02 01 05 61 07 0a 01 31 04 00 04 00"), "u"},
        {"search request", hex("30 0c 02 01 03 63 07 04 00 0a 01 00 0a 01 00"),
         hex("30 0c 02 01 03 61 07 0a 01 31 04 00 04 00"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new SessionPair for each case, so no bytes carry over from one case to the next.
        SessionPair s(plugin);
        s.send(c.request);
        EXPECT_EQ(s.receive_all(), c.reply);
        auto e = s.result();
        ASSERT_TRUE(e) << e.error().debug();
        EXPECT_EQ(e->protocol, "ldap");
        EXPECT_EQ(e->evidence_depth, "interaction");
        EXPECT_EQ(e->username, c.username);
    }
}

// No failing case writes any bytes back. In the split case the result stays Incomplete even though
// the rest of the message arrives later.
TEST(LdapSession, ErrorsWriteNothing) {
    const lurk::tcp::LdapPlugin plugin;
    struct Case {
        const char* name;
        std::string first;
        std::string second;  // sent after a pause: a single-read session never looks at it
        SessionError error;
    };
    const Case cases[] = {
        {"not ldap", "GET / HTTP/1.1\r\n\r\n", "", SessionError::invalid("Not an LDAP message")},
        {"split behind the message id", hex("30 0c 02 01 01"), hex("60 07 02 01 03 04 00 80 00"),
         SessionError::incomplete()},
        {"unsupported length", hex("30 84 00 00 00 05 02 01 01 42 00"), "", SessionError::invalid("Unsupported BER length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair s(plugin);
        s.send(c.first);
        if (!c.second.empty()) {
            pause();
            s.send(c.second);
        }
        EXPECT_EQ(s.receive_all(), "");
        auto e = s.result();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), c.error);
    }
    // With nothing sent, shutting down the client's send side makes the session's read hit end of
    // stream, and the session fails with Connection closed.
    SessionPair closed(plugin);
    closed.shutdown_send();
    auto e = closed.result();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), SessionError::invalid("Connection closed"));
}

}  // namespace
