#include "tcp/plugins/ssh.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "codec/reader.hpp"
#include "log/log.hpp"
#include "tcp/plugins/all.hpp"
#include "net/text.hpp"
#include "codec/utf8.hpp"
#include "codec/base64.hpp"

namespace lurk::tcp {

namespace asio = boost::asio;

namespace {

constinit lurk::log::Target kLog{"lurkmere_sink::tcp::plugins::ssh"};
// libssh's own lines go to the logger under this target, filtered like any other.
constexpr std::string_view kLibsshTarget = "libssh";

constexpr auto kCredentialWait = std::chrono::seconds(30);

// ---- OpenSSH key container -------------------------------------------------------------------

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}
std::string_view chars(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- Unicode white space (the trim of the identification line) ---------------------------------

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    switch (len) {
        case 1: return b(0);
        case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// s must be valid UTF-8.
std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(s, start, end - start))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// ---- libssh glue -------------------------------------------------------------------------------

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using HostKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;
struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};
using SshSessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;
struct BindFree {
    void operator()(ssh_bind b) const { ssh_bind_free(b); }
};
using SshBindPtr = std::unique_ptr<std::remove_pointer_t<ssh_bind>, BindFree>;

lurk::log::Level libssh_level(int priority) {
    switch (priority) {
        case SSH_LOG_WARN: return lurk::log::Level::Warn;
        case SSH_LOG_INFO: return lurk::log::Level::Info;
        case SSH_LOG_DEBUG: return lurk::log::Level::Debug;
        default: return lurk::log::Level::Trace;
    }
}

void libssh_log(int priority, const char* /*function*/, const char* buffer, void* /*userdata*/) {
    auto level = libssh_level(priority);
    if (buffer != nullptr) lurk::log::emit_library(kLibsshTarget, level, buffer);
}

// libssh keeps its log callback per thread; every worker that touches a session installs it once.
// The verbosity returned makes libssh format only what the filter lets through.
int prepare_libssh_thread() {
    static const int initialised = ssh_init();
    (void)initialised;
    thread_local bool installed = false;
    if (!installed) {
        ssh_set_log_callback(libssh_log);
        installed = true;
    }
    // libssh filters most of its lines against a per-thread level, and a session may resume on
    // any worker: each thread keeps its level in step with the filter.
    // Worked out again only when the filter changes.
    thread_local std::uint32_t generation = 0;
    thread_local int verbosity = SSH_LOG_NONE;
    std::uint32_t now = lurk::log::filter_generation();
    if (generation != now) {
        verbosity = SSH_LOG_NONE;
        for (int v = SSH_LOG_TRACE; v >= SSH_LOG_WARN; --v) {
            if (lurk::log::library_enabled(kLibsshTarget, libssh_level(v))) {
                verbosity = v;
                break;
            }
        }
        generation = now;
        ssh_set_log_level(verbosity);
    }
    return verbosity;
}

std::string safe_text(const char* s) { return s == nullptr ? std::string() : codec::utf8_lossy(std::string_view(s)); }

HostKey make_host_key(const Ed25519Seed& seed) {
    auto pub = ed25519_public_key(seed);
    if (!pub) return nullptr;
    std::string pem = ed25519_openssh_private_key(seed, *pub, 0x6c75726bu);
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (rc != SSH_OK) return nullptr;
    return HostKey(key);
}

using CaptureChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SshAuthCapture)>;

// The callbacks object of one connection. It holds the sending end of the hand-over until the
// first credential takes it; releasing the handler with the end still inside closes the channel,
// which tells the waiting session that no credential will come.
class SshAuthHandler {
public:
    explicit SshAuthHandler(std::shared_ptr<CaptureChannel> sender) : sender_(std::move(sender)) {
        callbacks_.userdata = this;
        callbacks_.auth_none_function = &SshAuthHandler::on_auth_none;
        callbacks_.auth_password_function = &SshAuthHandler::on_auth_password;
        callbacks_.auth_pubkey_function = &SshAuthHandler::on_auth_publickey;
        callbacks_.channel_open_request_session_function = &SshAuthHandler::on_channel_open_session;
        ssh_callbacks_init(&callbacks_);
    }
    SshAuthHandler(const SshAuthHandler&) = delete;
    SshAuthHandler& operator=(const SshAuthHandler&) = delete;
    ~SshAuthHandler() {
        if (sender_) (*sender_)->close();
    }

