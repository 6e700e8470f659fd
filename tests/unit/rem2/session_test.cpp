/*
 * Drives the VNC, LDAP, admin HTTP and Docker HTTP plugins through a SessionPair. The test plays
 * the client with send, receive, shutdown_send and close, then collects the session's result. The
 * VNC tests follow the handshake step by step: version greeting, security type list, type choice,
 * challenge, response and failure message. They check that a session cut short at a later step
 * still reports an event with the parameters gathered so far. The LDAP and HTTP tests check that a
 * reply is written only when a message parses, and that errors write nothing.
 */
#include <thread>

#include "helpers.hpp"
#include "session_pair.hpp"
#include "tcp/plugins/docker_api.hpp"
#include "tcp/plugins/http_admin.hpp"
#include "tcp/plugins/ldap.hpp"
#include "tcp/plugins/vnc.hpp"
#include "util/text.hpp"

namespace {

using namespace rem2_test;
using namespace std::chrono_literals;
using lurk::tcp::SessionError;

// Taken from the plugin's own constants, so the tests follow any change to the challenge bytes or
// the failure text.
const std::string kChallenge(lurk::tcp::kVncChallenge.begin(), lurk::tcp::kVncChallenge.end());
const std::string kFailure(lurk::tcp::kVncAuthFailed);

// Lets the session's pending read take what was sent before more arrives.
void pause() { std::this_thread::sleep_for(200ms); }

// A full handshake with security type 2. Only the first 16 bytes of the response are kept, as
// lowercase hex; the name is that hex behind tw_vnc_. Two separate sessions with the same response
// must give the same name.
TEST(VncSession, ResponseBecomesTheUserName) {
    const lurk::tcp::VncPlugin plugin;
    // The five trailing bytes fall outside the 16 that are kept, so they change neither the name
    // nor auth_response.
    const std::string response = hex("00112233445566778899aabbccddeeff") + "extra";
    std::optional<std::string> first_user;
    for (int round = 0; round < 2; ++round) {
        SessionPair s(plugin);
        ASSERT_EQ(s.receive(12), "RFB 003.008\n");
        s.send("RFB 003.008\n");
        ASSERT_EQ(s.receive(2), hex("01 02"));
        s.send(hex("02"));
        ASSERT_EQ(s.receive(16), kChallenge);
        s.send(response);
        EXPECT_EQ(s.receive_all(), kFailure);
        auto e = s.result();
        ASSERT_TRUE(e) << e.error().debug();
        EXPECT_EQ(e->protocol, "vnc");
        EXPECT_EQ(e->evidence_depth, "attribution");
        // Only a complete response raises the depth to attribution and gives a user name.
        EXPECT_EQ(e->username, std::optional<std::string>("tw_vnc_00112233445566778899aabbccddeeff"));
        EXPECT_EQ(sorted(e->raw_params), (Map{{"client_version", "RFB 003.008"},
                                              {"selected_security_type", "2"},
                                              {"auth_response", "00112233445566778899aabbccddeeff"}}));
        if (round == 0) first_user = e->username;
        else EXPECT_EQ(e->username, first_user);  // same response, same name, every session
    }
}

// A handshake that stops or goes wrong after the security type list has been sent.
struct LaterStepCase {
    const char* name;
    std::optional<std::string> security;  // the byte sent after the type list; none: close instead
    std::optional<std::string> response;  // sent after the challenge; none: close instead
    std::string written_after_list;       // what the client sees after 01 02, until the close
    Map params;
};

// Each case ends at interaction with no user name. A refused type gets the failure message, and
// for a multi-byte choice only the first byte is recorded, here as 255. A response shorter than 16
// bytes, or a close instead of one, gets no failure message at all.
TEST(VncSession, LaterStepsStillGiveTheEvent) {
    const LaterStepCase cases[] = {
        {"type None refused", hex("01"), {}, kFailure,
         {{"client_version", "RFB 003.003"}, {"selected_security_type", "1"}}},
        {"unknown type refused", hex("ff 02"), {}, kFailure,
         {{"client_version", "RFB 003.003"}, {"selected_security_type", "255"}}},
        {"close at the type choice", {}, {}, "", {{"client_version", "RFB 003.003"}}},
        {"fifteen-byte response", hex("02"), std::string(15, '\x7f'), kChallenge,
         {{"client_version", "RFB 003.003"}, {"selected_security_type", "2"}}},
        {"close instead of a response", hex("02"), {}, kChallenge,
         {{"client_version", "RFB 003.003"}, {"selected_security_type", "2"}}},
    };
    const lurk::tcp::VncPlugin plugin;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair s(plugin);
        ASSERT_EQ(s.receive(12), "RFB 003.008\n");
        s.send("RFB 003.003\n");  // an old client still gets the 3.8 list
        ASSERT_EQ(s.receive(2), hex("01 02"));
        if (c.security) {
            s.send(*c.security);
            // Only type 2 makes the server send the challenge; every other choice goes straight to
            // the close.
            if (*c.security == hex("02")) {
                ASSERT_EQ(s.receive(16), kChallenge);
                if (c.response) s.send(*c.response);
                else s.shutdown_send();
                // The challenge was already read, so it is added back to compare everything
                // written after the list.
                EXPECT_EQ(kChallenge + s.receive_all(), c.written_after_list);
            } else {
                EXPECT_EQ(s.receive_all(), c.written_after_list);
            }
        } else {
            s.shutdown_send();
            EXPECT_EQ(s.receive_all(), c.written_after_list);
        }
        auto e = s.result();
        ASSERT_TRUE(e) << e.error().debug();
        // A handshake that stops early still yields an event, with no user name.
        EXPECT_EQ(e->evidence_depth, "interaction");
        EXPECT_FALSE(e->username);
        EXPECT_EQ(sorted(e->raw_params), c.params);
    }
}

