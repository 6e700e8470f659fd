#pragma once
// Drives one session function (a plugin's run over lurk::tcp::Session, with a short read
// time-out) over a connected stream pair against a scripted client, and gives back the session's
// result and every byte the session wrote.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/printers.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"

namespace lurk::test::session_script {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Step {
    enum class Kind { Send, Pause, Wait, HalfClose, Abort } kind;
    std::string data;
    std::chrono::milliseconds pause{0};
};
inline Step send(std::string s) { return {Step::Kind::Send, std::move(s), {}}; }
inline Step pause(std::chrono::milliseconds ms) { return {Step::Kind::Pause, std::string{}, ms}; }
// A pause that leaves what the session writes unread (for abort_unread).
inline Step wait(std::chrono::milliseconds ms) { return {Step::Kind::Wait, std::string{}, ms}; }
// Stops sending; the client still reads what the session writes.
inline Step half_close() { return {Step::Kind::HalfClose, std::string{}, {}}; }
// Closes the client with whatever the session wrote still unread: the session's next read fails.
inline Step abort_unread() { return {Step::Kind::Abort, std::string{}, {}}; }

struct Outcome {
    std::optional<lurk::tcp::SessionResult<lurk::DetectionEvent>> result;
    std::string written;
};

using RunFn = std::function<asio::awaitable<lurk::tcp::SessionResult<lurk::DetectionEvent>>(lurk::tcp::Session&)>;

// The session's time-out in these tests: short, so that silence is cheap to script.
inline constexpr auto kTestTimeout = 150ms;
inline constexpr auto kSilence = 400ms;  // comfortably past kTestTimeout
inline constexpr auto kGap = 30ms;       // lets one segment be read before the next is sent

inline Outcome run_session(const RunFn& run, std::size_t read_size, const std::vector<Step>& steps) {
    asio::io_context io;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return {};
    }
    // The session only reads and writes its stream, so a local stream socket stands in for TCP.
    lurk::tcp::Stream server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket client(io, asio::local::stream_protocol(), fds[1]);
    const lurk::tcp::Peer peer(asio::ip::make_address("192.0.2.7"), 40001);

    Outcome out;
    bool client_open = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            lurk::tcp::Session s(std::move(server), peer, {kTestTimeout, read_size});
            out.result = co_await run(s);
        },
        asio::detached);

    auto drain = [&]() {
        boost::system::error_code ec;
        while (client_open) {
            std::size_t n = client.available(ec);
            if (ec || n == 0) break;
            std::string chunk(n, '\0');
            n = client.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            out.written.append(chunk, 0, n);
        }
    };

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            for (const Step& step : steps) {
                boost::system::error_code ec;
                switch (step.kind) {
                    case Step::Kind::Send:
                        drain();
                        asio::write(client, asio::buffer(step.data), ec);
                        break;
                    case Step::Kind::Pause:
                    case Step::Kind::Wait:
                        timer.expires_after(step.pause);
                        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                        if (step.kind == Step::Kind::Pause) drain();
                        break;
                    case Step::Kind::HalfClose:
                        drain();
                        client.shutdown(asio::socket_base::shutdown_send, ec);
                        break;
                    case Step::Kind::Abort:
                        client.close(ec);
                        client_open = false;
                        break;
                }
            }
            // Collect the rest until the session closes its end.
            while (client_open) {
                char chunk[4096];
                boost::system::error_code ec;
                std::size_t n = co_await client.async_read_some(asio::buffer(chunk),
                                                                asio::redirect_error(asio::use_awaitable, ec));
                out.written.append(chunk, n);
                if (ec) break;
            }
        },
        asio::detached);

    io.run_for(10s);  // a bound in case a session never ends
    return out;
}

// What a test expects of a session or a parse.
struct Expect {
    std::optional<lurk::tcp::SessionError> error;  // set: the result must be this error
    std::optional<std::string> username;           // for events
    std::map<std::string, std::string> params;     // the event's raw_params, exactly
    std::string_view evidence_depth = "interaction";
};

inline Expect fails(lurk::tcp::SessionError e) { return {std::move(e), std::nullopt, {}, "interaction"}; }
inline Expect event(std::optional<std::string> user, std::map<std::string, std::string> params,
                    std::string_view depth = "interaction") {
    return {std::nullopt, std::move(user), std::move(params), depth};
}

inline void check_result(const lurk::tcp::SessionResult<lurk::DetectionEvent>& r, const Expect& want,
                         std::string_view protocol) {
    if (want.error) {
        ASSERT_FALSE(r.has_value()) << "expected an error, got an event";
        if (want.error->kind() == lurk::tcp::SessionError::Kind::Io) {
            EXPECT_EQ(r.error().kind(), lurk::tcp::SessionError::Kind::Io);
        } else {
            EXPECT_EQ(r.error(), *want.error) << r.error().debug();
        }
        return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    const lurk::DetectionEvent& ev = *r;
    EXPECT_EQ(ev.protocol, protocol);
    EXPECT_EQ(ev.detection_type, "LURKMERE_TRIGGERED");
    EXPECT_EQ(ev.transport, "tcp");
    EXPECT_EQ(ev.evidence_depth, want.evidence_depth);
    EXPECT_EQ(ev.username, want.username);
    EXPECT_FALSE(ev.database.has_value());
    EXPECT_FALSE(ev.application.has_value());
    std::map<std::string, std::string> got(ev.raw_params.begin(), ev.raw_params.end());
    EXPECT_EQ(got, want.params);
}

inline std::string from_hex(std::string_view hex) {
    std::string out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
        i += 2;
    }
    return out;
}

inline lurk::Bytes bytes_of(const std::string& s) { return lurk::as_bytes(s); }

}  // namespace lurk::test::session_script