    void attach(ssh_session session) {
        ssh_set_server_callbacks(session, &callbacks_);
        ssh_set_message_callback(session, &SshAuthHandler::on_message, this);
    }

    // Whether the first credential has been handed over: the connection has served its purpose.
    bool captured() const { return captured_; }

private:
    void hand_over(const char* user, std::optional<std::string> password, std::string_view method) {
        auto sender = std::exchange(sender_, std::nullopt);
        if (!sender) return;
        captured_ = true;
        // Fails only when the session stopped waiting; the capture is then dropped.
        (void)(*sender)->try_send(boost::system::error_code{},
                                  SshAuthCapture{safe_text(user), std::move(password), method});
    }

    static SshAuthHandler& self(void* userdata) { return *static_cast<SshAuthHandler*>(userdata); }

    static int on_auth_none(ssh_session, const char* user, void*) {
        LURK_DEBUG(kLog, "SSH auth_none - advertising password/publickey methods",
                   lurk::log::text("user", safe_text(user)));
        return SSH_AUTH_DENIED;
    }
    static int on_auth_password(ssh_session, const char* user, const char* password, void* userdata) {
        self(userdata).hand_over(user, safe_text(password), "password");
        return SSH_AUTH_DENIED;
    }
    static int on_auth_publickey(ssh_session, const char* user, ssh_key, char state, void* userdata) {
        // An unsigned offer is accepted so that the client goes on to sign; only a request whose
        // signature libssh verified is a credential.
        if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
        if (state == SSH_PUBLICKEY_STATE_VALID) self(userdata).hand_over(user, std::nullopt, "publickey");
        return SSH_AUTH_DENIED;
    }
    static ssh_channel on_channel_open_session(ssh_session, void*) { return nullptr; }

    // Everything the server callbacks do not cover; returning 1 lets libssh send its default
    // refusal (for authentication: failure naming publickey and password).
    static int on_message(ssh_session, ssh_message msg, void* userdata) {
        if (ssh_message_type(msg) == SSH_REQUEST_AUTH && ssh_message_subtype(msg) == SSH_AUTH_METHOD_INTERACTIVE &&
            ssh_message_auth_kbdint_is_response(msg) == 0)
            self(userdata).hand_over(ssh_message_auth_user(msg), std::nullopt, "keyboard-interactive");
        return 1;
    }

    ssh_server_callbacks_struct callbacks_{};
    std::optional<std::shared_ptr<CaptureChannel>> sender_;
    bool captured_ = false;
};

// The start is over once the client's identification line has been taken. libssh records any
// line it reads, then refuses those that name no SSH-2 protocol version, possibly in the same call.
bool identification_accepted(const char* banner) {
    if (banner == nullptr) return false;
    std::string_view b(banner);
    return b.starts_with("SSH-2") || b.starts_with("SSH-1.99");
}

bool session_ended(ssh_session s) {
    return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_get_fd(s) == SSH_INVALID_SOCKET;
}