// Errors at the version step give no event. A close gets only the greeting. A version that arrives
// in two reads gives incomplete, because the version must come in one read. A non-RFB greeting
// gives an invalid error.
TEST(VncSession, VersionStepErrors) {
    const lurk::tcp::VncPlugin plugin;
    {
        SCOPED_TRACE("close at once: greeting sent, then Connection closed");
        SessionPair s(plugin);
        s.shutdown_send();
        EXPECT_EQ(s.receive_all(), "RFB 003.008\n");
        auto e = s.result();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SessionError::invalid("Connection closed"));
    }
    {
        SCOPED_TRACE("version split six plus six");
        SessionPair s(plugin);
        ASSERT_EQ(s.receive(12), "RFB 003.008\n");
        // The pause lets the session's read return these six bytes alone, so the version is
        // checked on half of it.
        s.send("RFB 00");
        pause();
        s.send("3.008\n");
        EXPECT_EQ(s.receive_all(), "");
        auto e = s.result();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SessionError::incomplete());
    }
    {
        SCOPED_TRACE("another protocol");
        SessionPair s(plugin);
        ASSERT_EQ(s.receive(12), "RFB 003.008\n");
        s.send("SSH-2.0-OpenSSH_9.2p1\r\n");
        EXPECT_EQ(s.receive_all(), "");
        auto e = s.result();
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SessionError::invalid("Not RFB protocol"));
    }
}

// The type byte sent with the version is dropped with the rest of that read, so the session then
// waits for a choice that never comes.
TEST(VncSession, TypeSentWithTheVersionTimesOut) {
    const lurk::tcp::VncPlugin plugin;
    SessionPair s(plugin);
    ASSERT_EQ(s.receive(12), "RFB 003.008\n");
    s.send("RFB 003.008\n" + hex("02"));
    ASSERT_EQ(s.receive(2), hex("01 02"));
    auto start = std::chrono::steady_clock::now();
    // The wait allows well past the session's own timeout; the check below shows the session
    // waited at least 9 seconds before giving up.
    auto e = s.result(20s);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), SessionError::invalid("Security type timeout"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(s.receive_all(1s), "");
}

// Builds a bind request as three nested pieces, each a tag, a one-byte length and its contents,
// with the message id in the outer piece. Each length is a single byte taken from a size, so only
// short names and passwords fit.
std::string simple_bind(std::uint8_t id, const std::string& name, const std::string& password) {
    std::string body = hex("02 01 03") + '\x04' + char(name.size()) + name + '\x80' + char(password.size()) + password;
    std::string op = '\x60' + std::string(1, char(body.size())) + body;
    std::string msg = hex("02 01") + char(id) + op;
    return '\x30' + std::string(1, char(msg.size())) + msg;
}

// Each parsed message gets exactly one reply and then the session ends. The three expected replies
// differ only in the byte that carries the message id, so the answer follows the request's id
// whatever the operation. Only a bind yields a user name.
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

// Each failing session reads once, writes nothing and returns the parse error. A message cut short
// stays incomplete even though the rest arrives later.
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
    // A client that closes before sending anything gets Connection closed.
    SessionPair closed(plugin);
    closed.shutdown_send();
    auto e = closed.result();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), SessionError::invalid("Connection closed"));
}

