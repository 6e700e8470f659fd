#pragma once
// Drives a plugin's live session with fuzz input: the client end of a socket pair writes the input
// in pieces, each read by the session before the next is written, takes whatever the session
// replies, then shuts its sending side so that the session's next read finds the end of the stream
// ("Connection closed") instead of waiting out a read time-out.
//
// Input layout: the first byte's low three bits say how many cut lengths follow (0 to 7), each one
// byte (the piece is that many bytes plus one); the rest of the input is the client's bytes, cut at
// those lengths, the last piece taking what is left.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tcp/plugin.hpp"

namespace lurk::fuzz {

namespace asio = boost::asio;
using Client = asio::local::stream_protocol::socket;

// The client's pieces as the input's header cuts them.
inline std::vector<Bytes> pieces(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> out;
    if (size == 0) return out;
    const std::size_t cuts = data[0] & 7u;
    const std::size_t header = 1 + cuts < size ? 1 + cuts : size;
    Bytes rest(data + header, size - header);
    for (std::size_t i = 1; i < header && !rest.empty(); ++i) {
        const std::size_t n = std::min<std::size_t>(data[i] + 1u, rest.size());
        out.push_back(rest.first(n));
        rest = rest.subspan(n);
    }
    if (!rest.empty()) out.push_back(rest);
    return out;
}

namespace detail {

inline void discard_replies(Client& client) {
    boost::system::error_code ec;
    std::uint8_t buf[4096];
    while (client.available(ec) > 0 && !ec) {
        client.read_some(asio::buffer(buf), ec);
        if (ec) return;
    }
}

// Bytes written to the session's end that it has not read yet.
inline int unread(int server_fd) {
    int n = 0;
    return ::ioctl(server_fd, FIONREAD, &n) == 0 ? n : 0;
}

inline asio::awaitable<void> client(Client c, int server_fd, std::vector<Bytes> parts, const bool& finished) {
    auto ex = co_await asio::this_coro::executor;
    for (Bytes part : parts) {
        while (!part.empty() && !finished) {
            boost::system::error_code ec;
            const std::size_t n = c.write_some(asio::buffer(part.data(), part.size()), ec);
            part = part.subspan(n);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                discard_replies(c);
                co_await asio::post(ex, asio::use_awaitable);
            } else if (ec) {
                co_return;
            }
        }
        // Let the session read this piece on its own before the next one arrives; a session that
        // stops reading (it finished, or reads a fixed amount) is given a bounded number of turns.
        for (int turn = 0; turn < 64 && !finished && unread(server_fd) > 0; ++turn) {
            co_await asio::post(ex, asio::use_awaitable);
            discard_replies(c);
        }
        discard_replies(c);
        if (finished) break;
    }
    boost::system::error_code ec;
    c.shutdown(asio::socket_base::shutdown_send, ec);
    std::uint8_t buf[4096];
    while (!finished) {
        auto [rec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
    }
}

}  // namespace detail

// Runs plugin.handle to its end over the pieces of the input. Traps if the session has not ended
// within `limit` (it should end at the client's end of stream), or if its event is not the plugin's.
inline void run_session(const tcp::TcpPlugin& plugin, const std::uint8_t* data, std::size_t size,
                        std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    asio::io_context io;
    tcp::Stream server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    Client c(io, asio::local::stream_protocol(), fds[1]);
    c.non_blocking(true);

    bool finished = false;
    std::optional<tcp::SessionResult<DetectionEvent>> result;
    const tcp::Peer peer{asio::ip::make_address("192.0.2.9"), 40009};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await plugin.handle(std::move(server), peer);
            finished = true;
        },
        asio::detached);
    asio::co_spawn(io, detail::client(std::move(c), fds[0], pieces(data, size), finished), asio::detached);
    io.run_for(limit);
    if (!finished) __builtin_trap();
    if (*result) {
        const DetectionEvent& ev = **result;
        const std::string_view depth = ev.evidence_depth.view();
        if (ev.protocol.view() != plugin.name() || ev.detection_type.view() != "LURKMERE_TRIGGERED") __builtin_trap();
        if (depth != "interaction" && depth != "attribution") __builtin_trap();
        if (ev.client_ip != "192.0.2.9" || ev.client_port != 40009) __builtin_trap();
    }
}

}  // namespace lurk::fuzz
