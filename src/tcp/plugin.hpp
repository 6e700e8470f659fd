#pragma once
// The protocol-emulator interface every TCP plugin implements, and its session error.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "telemetry/event.hpp"
#include "util/bytes.hpp"

namespace lurk::tcp {

class SessionError {
public:
    enum class Kind : std::uint8_t { Incomplete, InvalidProtocol, NotThisProtocol, Io };

    static SessionError incomplete() { return SessionError(Kind::Incomplete); }
    static SessionError invalid(std::string message) {
        SessionError e(Kind::InvalidProtocol);
        e.message_ = std::move(message);
        return e;
    }
    // The two ways a read ends without bytes: InvalidProtocol("Read timeout") and
    // InvalidProtocol("Connection closed"), marked so that sessions can tell them apart.
    static SessionError read_timeout() {
        SessionError e = invalid("Read timeout");
        e.end_ = ReadEnd::Timeout;
        return e;
    }
    static SessionError connection_closed() {
        SessionError e = invalid("Connection closed");
        e.end_ = ReadEnd::Closed;
        return e;
    }
    static SessionError not_this_protocol() { return SessionError(Kind::NotThisProtocol); }
    static SessionError io(std::error_code ec) {
        SessionError e(Kind::Io);
        e.io_ = ec;
        return e;
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::error_code io_error() const { return io_; }

    bool is_incomplete() const { return kind_ == Kind::Incomplete; }
    // A read that waited out the session's time-out, or found the session stalled by a write.
    bool is_read_timeout() const { return end_ == ReadEnd::Timeout; }
    // A read that found the peer's end of the stream.
    bool is_connection_closed() const { return end_ == ReadEnd::Closed; }

    // The diagnostic text: Incomplete, InvalidProtocol("Read timeout"), NotThisProtocol, Io(Os { .. }).
    std::string debug() const;

    // Equal when they read the same: where an error came from is not compared.
    bool operator==(const SessionError& o) const {
        return kind_ == o.kind_ && message_ == o.message_ && io_ == o.io_;
    }

private:
    enum class ReadEnd : std::uint8_t { None, Timeout, Closed };
    explicit SessionError(Kind k) : kind_(k) {}
    Kind kind_;
    ReadEnd end_ = ReadEnd::None;
    std::string message_;
    std::error_code io_;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;
using Unexpected = std::unexpected<SessionError>;

// The UTF-8 test of an accumulating parser, made on everything received so far: nothing when the
// text is valid, Incomplete while only its last character is cut short (the next read may bring
// the rest), InvalidProtocol("Invalid UTF-8") when no later bytes can make it valid.
std::optional<SessionError> accumulated_utf8_error(std::string_view text);

using Stream = boost::asio::ip::tcp::socket;
using Peer = boost::asio::ip::tcp::endpoint;

class TcpPlugin {
public:
    virtual ~TcpPlugin() = default;
    virtual std::string_view name() const = 0;
    virtual std::uint16_t default_port() const = 0;
    // Runs one protocol session on an accepted connection; the plugin outlives the session.
    virtual boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const = 0;
    // The offline twin of handle(): one captured buffer in, the event the session would build out.
    virtual SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                                std::uint16_t client_port) const = 0;
};

using PluginHandle = std::shared_ptr<const TcpPlugin>;

// The fixed list of emulators, in the order that decides which plugin a port runs.
std::vector<PluginHandle> default_plugins();

}  // namespace lurk::tcp
