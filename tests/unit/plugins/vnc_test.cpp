// VNC: the version parser, the fixed messages, and the session from the version to the refused
// challenge response.
#include "tcp/plugins/vnc.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/parse_expect.hpp"
#include "support/session_harness.hpp"

namespace {

using namespace lurk::test::parse_expect;
using namespace std::chrono_literals;
namespace harness = lurk::test::harness;
using harness::expect;
using harness::half_close;
using harness::send;
using lurk::tcp::SessionError;

// One row of the version-parser table: the raw client bytes and the outcome the parser must give,
// either ok with its parameters, incomplete, or invalid with a message.
struct Case {
    const char* name;
    std::string input;
    Expect want;
};

// The parser looks at exactly twelve bytes. With fewer it reports incomplete, and it ignores
// anything after them. UTF-8 is checked before the "RFB " prefix. Trailing white space is trimmed
// from the reported version. For example, "RFB 3.8" plus two two-byte no-break spaces plus a
// newline is 7+4+1 = 12 bytes and yields "RFB 3.8". "RFB 003.00" plus é is also 12 bytes and is
// valid. "RFB 003.008" plus é is 13 bytes, so the twelfth byte cuts é in half and fails.
TEST(VncVersion, Table) {
    const Case cases[] = {
        {"rfb 3.8", "RFB 003.008\n", ok({{"client_version", "RFB 003.008"}})},
        {"rfb 3.3", "RFB 003.003\n", ok({{"client_version", "RFB 003.003"}})},
        {"bytes after the twelve are ignored", "RFB 003.008\n\x02\xff\xfe", ok({{"client_version", "RFB 003.008"}})},
        {"unicode white space trimmed", "RFB 3.8\xc2\xa0\xc2\xa0\n", ok({{"client_version", "RFB 3.8"}})},
        {"zero-width space is not white space", "RFB 3.8\xe2\x80\x8b\n ", ok({{"client_version", "RFB 3.8\xe2\x80\x8b"}})},
        {"inner white space kept", "RFB 003 008\n", ok({{"client_version", "RFB 003 008"}})},
        {"empty", "", incomplete()},
        {"half a version", "RFB 00", incomplete()},
        {"eleven bytes", "RFB 003.008", incomplete()},
        {"ssh identification", "SSH-2.0-OpenSSH_9.2\r\n", invalid("Not RFB protocol")},
        {"lower case", "rfb 003.008\n", invalid("Not RFB protocol")},
        {"no space", "RFB_003.008\n", invalid("Not RFB protocol")},
        {"invalid byte", "RFB 003.00\xff\n", invalid("Invalid UTF-8")},
        {"character cut by the twelfth byte", "RFB 003.008\xc3\xa9", invalid("Invalid UTF-8")},
        {"utf-8 test comes before the prefix", "\xff" "FB 003.008\n", invalid("Invalid UTF-8")},
        {"two-byte character inside", "RFB 003.00\xc3\xa9", ok({{"client_version", "RFB 003.00\xc3\xa9"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(lurk::tcp::parse_vnc_version(bytes(c.input)), c.want);
    }
}

// The failure message is an RFB security result: four bytes holding 1, then a four-byte reason
// length of 0x15 = 21, then the 21-byte reason. That gives 8 + 21 = 29 bytes.
TEST(VncVersion, FixedMessages) {
    EXPECT_EQ(lurk::tcp::kVncServerVersion, "RFB 003.008\n");
    EXPECT_EQ(std::string(lurk::tcp::kVncAuthFailed),
              hex("00 00 00 01 00 00 00 15") + "Authentication failed");
    EXPECT_EQ(lurk::tcp::kVncAuthFailed.size(), 29u);
}

// Offline, only the version is parsed. So the event stays at depth "interaction" with no user
// name, even though the capture also holds a type byte and a sixteen-byte response. The address
// and port passed in are copied into the event.
TEST(VncVersion, OfflineParseReadsOnlyTheVersion) {
    lurk::tcp::VncPlugin plugin;
    EXPECT_EQ(plugin.name(), "vnc");
    EXPECT_EQ(plugin.default_port(), 5900);
    // A whole captured exchange: only the version counts offline.
    std::string capture = "RFB 003.008\n" + hex("02") + std::string(16, 'x');
    auto e = plugin.parse(bytes(capture), "2001:db8::1", 5555);
    ASSERT_TRUE(e) << e.error().debug();
    EXPECT_EQ(e->protocol, "vnc");
    EXPECT_EQ(e->evidence_depth, "interaction");
    EXPECT_FALSE(e->username);
    EXPECT_EQ(e->client_ip, "2001:db8::1");
    EXPECT_EQ(e->client_port, 5555);
    EXPECT_EQ(sorted(e->raw_params), (Map{{"client_version", "RFB 003.008"}}));

    auto bad = plugin.parse(bytes("SSH-2.0-OpenSSH_9.2\r\n"), "127.0.0.1", 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), lurk::tcp::SessionError::invalid("Not RFB protocol"));
}

// The challenge bytes are turned into a string so they can be compared with what the client
// received.
const std::string kChallenge(lurk::tcp::kVncChallenge.begin(), lurk::tcp::kVncChallenge.end());
const std::string kFailure(lurk::tcp::kVncAuthFailed);

const std::string kGreeting = "RFB 003.008\n";
// The security-type list in RFB 3.8 form: a count of one followed by type 2.
const std::string kTypeList = hex("01 02");

// Lets the session's pending read take what was sent before more arrives.
constexpr auto kSegmentGap = 200ms;

// Only a full handshake reaches depth "attribution". The user name is "tw_vnc_" followed by the
// first sixteen response bytes in hex, so the trailing "extra" is dropped. The server answers the
// response with the failure message and ends the session.
TEST(VncSession, ResponseBecomesTheUserName) {
    const lurk::tcp::VncPlugin plugin;
    const std::string response = hex("00112233445566778899aabbccddeeff") + "extra";
    std::optional<std::string> first_user;
    // Running the same exchange twice shows the name depends only on the response bytes.
    for (int round = 0; round < 2; ++round) {
        auto out = harness::run(plugin, {expect(kGreeting), send("RFB 003.008\n"), expect(kTypeList), send(hex("02")),
                                         expect(kChallenge), send(response)});
        EXPECT_EQ(out.received, kGreeting + kTypeList + kChallenge + kFailure);
        ASSERT_TRUE(out.result) << "session did not end";
        const auto& e = *out.result;
        ASSERT_TRUE(e) << e.error().debug();
        EXPECT_EQ(e->protocol, "vnc");
        EXPECT_EQ(e->evidence_depth, "attribution");
        EXPECT_EQ(e->username, std::optional<std::string>("tw_vnc_00112233445566778899aabbccddeeff"));
        EXPECT_EQ(sorted(e->raw_params), (Map{{"client_version", "RFB 003.008"},
                                              {"selected_security_type", "2"},
                                              {"auth_response", "00112233445566778899aabbccddeeff"}}));
        if (round == 0) first_user = e->username;
        else EXPECT_EQ(e->username, first_user);  // same response, same name, every session
    }
}

// One path that leaves the handshake after the version. The params field holds the raw_params the
// event must carry.
struct LaterStepCase {
    const char* name;
    std::optional<std::string> security;  // the byte sent after the type list; none: close instead
    std::optional<std::string> response;  // sent after the challenge; none: close instead
    std::string written_after_list;       // what the client sees after 01 02, until the close
    Map params;
};

// Every path that gets past a valid version still yields an event, always at depth "interaction"
// with no user name. A type other than 2 is refused with the failure message. Only the first byte
// of "ff 02" is taken as the choice. A response shorter than sixteen bytes adds no auth_response
// parameter and gets no failure message back.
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
        std::vector<harness::Step> steps{expect(kGreeting), send("RFB 003.003\n"),  // an old client still gets the 3.8 list
                                         expect(kTypeList)};
        if (c.security) {
            steps.push_back(send(*c.security));
            // Only type 2 is answered with a challenge, so a response or a close follows only in
            // that case.
            if (*c.security == hex("02")) {
                steps.push_back(expect(kChallenge));
                steps.push_back(c.response ? send(*c.response) : half_close());
            }
        } else {
            steps.push_back(half_close());
        }
        auto out = harness::run(plugin, steps);
        EXPECT_EQ(out.received, kGreeting + kTypeList + c.written_after_list);
        ASSERT_TRUE(out.result) << "session did not end";
        const auto& e = *out.result;
        ASSERT_TRUE(e) << e.error().debug();
        EXPECT_EQ(e->evidence_depth, "interaction");
        EXPECT_FALSE(e->username);
        EXPECT_EQ(sorted(e->raw_params), c.params);
    }
}

// The greeting is written before anything is read. On each of these errors nothing more is written
// after it.
TEST(VncSession, VersionStepErrors) {
    const lurk::tcp::VncPlugin plugin;
    {
        SCOPED_TRACE("close at once: greeting sent, then Connection closed");
        auto out = harness::run(plugin, {half_close()});
        EXPECT_EQ(out.received, kGreeting);
        ASSERT_TRUE(out.result) << "session did not end";
        const auto& e = *out.result;
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SessionError::invalid("Connection closed"));
    }
    {
        SCOPED_TRACE("version split six plus six");
        // The gap makes "RFB 00" arrive as a read of its own. The session judges only that read,
        // so it reports incomplete instead of waiting for the other six bytes.
        auto out = harness::run(plugin, {expect(kGreeting), send("RFB 00"), harness::wait(kSegmentGap), send("3.008\n")});
        EXPECT_EQ(out.received, kGreeting);
        ASSERT_TRUE(out.result) << "session did not end";
        const auto& e = *out.result;
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SessionError::incomplete());
    }
    {
        SCOPED_TRACE("another protocol");
        auto out = harness::run(plugin, {expect(kGreeting), send("SSH-2.0-OpenSSH_9.2p1\r\n")});
        EXPECT_EQ(out.received, kGreeting);
        ASSERT_TRUE(out.result) << "session did not end";
        const auto& e = *out.result;
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), SessionError::invalid("Not RFB protocol"));
    }
}

// The type byte sent with the version is dropped with the rest of that read, so the session then
// waits for a choice that never comes.
TEST(VncSession, TypeSentWithTheVersionTimesOut) {
    const lurk::tcp::VncPlugin plugin;
    // The version and the type byte arrive in one read. The test expects the type list after it,
    // but the session never answers the type.
    auto out = harness::run(plugin, {expect(kGreeting), send("RFB 003.008\n" + hex("02")), expect(kTypeList)});
    ASSERT_TRUE(out.result) << "session did not end";
    // step_done holds the time each step finished, so index 2 is when the type list had arrived.
    ASSERT_EQ(out.step_done.size(), 3u);
    const auto& e = *out.result;
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), SessionError::invalid("Security type timeout"));
    // The wait for the security type is bounded at ten seconds, counted from the moment the list
    // was sent.
    EXPECT_EQ(out.elapsed - out.step_done[2], 10s);  // from the type list on
    EXPECT_EQ(out.received, kGreeting + kTypeList);
}

}  // namespace