// One HTTP session script, shared by the admin and Docker plugins.
struct HttpCase {
    const char* name;
    std::vector<std::string> segments;  // sent with a pause between them
    bool close_after;                   // close the sending side after the last segment
    std::string reply;                  // all the client sees
    std::optional<SessionError> error;
    std::optional<std::string> username;
};

// Sends the segments with a pause between them, so each one is likely to arrive as its own read.
// On success the event must carry the plugin's own name and interaction depth. The session reports
// interaction even for an admin request with credentials, where the offline parse reports
// attribution.
void run_http_cases(const lurk::tcp::TcpPlugin& plugin, const std::vector<HttpCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair s(plugin);
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            if (i > 0) pause();
            s.send(c.segments[i]);
        }
        if (c.close_after) s.shutdown_send();
        EXPECT_EQ(s.receive_all(), c.reply);
        auto e = s.result();
        if (c.error) {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error(), *c.error);
        } else {
            ASSERT_TRUE(e) << e.error().debug();
            EXPECT_EQ(e->protocol, plugin.name());
            EXPECT_EQ(e->evidence_depth, "interaction");
            EXPECT_EQ(e->username, c.username);
        }
    }
}

// The session keeps reading until the head is complete, including a head or a UTF-8 character
// split across reads. It replies without waiting for a body. A head with bare line feeds is never
// complete, so the close ends the session first. Past 65536 bytes it stops with an error and
// writes nothing.
TEST(AdminSession, AnswersOnceTheHeadIsComplete) {
    const std::string reply(lurk::tcp::admin_reply());
    const std::string auth = "Authorization: Basic " + lurk::base64_encode(lurk::as_bytes(std::string_view("tw_ops:pw"))) + "\r\n";
    const std::vector<HttpCase> cases = {
        {"one segment", {"GET /admin HTTP/1.1\r\n" + auth + "\r\n"}, false, reply, {}, "tw_ops"},
        {"head over three segments", {"GET /admin HT", "TP/1.1\r\n" + auth + "\r", "\n"}, false, reply, {}, "tw_ops"},
        {"body never awaited", {"POST /login HTTP/1.1\r\nContent-Length: 500\r\n\r\n"}, false, reply, {}, {}},
        {"invalid utf-8", {"GET /\xff HTTP/1.1\r\n"}, false, "", SessionError::invalid("Invalid UTF-8"), {}},
        {"character split across reads", {"GET /\xc3", "\xa9 HTTP/1.1\r\n" + auth + "\r\n"}, false, reply, {}, "tw_ops"},
        {"bare line feeds then close", {"GET / HTTP/1.1\nHost: x\n\n"}, true, "",
         SessionError::invalid("Connection closed"), {}},
        {"oversized head", {std::string(70000, 'a')}, false, "",
         SessionError::invalid("Message exceeds the 65536-byte limit"), {}},
    };
    run_http_cases(lurk::tcp::HttpAdminPlugin{}, cases);
}

// The Docker session takes the same path: it replies once the head ends, and a close or the size
// limit ends the session first.
TEST(DockerSession, AnswersOnceTheHeadIsComplete) {
    const std::string reply(lurk::tcp::docker_reply());
    const std::vector<HttpCase> cases = {
        {"decoy path", {"GET /tw_prod/containers/json HTTP/1.1\r\nHost: d\r\n\r\n"}, false, reply, {}, "tw_prod"},
        {"no decoy", {"GET /_ping HTTP/1.1\r\n", "Host: d\r\n\r\n"}, false, reply, {}, {}},
        {"close before the head ends", {"GET /tw_x HTTP/1.1\r\n"}, true, "", SessionError::invalid("Connection closed"), {}},
        {"oversized head", {std::string(70000, 'a')}, false, "",
         SessionError::invalid("Message exceeds the 65536-byte limit"), {}},
    };
    run_http_cases(lurk::tcp::DockerApiPlugin{}, cases);
}

// The reply cannot be written to a peer that has gone, yet the captured request is still reported.
TEST(DockerSession, PeerGoneBeforeTheReply) {
    const lurk::tcp::DockerApiPlugin plugin;
    SessionPair s(plugin);
    s.send("GET /tw_gone HTTP/1.1\r\n\r\n");
    s.close();
    auto e = s.result();
    ASSERT_TRUE(e) << e.error().debug();
    EXPECT_EQ(e->username, std::optional<std::string>("tw_gone"));
    // The address and port in the event are whatever the session pair gives the session, so the
    // event is filled in even after the peer has gone.
    EXPECT_EQ(e->client_ip, "192.0.2.10");
    EXPECT_EQ(e->client_port, 40123);
}

}  // namespace
