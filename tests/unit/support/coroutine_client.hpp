#pragma once
// Drives one plugin session over a connected socket pair with a scripted client that runs as a
// coroutine on the session's own io_context, and builds the PostgreSQL, MySQL and RESP client
// messages the tests send.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include "tcp/plugin.hpp"

namespace lurk::test::coroutine_client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Step {
    enum Kind { Send, Pause, ShutdownWrite, Close } kind;
    std::string data;
    std::chrono::milliseconds pause{0};
};
inline Step send(std::string d) { return {Step::Send, std::move(d)}; }
inline Step pause(std::chrono::milliseconds ms) { return {Step::Pause, {}, ms}; }
inline Step shutdown_write() { return {Step::ShutdownWrite, {}}; }
// Closes the client completely: later server writes fail.
inline Step close_all() { return {Step::Close, {}}; }

struct Outcome {
    std::optional<lurk::tcp::SessionResult<lurk::DetectionEvent>> result;
    std::string received;  // everything the server wrote, until it closed
    std::chrono::milliseconds elapsed{0};
};

inline const lurk::tcp::Peer kPeer{asio::ip::make_address("192.0.2.7"), 40001};

// Runs plugin.handle on one end of a socket pair while the client plays steps on the other end and
// then reads until the server closes. closed_before_start closes the client before the session runs.
inline Outcome run_session(const lurk::tcp::TcpPlugin& plugin, std::vector<Step> steps,
                           std::chrono::seconds limit = 20s, bool closed_before_start = false) {
    asio::io_context io;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    lurk::tcp::Stream server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket client(io);
    client.assign(asio::local::stream_protocol(), fds[1]);
    if (closed_before_start) client.close();

    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await plugin.handle(std::move(server), kPeer);
            out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            out.result = std::move(r);
        },
        asio::detached);
    if (!closed_before_start) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                bool open = true;
                for (auto& s : steps) {
                    switch (s.kind) {
                        case Step::Send:
                            co_await asio::async_write(client, asio::buffer(s.data), asio::as_tuple(asio::use_awaitable));
                            break;
                        case Step::Pause: {
                            asio::steady_timer t(io, s.pause);
                            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                            break;
                        }
                        case Step::ShutdownWrite: {
                            boost::system::error_code ec;
                            client.shutdown(asio::socket_base::shutdown_send, ec);
                            break;
                        }
                        case Step::Close:
                            client.close();
                            open = false;
                            break;
                    }
                }
                if (!open) co_return;
                char buf[4096];
                for (;;) {
                    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                    out.received.append(buf, n);
                    if (ec) break;
                }
            },
            asio::detached);
    }
    io.run_for(limit);
    return out;
}

// ---- client messages ----

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A PostgreSQL start-up packet: Length, Code, body.
inline std::string pg_packet(std::uint32_t code, const std::string& body = {}) {
    return be32(static_cast<std::uint32_t>(8 + body.size())) + be32(code) + body;
}
inline std::string pg_startup(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string body;
    for (auto& [k, v] : params) body += k + '\0' + v + '\0';
    body += '\0';
    return pg_packet(196608, body);
}

// A MySQL packet: 3-byte little-endian length, sequence id, payload.
inline std::string mysql_packet(const std::string& payload, std::uint8_t seq = 1) {
    const auto n = payload.size();
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(seq)} + payload;
}
// HandshakeResponse41 payload: flags, max packet, charset, 23 reserved, user NUL, then `rest` as given.
inline std::string mysql_response_payload(std::uint32_t flags, const std::string& user, const std::string& rest) {
    return le32(flags) + le32(16777216) + std::string(1, '\x21') + std::string(23, '\0') + user + '\0' + rest;
}

// A RESP array of bulk strings.
inline std::string resp(const std::vector<std::string>& items) {
    std::string s = "*" + std::to_string(items.size()) + "\r\n";
    for (auto& i : items) s += "$" + std::to_string(i.size()) + "\r\n" + i + "\r\n";
    return s;
}

}  // namespace lurk::test::coroutine_client
