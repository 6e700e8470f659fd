// The offline reading of a client's identification line, the capture event and the host-key
// container.
#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tcp/plugins/ssh.hpp"
#include "codec/base64.hpp"

namespace {

using lurk::tcp::SessionError;
using Params = std::map<std::string, std::string>;

lurk::Bytes bytes_of(const std::string& s) { return lurk::as_bytes(s); }

Params params_of(const lurk::DetectionEvent& e) { return Params(e.raw_params.begin(), e.raw_params.end()); }

struct ParseCase {
    const char* name;
    std::string input;
    std::optional<Params> params;  // nothing: an error is expected
    std::optional<SessionError> error;
};

std::vector<ParseCase> parse_cases() {
    using E = SessionError;
    return {
        {"full line with comment", "SSH-2.0-Client_1.2 build-7\r\n",
         Params{{"client_version", "SSH-2.0-Client_1.2 build-7"},
                {"protocol_version", "2.0"},
                {"software_version", "Client_1.2"}},
         {}},
        {"version alone", "SSH-2.0\r\n", Params{{"client_version", "SSH-2.0"}}, {}},
        {"prefix alone", "SSH-\n", Params{{"client_version", "SSH-"}}, {}},
        {"empty version and software", "SSH--\n",
         Params{{"client_version", "SSH--"}, {"protocol_version", ""}, {"software_version", ""}}, {}},
        {"third part keeps its hyphens", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n",
         Params{{"client_version", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3"},
                {"protocol_version", "2.0"},
                {"software_version", "OpenSSH_9.2p1"}},
         {}},
        {"hyphens without space", "SSH-1.99-a-b-c\n",
         Params{{"client_version", "SSH-1.99-a-b-c"}, {"protocol_version", "1.99"}, {"software_version", "a-b-c"}},
         {}},
        {"bare line feed", "SSH-2.0-PuTTY_Release_0.78\n",
         Params{{"client_version", "SSH-2.0-PuTTY_Release_0.78"},
                {"protocol_version", "2.0"},
                {"software_version", "PuTTY_Release_0.78"}},
         {}},
        {"only the first line counts", "SSH-2.0-A x\r\nSSH-1.5-B\r\n",
         Params{{"client_version", "SSH-2.0-A x"}, {"protocol_version", "2.0"}, {"software_version", "A"}}, {}},
        {"trailing ASCII and Unicode white space trimmed", "SSH-2.0-X_1 \t\xC2\xA0\xE3\x80\x80\r\r\n",
         Params{{"client_version", "SSH-2.0-X_1"}, {"protocol_version", "2.0"}, {"software_version", "X_1"}}, {}},
        {"non-ASCII software text", "SSH-2.0-\xC3\xA9t\xC3\xA9 1\n",
         Params{{"client_version", "SSH-2.0-\xC3\xA9t\xC3\xA9 1"},
                {"protocol_version", "2.0"},
                {"software_version", "\xC3\xA9t\xC3\xA9"}},
         {}},
        {"no line feed yet", "SSH-2.0-OpenSSH_9.2", {}, E::incomplete()},
        {"empty buffer", "", {}, E::incomplete()},
        {"no line feed wins over bad UTF-8", "SSH-2.0-\xFF", {}, E::incomplete()},
        {"bad UTF-8 in the line", "SSH-2.0-\xC0\xAF\r\n", {}, E::invalid("Invalid UTF-8")},
        {"bad UTF-8 after the line", "SSH-2.0-ok\r\n\xED\xA0\x80", {}, E::invalid("Invalid UTF-8")},
        {"another protocol", "GET / HTTP/1.1\r\n", {}, E::invalid("Not an SSH connection")},
        {"too short", "SSH\r\n", {}, E::invalid("Not an SSH connection")},
        {"lower case", "ssh-2.0-x\r\n", {}, E::invalid("Not an SSH connection")},
        {"leading white space is not trimmed before the test", " SSH-2.0-x\r\n", {},
         E::invalid("Not an SSH connection")},
        {"empty first line", "\r\nSSH-2.0-x\r\n", {}, E::invalid("Not an SSH connection")},
    };
}

TEST(SshParse, IdentificationLineTable) {
    lurk::tcp::SshPlugin plugin;
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        auto r = plugin.parse(bytes_of(c.input), "198.51.100.4", 50022);
        if (c.params) {
            ASSERT_TRUE(r.has_value()) << r.error().debug();
            EXPECT_EQ(params_of(*r), *c.params);
            EXPECT_EQ(r->protocol, "ssh");
            EXPECT_EQ(r->detection_type, "LURKMERE_TRIGGERED");
            EXPECT_EQ(r->evidence_depth, "interaction");
            EXPECT_EQ(r->transport, "tcp");
            EXPECT_EQ(r->client_ip, "198.51.100.4");
            EXPECT_EQ(r->client_port, 50022);
            EXPECT_FALSE(r->username.has_value());
            EXPECT_FALSE(r->database.has_value());
            EXPECT_FALSE(r->application.has_value());
        } else {
            ASSERT_FALSE(r.has_value()) << "unexpected success";
            EXPECT_EQ(r.error(), *c.error) << r.error().debug();
        }
    }
}

// Every cut of a complete line before its line feed is Incomplete; the whole gives one result.
TEST(SshParse, EveryPrefixBeforeTheLineFeedIsIncomplete) {
    const std::string line = "SSH-2.0-Client_1.2 build-7\r\n";
    for (std::size_t n = 0; n < line.size(); ++n) {
        auto r = lurk::tcp::parse_ssh_identification(bytes_of(line.substr(0, n)), "::1", 1);
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error(), SessionError::incomplete()) << n;
    }
    EXPECT_TRUE(lurk::tcp::parse_ssh_identification(bytes_of(line), "::1", 1).has_value());
}

