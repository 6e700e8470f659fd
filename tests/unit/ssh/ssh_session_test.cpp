// The plugin session end to end inside the process: a real libssh client on one end of a socket
// pair, the plugin's SSH server on the other. No network is involved.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <libssh/libssh.h>

#include "log/log.hpp"
#include "support/session_harness.hpp"
#include "tcp/plugins/ssh.hpp"

namespace {

namespace asio = boost::asio;
using lurk::DetectionEvent;
using lurk::tcp::SessionError;
using lurk::tcp::SessionResult;
using Clock = std::chrono::steady_clock;
using Params = std::map<std::string, std::string>;
namespace harness = lurk::test::harness;
using namespace std::chrono_literals;

const lurk::tcp::Peer kPeer(asio::ip::make_address("192.0.2.7"), 40022);

// Log lines written while a test runs.
class LogCapture {
public:
    LogCapture() {
        lurk::log::install({.filter = "lurkmere_sink::tcp::plugins::ssh=debug", .json = true, .color = false}, [](std::string_view) {});
        lurk::log::set_writer([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { lurk::log::set_writer({}); }
    // Lines holding every one of the given texts.
    std::size_t count(std::initializer_list<std::string_view> parts) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) {
            bool all = true;
            for (auto p : parts) all = all && l.find(p) != std::string::npos;
            n += all;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Outcome {
    SessionResult<DetectionEvent> result;
    Clock::duration took;
};

// Runs one plugin session on one end of a socket pair and `client` on the other (it owns the
// descriptor). Returns once the session has its result and the server task has let go of the
// connection (the io_context runs out of work only then).
Outcome run_session(const std::function<void(int)>& client) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    lurk::tcp::Stream stream(strand);
    stream.assign(asio::ip::tcp::v4(), fds[0]);

    lurk::tcp::SshPlugin plugin;
    std::promise<SessionResult<DetectionEvent>> done;
    auto result = done.get_future();
    auto start = Clock::now();
    asio::co_spawn(strand, plugin.handle(std::move(stream), kPeer),
                   [&](std::exception_ptr, SessionResult<DetectionEvent> r) { done.set_value(std::move(r)); });
    std::thread runner([&] { io.run(); });
    // libssh does not always close a descriptor it was handed; the connection must end with the
    // client all the same, or the server would rightly keep it.
    int keep = ::dup(fds[1]);
    client(fds[1]);
    ::shutdown(keep, SHUT_RDWR);
    ::close(keep);
    Outcome out{result.get(), {}};
    out.took = Clock::now() - start;
    runner.join();
    return out;
}

// A blocking libssh client on a given descriptor.
class Client {
public:
    explicit Client(int fd) : session_(ssh_new()) {
        int no = 0;
        ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
        ssh_options_set(session_, SSH_OPTIONS_HOST, "decoy.test");
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
        long timeout = 10;
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    }
    ~Client() {
        ssh_disconnect(session_);
        ssh_free(session_);
    }
    ssh_session get() const { return session_; }
    bool connect() { return ssh_connect(session_) == SSH_OK; }
    std::string host_key() {
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(session_, &key) != SSH_OK) return {};
        char* b64 = nullptr;
        std::string out;
        if (ssh_key_type(key) == SSH_KEYTYPE_ED25519 && ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) out = b64;
        ssh_string_free_char(b64);
        ssh_key_free(key);
        return out;
    }

private:
    ssh_session session_;
};

Params params_of(const DetectionEvent& e) { return Params(e.raw_params.begin(), e.raw_params.end()); }

// Whether the server closes the connection within a second, seen without reading from it.
bool closed_by_server(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 1000) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Once the first credential is captured (and refused) the connection closes.
TEST(SshSession, NoneThenPasswordCapturesTheFirstPasswordAndCloses) {
    LogCapture logs;
    int none = -1, methods = -1, first = -1;
    bool closed = false;
    auto out = run_session([&](int fd) {
        Client c(fd);
        ASSERT_TRUE(c.connect()) << ssh_get_error(c.get());
        none = ssh_userauth_none(c.get(), "tw_bob");
        methods = ssh_userauth_list(c.get(), nullptr);
        first = ssh_userauth_password(c.get(), "tw_bob", "pw-one");
        closed = closed_by_server(fd);
    });
    EXPECT_EQ(none, SSH_AUTH_DENIED);
    EXPECT_EQ(methods, SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_PASSWORD);
    EXPECT_EQ(first, SSH_AUTH_DENIED);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().debug();
    const auto& e = *out.result;
    EXPECT_EQ(e.protocol, "ssh");
    EXPECT_EQ(e.evidence_depth, "attribution");
    EXPECT_EQ(e.client_ip, "192.0.2.7");
    EXPECT_EQ(e.client_port, 40022);
    EXPECT_EQ(e.username, std::optional<std::string>("tw_bob"));
    EXPECT_EQ(params_of(e), (Params{{"username", "tw_bob"}, {"password", "pw-one"}, {"auth_method", "password"}}));
    EXPECT_EQ(logs.count({"SSH auth_none - advertising password/publickey methods", "tw_bob"}), 1u);
    EXPECT_EQ(logs.count({"SSH session completed", "192.0.2.7:40022"}), 1u);
    EXPECT_EQ(logs.count({"SSH handshake error"}), 0u);
}

TEST(SshSession, SignedPublicKeyIsCapturedAndTheConnectionCloses) {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    int offer = -1, signed_request = -1;
    bool closed = false;
    auto out = run_session([&](int fd) {
        Client c(fd);
        ASSERT_TRUE(c.connect()) << ssh_get_error(c.get());
        offer = ssh_userauth_try_publickey(c.get(), "tw_deploy", key);
        signed_request = ssh_userauth_publickey(c.get(), "tw_deploy", key);
        closed = closed_by_server(fd);
    });
    ssh_key_free(key);
    EXPECT_EQ(offer, SSH_AUTH_SUCCESS) << "the unsigned offer must be accepted for signing";
    EXPECT_EQ(signed_request, SSH_AUTH_DENIED);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().debug();
    EXPECT_EQ(params_of(*out.result), (Params{{"username", "tw_deploy"}, {"auth_method", "publickey"}}));
}

struct FirstCredentialCase {
    const char* name;
    std::function<int(ssh_session)> attempt;
    int expected_answer;
    std::optional<std::string> user;
    Params params;
};

TEST(SshSession, FirstCredentialOfEachKind) {
    const std::vector<FirstCredentialCase> cases = {
        {"keyboard-interactive refused without prompts",
         [](ssh_session s) { return ssh_userauth_kbdint(s, "tw_carol", nullptr); }, SSH_AUTH_DENIED, "tw_carol",
         Params{{"username", "tw_carol"}, {"auth_method", "keyboard-interactive"}}},
        {"empty user name", [](ssh_session s) { return ssh_userauth_password(s, "", "x"); }, SSH_AUTH_DENIED, "",
         Params{{"username", ""}, {"password", "x"}, {"auth_method", "password"}}},
        {"password with spaces and quotes",
         [](ssh_session s) { return ssh_userauth_password(s, "tw_q", "a \"b\" c"); }, SSH_AUTH_DENIED, "tw_q",
         Params{{"username", "tw_q"}, {"password", "a \"b\" c"}, {"auth_method", "password"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int answer = -1;
        auto out = run_session([&](int fd) {
            Client client(fd);
            ASSERT_TRUE(client.connect());
            answer = c.attempt(client.get());
        });
        EXPECT_EQ(answer, c.expected_answer);
        ASSERT_TRUE(out.result.has_value()) << out.result.error().debug();
        EXPECT_EQ(out.result->username, c.user);
        EXPECT_EQ(params_of(*out.result), c.params);
    }
}

TEST(SshSession, EachConnectionGetsItsOwnHostKey) {
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        run_session([&](int fd) {
            Client c(fd);
            ASSERT_TRUE(c.connect());
            keys.push_back(c.host_key());
        });
    }
    ASSERT_EQ(keys.size(), 3u);
    for (const auto& k : keys) EXPECT_FALSE(k.empty()) << "no Ed25519 host key offered";
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[0], keys[2]);
}

std::string noise(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

struct HostileCase {
    const char* name;
    std::string bytes;
    std::size_t piece;
    bool server_must_close;  // the client stays until libssh ends the session
    bool handshake_error;    // WARN "SSH handshake error" expected
};

TEST(SshSession, HostileStreamsEndTheirOwnSession) {
    const std::string banner = "SSH-2.0-probe\r\n";
    const std::vector<HostileCase> cases = {
        {"close before any byte", "", 1, false, true},
        {"identification line split byte by byte, then close", banner, 1, false, false},
        {"close during key exchange", banner, 4096, false, false},
        {"another protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 4096, true, true},
        {"packet length far beyond any limit", banner + std::string("\xff\xff\xff\x00\x00\x00\x00\x00", 8), 4096, true,
         false},
        {"a quarter MiB of noise after the line", banner + noise(256 * 1024), 1024, true, false},
        {"oversized identification line", "SSH-2.0-" + std::string(64 * 1024, 'A') + "\r\n", 4096, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // The bytes in pieces of `piece`, then the client either leaves or stays until the server
        // closes the connection.
        std::vector<harness::Step> steps;
        for (std::size_t off = 0; off < c.bytes.size(); off += c.piece) {
            steps.push_back(harness::send(c.bytes.substr(off, c.piece)));
        }
        if (!c.server_must_close) steps.push_back(harness::close());
        lurk::tcp::SshPlugin plugin;
        auto run = harness::run(plugin, steps, {.limit = 20s, .peer = kPeer});
        const auto took = run.elapsed;  // until the session had its result
        const bool closed = run.server_closed;
        ASSERT_TRUE(run.result) << "session did not end";
        const auto& result = *run.result;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), SessionError::invalid("No SSH auth received"));
        EXPECT_LT(took, std::chrono::seconds(15)) << "ended by the 30-second wait, not by the session's end";
        if (c.server_must_close) {
            EXPECT_TRUE(closed) << "the server kept the connection";
        }
        EXPECT_EQ(logs.count({"SSH handshake error", "192.0.2.7:40022"}), c.handshake_error ? 1u : 0u);
    }
}

}  // namespace
