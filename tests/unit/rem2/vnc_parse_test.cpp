#include "tcp/plugins/vnc.hpp"

#include "helpers.hpp"

namespace {

using namespace rem2_test;

struct Case {
    const char* name;
    std::string input;
    Expect want;
};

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

TEST(VncVersion, FixedMessages) {
    EXPECT_EQ(lurk::tcp::kVncServerVersion, "RFB 003.008\n");
    EXPECT_EQ(std::string(lurk::tcp::kVncAuthFailed),
              hex("00 00 00 01 00 00 00 15") + "Authentication failed");
    EXPECT_EQ(lurk::tcp::kVncAuthFailed.size(), 29u);
}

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

}  // namespace