struct CaptureCase {
    const char* name;
    lurk::tcp::SshAuthCapture capture;
    Params params;
};

TEST(SshCaptureEvent, FieldsPerMethod) {
    const std::vector<CaptureCase> cases = {
        {"password", {"tw_admin", "s3cret", "password"},
         Params{{"username", "tw_admin"}, {"password", "s3cret"}, {"auth_method", "password"}}},
        {"empty password is still a password", {"tw_admin", "", "password"},
         Params{{"username", "tw_admin"}, {"password", ""}, {"auth_method", "password"}}},
        {"publickey carries no password", {"tw_deploy", std::nullopt, "publickey"},
         Params{{"username", "tw_deploy"}, {"auth_method", "publickey"}}},
        {"keyboard-interactive", {"root", std::nullopt, "keyboard-interactive"},
         Params{{"username", "root"}, {"auth_method", "keyboard-interactive"}}},
        {"empty user name stays present", {"", "x", "password"},
         Params{{"username", ""}, {"password", "x"}, {"auth_method", "password"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = lurk::tcp::ssh_capture_event(c.capture, "203.0.113.9", 61000);
        EXPECT_EQ(e.protocol, "ssh");
        EXPECT_EQ(e.detection_type, "LURKMERE_TRIGGERED");
        EXPECT_EQ(e.evidence_depth, "attribution");
        EXPECT_EQ(e.client_ip, "203.0.113.9");
        EXPECT_EQ(e.client_port, 61000);
        ASSERT_TRUE(e.username.has_value());
        EXPECT_EQ(*e.username, c.capture.user);
        EXPECT_FALSE(e.database.has_value());
        EXPECT_FALSE(e.application.has_value());
        EXPECT_EQ(params_of(e), c.params);
    }
}

// RFC 8032, section 7.1, test 1.
constexpr lurk::tcp::Ed25519Seed kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                          0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                          0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr lurk::tcp::Ed25519PublicKey kPublic = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                                 0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                                 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

std::string ssh_string(std::string_view s) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(s.size() >> shift));
    out.append(s);
    return out;
}
std::string raw(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(SshHostKey, PublicKeyOfKnownSeed) {
    auto pub = lurk::tcp::ed25519_public_key(kSeed);
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(*pub, kPublic);
}

TEST(SshHostKey, ContainerLayout) {
    std::string text = lurk::tcp::ed25519_openssh_private_key(kSeed, kPublic, 0x01020304);
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
    ASSERT_TRUE(text.starts_with(begin));
    ASSERT_TRUE(text.ends_with(end));
    std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    std::string joined;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t nl = body.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_LE(nl - start, 70u);
        joined += body.substr(start, nl - start);
        start = nl + 1;
    }
    auto blob = lurk::codec::base64_decode(joined);
    ASSERT_TRUE(blob.has_value());

    const std::string public_blob = ssh_string("ssh-ed25519") + ssh_string(raw(kPublic));
    std::string secret = std::string("\x01\x02\x03\x04\x01\x02\x03\x04", 8) + ssh_string("ssh-ed25519") +
                         ssh_string(raw(kPublic)) + ssh_string(raw(kSeed) + raw(kPublic)) + ssh_string("");
    for (char pad = 1; secret.size() % 8 != 0; ++pad) secret.push_back(pad);
    const std::string expected = std::string("openssh-key-v1\0", 15) + ssh_string("none") + ssh_string("none") +
                                 ssh_string("") + std::string("\0\0\0\1", 4) + ssh_string(public_blob) +
                                 ssh_string(secret);
    EXPECT_EQ(raw(*blob), expected);
}

// libssh takes the container as a host key: the key it reads has our public half, and what it
// signs verifies against it.
TEST(SshHostKey, LibsshImportsTheContainer) {
    std::string text = lurk::tcp::ed25519_openssh_private_key(kSeed, kPublic, 7);
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
    EXPECT_EQ(ssh_key_type(key), SSH_KEYTYPE_ED25519);
    EXPECT_TRUE(ssh_key_is_private(key));

    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    const std::string public_blob = ssh_string("ssh-ed25519") + ssh_string(raw(kPublic));
    EXPECT_EQ(std::string(b64), lurk::codec::base64_encode(lurk::as_bytes(public_blob)));
    ssh_string_free_char(b64);
    ssh_key_free(key);
}

}  // namespace