// Whether the plugin session has stopped this task: its wait for a credential is over.
asio::awaitable<bool> stopped() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits until the socket can take what libssh has queued, or else has something to read; false
// when the wait fails or the task has been stopped meanwhile. A stop that comes as the wait
// completes cancels nothing, so it is looked for here, not only in the wait's error.
asio::awaitable<bool> wait_ready(Stream& stream, ssh_session s) {
    auto what = (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ? Stream::wait_write : Stream::wait_read;
    auto [ec] = co_await stream.async_wait(what, asio::as_tuple(asio::use_awaitable));
    co_return !ec && !co_await stopped();
}

// libssh asks to hear of writability after every write, even one the socket took whole; going
// through the reactor for that would cost a round trip per packet sent. Its next turn polls the
// socket itself, so it is simply given that turn at once, and only a second turn still waiting to
// write (the socket really is full) waits for the reactor. Readiness to read needs no such care:
// each wait re-arms the descriptor, so bytes libssh left unread wake it at once.
asio::awaitable<bool> wait_or_continue(Stream& stream, ssh_session s, bool& retried_write) {
    if (!retried_write && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) {
        retried_write = true;
        co_return true;
    }
    retried_write = false;
    co_return co_await wait_ready(stream, s);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The SSH protocol session of one connection. It owns the stream from here on and lives until it
// has handed over a credential, the client leaves, libssh ends the session, or the plugin session
// stops it (cancellation) because its wait is over; the connection closes as the task ends.
asio::awaitable<void> run_ssh_server_task(HostKey key, Stream stream, std::unique_ptr<SshAuthHandler> handler,
                                          Peer peer) {
    // A stop shows up as a failed wait, not as an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::string peer_text = endpoint_text(peer);
    auto fail = [&](std::string_view error) {
        LURK_WARN(kLog, "SSH handshake error", lurk::log::display("peer", peer_text),
                  lurk::log::display("error", error));
    };

    const int verbosity = prepare_libssh_thread();
    boost::system::error_code ec;
    stream.non_blocking(true, ec);
    if (ec) co_return fail(ec.message());
    // The handshake is a run of small packets, several written back to back; holding each until
    // the previous one is acknowledged would add a delayed-ACK wait to every round trip.
    stream.set_option(asio::ip::tcp::no_delay(true), ec);
    // libssh closes the descriptor it is given; it gets its own, and the stream keeps the one
    // Asio waits on. Both refer to one connection, which closes when the last goes.
    int fd = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return fail(errno_text(errno));

    SshSessionPtr session(ssh_new());
    SshBindPtr bind(ssh_bind_new());
    if (!session || !bind) {
        ::close(fd);
        co_return fail("out of memory");
    }
    ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity);
    // The bind owns the key from here; the session gets its own copy when it is accepted.
    if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK) {
        ::close(fd);
        co_return fail(ssh_get_error(bind.get()));
    }
    (void)key.release();
    if (ssh_bind_accept_fd(bind.get(), session.get(), fd) != SSH_OK) {
        if (ssh_get_fd(session.get()) != fd) ::close(fd);
        co_return fail(ssh_get_error(bind.get()));
    }
    bind.reset();
    ssh_set_blocking(session.get(), 0);
    handler->attach(session.get());

    bool started = false;
    bool retried_write = false;
    for (;;) {
        prepare_libssh_thread();
        int rc = ssh_handle_key_exchange(session.get());
        bool failed = (rc != SSH_OK && rc != SSH_AGAIN) || session_ended(session.get());
        if (!started) {
            if (identification_accepted(ssh_get_clientbanner(session.get()))) {
                started = true;
                LURK_DEBUG(kLog, "SSH session completed", lurk::log::display("peer", peer_text));
            } else if (failed) {
                co_return fail(ssh_get_error(session.get()));
            }
        }
        if (failed) co_return;
        if (rc == SSH_OK) break;
        if (!co_await wait_or_continue(stream, session.get(), retried_write)) {
            if (!started && !co_await stopped()) fail("wait failed");
            co_return;
        }
    }

    // Authentication and everything after it: libssh answers, the callbacks refuse.
    for (;;) {
        prepare_libssh_thread();
        if (ssh_execute_message_callbacks(session.get()) != SSH_OK || session_ended(session.get()) ||
            ssh_is_connected(session.get()) == 0)
            co_return;
        if (handler->captured()) {
            // The refusal of the captured attempt may still be queued: it is given the turn the
            // socket allows now (none is taken when nothing is queued), then the connection closes.
            prepare_libssh_thread();
            (void)ssh_blocking_flush(session.get(), 0);
            co_return;
        }
        if (!co_await wait_or_continue(stream, session.get(), retried_write)) co_return;
    }
}

// The plugin session's side: a credential, or nothing once 30 seconds have passed or the channel
// has closed (the protocol session ended without one).
asio::awaitable<void> wait_for_credential(std::shared_ptr<CaptureChannel> channel,
                                          std::optional<SshAuthCapture>& capture) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, kCredentialWait);
    auto outcome = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) {
        auto& [ec, got] = std::get<0>(outcome);
        if (!ec) capture = std::move(got);
    }
}

}  // namespace

// ---- pure pieces -------------------------------------------------------------------------------

std::optional<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (pkey == nullptr) return std::nullopt;
    Ed25519PublicKey pub{};
    std::size_t len = pub.size();
    bool ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1 && len == pub.size();
    EVP_PKEY_free(pkey);
    if (!ok) return std::nullopt;
    return pub;
}

