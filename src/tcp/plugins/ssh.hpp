#pragma once
// The "ssh" emulator: a real SSH-2 server (libssh) that refuses every login and reports the first
// credential. libssh itself stays out of this header; the pure pieces are exposed for tests.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tcp/plugin.hpp"

namespace lurk::tcp {

// What a credential callback hands to the waiting plugin session.
struct SshAuthCapture {
    std::string user;                     // exactly as the client sent it; may be empty
    std::optional<std::string> password;  // the password method only
    std::string_view method;              // "password", "publickey" or "keyboard-interactive"
};

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The public half of the Ed25519 key whose secret seed is `seed`; nothing on failure.
std::optional<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed);

// An unencrypted OpenSSH private key file ("-----BEGIN OPENSSH PRIVATE KEY-----") holding the
// Ed25519 key pair `seed`/`public_key`, the form libssh imports without touching a file.
// `check` is the integrity word OpenSSH repeats twice in front of the private section.
std::string ed25519_openssh_private_key(const Ed25519Seed& seed, const Ed25519PublicKey& public_key,
                                        std::uint32_t check);

// The session's event for a capture: "attribution", username always present, raw_params
// username, password (password method only) and auth_method.
DetectionEvent ssh_capture_event(const SshAuthCapture& capture, std::string client_ip, std::uint16_t client_port);

// The offline reading of a client's identification line ("SSH-2.0-Software comments\r\n").
[[nodiscard]] SessionResult<DetectionEvent> parse_ssh_identification(Bytes data, std::string_view client_ip,
                                                       std::uint16_t client_port);

class SshPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "ssh"; }
    std::uint16_t default_port() const override { return 22; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override;
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override {
        return parse_ssh_identification(data, client_ip, client_port);
    }
};

}  // namespace lurk::tcp