std::string ed25519_openssh_private_key(const Ed25519Seed& seed, const Ed25519PublicKey& public_key,
                                        std::uint32_t check) {
    constexpr std::string_view kType = "ssh-ed25519";
    std::string public_blob;
    put_string(public_blob, kType);
    put_string(public_blob, chars(public_key));

    std::string secret;
    put_u32(secret, check);
    put_u32(secret, check);
    put_string(secret, kType);
    put_string(secret, chars(public_key));
    // OpenSSH stores the 64-byte form: the seed followed by the public key.
    put_u32(secret, 64);
    secret.append(chars(seed));
    secret.append(chars(public_key));
    put_string(secret, "");  // comment
    for (char pad = 1; secret.size() % 8 != 0; ++pad) secret.push_back(pad);

    std::string blob("openssh-key-v1", 15);  // with its terminating NUL
    put_string(blob, "none");                // cipher
    put_string(blob, "none");                // KDF
    put_string(blob, "");                    // KDF options
    put_u32(blob, 1);                        // number of keys
    put_string(blob, public_blob);
    put_string(blob, secret);
    OPENSSL_cleanse(secret.data(), secret.size());

    std::string b64 = codec::base64_encode(as_bytes(blob));
    OPENSSL_cleanse(blob.data(), blob.size());
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) {
        out.append(b64, i, 70);
        out.push_back('\n');
    }
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    return out;
}

DetectionEvent ssh_capture_event(const SshAuthCapture& capture, std::string client_ip, std::uint16_t client_port) {
    DetectionEvent event = DetectionEvent::make("ssh", std::move(client_ip), client_port);
    event.evidence_depth = "attribution";
    event.username = capture.user;
    event.raw_params.emplace("username", capture.user);
    if (capture.password) event.raw_params.emplace("password", *capture.password);
    event.raw_params.emplace("auth_method", std::string(capture.method));
    return event;
}

SessionResult<DetectionEvent> parse_ssh_identification(Bytes data, std::string_view client_ip,
                                                       std::uint16_t client_port) {
    codec::Reader reader(data);
    Bytes first = reader.until('\n');
    if (!reader.ok()) return Unexpected(SessionError::incomplete());
    if (!codec::is_valid_utf8(as_text(data))) return Unexpected(SessionError::invalid("Invalid UTF-8"));

    std::string_view line = as_text(first);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 4 || !line.starts_with("SSH-")) return Unexpected(SessionError::invalid("Not an SSH connection"));

    DetectionEvent event = DetectionEvent::make("ssh", std::string(client_ip), client_port);
    std::string_view trimmed = trim_white_space(line);
    event.raw_params.emplace("client_version", std::string(trimmed));
    std::size_t first_dash = trimmed.find('-');
    std::size_t second_dash =
        first_dash == std::string_view::npos ? std::string_view::npos : trimmed.find('-', first_dash + 1);
    if (second_dash != std::string_view::npos) {
        std::string_view software = trimmed.substr(second_dash + 1);
        event.raw_params.emplace("protocol_version",
                                 std::string(trimmed.substr(first_dash + 1, second_dash - first_dash - 1)));
        event.raw_params.emplace("software_version", std::string(software.substr(0, software.find(' '))));
    }
    return event;
}

// ---- the plugin session ------------------------------------------------------------------------

asio::awaitable<SessionResult<DetectionEvent>> SshPlugin::handle(Stream stream, Peer peer) const {
    using namespace asio::experimental::awaitable_operators;

    Ed25519Seed seed{};
    for (std::size_t got = 0; got < seed.size();) {
        ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            OPENSSL_cleanse(seed.data(), seed.size());
            co_return Unexpected(SessionError::io(std::error_code(err, std::generic_category())));
        }
        got += static_cast<std::size_t>(n);
    }
    HostKey key = make_host_key(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!key) co_return Unexpected(SessionError::invalid("Host key generation failed"));

    auto channel = std::make_shared<CaptureChannel>(stream.get_executor(), 1);
    auto handler = std::make_unique<SshAuthHandler>(channel);
    // The protocol session runs only as long as the wait: whichever ends first stops the other,
    // and the race returns once both are over, so the connection is closed by then. The protocol
    // session ends right after a capture too; the wait it stops has taken the capture by then.
    std::optional<SshAuthCapture> capture;
    co_await (run_ssh_server_task(std::move(key), std::move(stream), std::move(handler), peer) ||
              wait_for_credential(channel, capture));
    channel->close();
    if (capture) co_return ssh_capture_event(*capture, ip_text(peer.address()), peer.port());
    co_return Unexpected(SessionError::invalid("No SSH auth received"));
}

PluginHandle make_ssh_plugin() { return std::make_shared<const SshPlugin>(); }

}  // namespace lurk::tcp
