#include "dns/server.hpp"

#include <array>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dns/parser.hpp"
#include "log/log.hpp"
#include "util/backoff.hpp"
#include "util/net.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace lurk::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

static constinit log::Target kLog{"lurkmere_sink::dns::server"};

constexpr std::size_t kUdpBufferSize = 512;
constexpr unsigned kUdpBurst = 64;
constexpr auto kTcpReadTimeout = std::chrono::seconds(5);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

class DnsServerImpl {
public:
    DnsServerConfig config;
    QueryContext ctx;
};

DnsServer DnsServer::create(DnsServerConfig config, TelemetrySink telemetry, std::uint64_t rate_global,
                            std::uint64_t rate_per_ip, std::uint64_t dedup_window,
                            std::shared_ptr<DetectionCounters> counters) {
    auto limiter = std::make_shared<RateLimiter>(rate_global, rate_per_ip, dedup_window);
    std::string node_id = config.node_id;
    auto impl = std::make_shared<DnsServerImpl>(DnsServerImpl{
        std::move(config), QueryContext{std::move(node_id), std::move(telemetry), std::move(limiter), std::move(counters)}});
    return DnsServer(std::move(impl));
}

std::optional<DnsReply> process_query(const QueryContext& ctx, Bytes message, const asio::ip::address& client_ip,
                                      std::uint16_t client_port, Transport transport) {
    const bool tcp = transport == Transport::Tcp;
    auto query = parse_query(message);
    if (!query) {
        LURK_DEBUG(kLog, tcp ? "Failed to parse TCP DNS query" : "Failed to parse DNS query",
                   log::debug("e", error_name(query.error())),
                   log::display("src", endpoint_text(client_ip, client_port)));
        return std::nullopt;
    }

    RateDecision decision = ctx.limiter->check(client_ip, as_bytes(query->qname));
    if (decision != RateDecision::Allowed) {
        LURK_DEBUG(kLog, tcp ? "Rate limited (TCP)" : "Rate limited",
                   log::display("src", endpoint_text(client_ip, client_port)), log::display("qname", query->qname));
        count_one(decision == RateDecision::Duplicate ? ctx.counters->dedup_drops : ctx.counters->rate_drops);
        return std::nullopt;
    }

    DetectionEvent event = DetectionEvent::new_dns(ip_text(client_ip), client_port, tcp ? "tcp" : "udp",
                                                   query->qname, query->qtype);
    event.node_id = ctx.node_id;
    if (tcp) {
        LURK_INFO(kLog, "DNS query received", log::display("qname", query->qname),
                  log::display("qtype", std::to_string(query->qtype)),
                  log::display("src", endpoint_text(client_ip, client_port)), log::text("transport", "tcp"));
    } else {
        LURK_INFO(kLog, "DNS query received", log::display("qname", query->qname),
                  log::display("qtype", std::to_string(query->qtype)),
                  log::display("src", endpoint_text(client_ip, client_port)));
    }
    count_one(ctx.counters->dns);
    ctx.telemetry.send(std::move(event));

    if (query->qtype == kTypeAny) return build_refused_response(query->id, query->has_edns);
    auto reply = build_nxdomain_response(message, query->id, query->has_edns);
    if (!reply && !tcp)
        LURK_DEBUG(kLog, "Failed to build response", log::display("src", endpoint_text(client_ip, client_port)));
    return reply;
}

namespace {

enum class ReadEnd { Done, Silent, Failed };

struct ReadResult {
    ReadEnd end;
    boost::system::error_code ec;
};

// Reads exactly the buffer's size within the DNS-over-TCP read time-out. `eof_is_silent` covers the
// length prefix, where a peer that leaves between messages is no fault.
asio::awaitable<ReadResult> read_exact(tcp::socket& stream, asio::steady_timer& timer, asio::mutable_buffer buf,
                                       bool eof_is_silent) {
    using namespace asio::experimental::awaitable_operators;
    timer.expires_after(kTcpReadTimeout);
    auto r = co_await (asio::async_read(stream, buf, kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return ReadResult{ReadEnd::Silent, {}};
    auto [ec, n] = std::get<0>(r);
    if (!ec) co_return ReadResult{ReadEnd::Done, {}};
    if (eof_is_silent && ec == asio::error::eof) co_return ReadResult{ReadEnd::Silent, {}};
    co_return ReadResult{ReadEnd::Failed, ec};
}

asio::awaitable<void> handle_dns_tcp_connection(tcp::socket stream, tcp::endpoint peer,
                                                std::shared_ptr<const QueryContext> ctx) {
    asio::steady_timer timer(stream.get_executor());
    boost::system::error_code failure;
    for (;;) {
        std::array<std::uint8_t, 2> prefix{};
        auto head = co_await read_exact(stream, timer, asio::buffer(prefix), true);
        if (head.end == ReadEnd::Silent) break;
        if (head.end == ReadEnd::Failed) {
            failure = head.ec;
            break;
        }
        std::size_t length = std::size_t{prefix[0]} << 8 | prefix[1];
        if (length < kHeaderSize) break;

        std::vector<std::uint8_t> message(length);
        auto body = co_await read_exact(stream, timer, asio::buffer(message), false);
        if (body.end == ReadEnd::Silent) break;
        if (body.end == ReadEnd::Failed) {
            failure = body.ec;
            break;
        }

        auto reply = process_query(*ctx, message, peer.address(), peer.port(), Transport::Tcp);
        if (!reply) continue;
        const std::uint16_t size = static_cast<std::uint16_t>(reply->size());
        const std::array<std::uint8_t, 2> out_prefix{static_cast<std::uint8_t>(size >> 8),
                                                     static_cast<std::uint8_t>(size)};
        const std::array<asio::const_buffer, 2> out{asio::buffer(out_prefix),
                                                    asio::buffer(reply->bytes().data(), reply->size())};
        auto [ec, n] = co_await asio::async_write(stream, out, kTuple);
        if (ec) {
            failure = ec;
            break;
        }
    }
    if (failure)
        LURK_DEBUG(kLog, "TCP connection error", log::debug("e", debug_io_error(failure)),
                   log::display("src", endpoint_text(peer)));
    boost::system::error_code ignored;
    stream.close(ignored);
}

constinit TaskKind kTcpConnectionTask{kLog, "dns_tcp_connection"};
constinit TaskKind kTcpAcceptTask{kLog, "dns_tcp_accept_loop"};
constinit TaskKind kUdpTask{kLog, "dns_udp_loop"};

asio::awaitable<void> run_dns_tcp_listener(tcp::acceptor acceptor, std::shared_ptr<const QueryContext> ctx) {
    LoopPacer pacer(std::make_shared<RepeatedErrorLine>(kLog, log::Level::Error, "TCP accept error"));
    for (;;) {
        auto [ec, stream] = co_await acceptor.async_accept(connection_executor(acceptor.get_executor()), kTuple);
        if (ec) {
            co_await pacer.failed(ec);
            continue;
        }
        pacer.succeeded();
        boost::system::error_code peer_ec;
        tcp::endpoint peer = stream.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // the peer left before we could ask who it was
        auto ex = stream.get_executor();
        asio::co_spawn(ex, handle_dns_tcp_connection(std::move(stream), peer, ctx), report_escape(kTcpConnectionTask));
    }
}

// Whether the task running the UDP loop has been cancelled from outside (the `all` mode ending).
asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

// Answers datagrams from one socket of the group; returns only when cancelled, with the error.
// Receive errors are paced and their lines limited like accept errors (`errors` is the group's line).
asio::awaitable<std::error_code> udp_loop(udp::socket socket, std::shared_ptr<const QueryContext> ctx,
                                          std::shared_ptr<RepeatedErrorLine> errors) {
    LoopPacer pacer(std::move(errors));
    auto executor = socket.get_executor();
    std::array<std::uint8_t, kUdpBufferSize> buffer{};
    udp::endpoint src;
    boost::system::error_code ec;
    unsigned burst = 0;
    for (;;) {
        // Drain what is queued without a trip through the reactor; wait only when the socket is dry,
        // and let other work on this thread run now and then under a flood.
        if (++burst == kUdpBurst) {
            burst = 0;
            if (co_await cancelled()) co_return boost::system::error_code(asio::error::operation_aborted);
            co_await asio::post(executor, asio::use_awaitable);
        }
        std::size_t n = socket.receive_from(asio::buffer(buffer), src, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
            if (wait_ec) {
                if (co_await cancelled()) co_return wait_ec;
                co_await pacer.failed(wait_ec);
            }
            continue;
        }
        if (ec) {
            co_await pacer.failed(ec);
            continue;
        }
        pacer.succeeded();
        auto reply = process_query(*ctx, Bytes(buffer.data(), n), src.address(), src.port(), Transport::Udp);
        if (!reply) continue;
        socket.send_to(asio::buffer(reply->bytes().data(), reply->size()), src, 0, ec);
        if ((ec == asio::error::would_block || ec == asio::error::try_again) && !co_await cancelled()) {
            auto [send_ec, sent] =
                co_await socket.async_send_to(asio::buffer(reply->bytes().data(), reply->size()), src, kTuple);
            ec = send_ec;
        }
        if (ec)
            LURK_DEBUG(kLog, "Failed to send response", log::debug("e", debug_io_error(ec)),
                       log::display("src", endpoint_text(src)));
    }
}

}  // namespace

asio::awaitable<std::error_code> DnsServer::run() {
    auto executor = co_await asio::this_coro::executor;
    const udp::endpoint& addr = impl_->config.addr;
    boost::system::error_code ec;

    // One socket per context: the kernel spreads sources over them and every socket answers on
    // its own thread.
    std::vector<udp::socket> sockets;
    if (ec = open_udp_group(sockets, listener_executors(executor), addr); ec) co_return ec;
    const udp::endpoint bound = sockets.front().local_endpoint(ec);
    if (ec) co_return ec;
    LURK_INFO(kLog, "DNS server listening (UDP)", log::display("addr", endpoint_text(bound)));

    auto ctx = std::make_shared<const QueryContext>(impl_->ctx);
    if (impl_->config.tcp) {
        tcp::acceptor acceptor(executor);
        // An ephemeral UDP port (tests) is matched by the same TCP port.
        const tcp::endpoint tcp_addr(bound.address(), bound.port());
        if (ec = open_listener(acceptor, tcp_addr); ec) co_return ec;
        LURK_INFO(kLog, "DNS server listening (TCP)", log::display("addr", endpoint_text(tcp_addr)));
        asio::co_spawn(executor, run_dns_tcp_listener(std::move(acceptor), ctx), report_escape(kTcpAcceptTask));
    }

    auto errors = std::make_shared<RepeatedErrorLine>(kLog, log::Level::Error, "UDP receive error");
    co_return co_await serve_group(std::move(sockets), kUdpTask,
                                   [&ctx, &errors](udp::socket s) { return udp_loop(std::move(s), ctx, errors); });
}

}  // namespace lurk::dns
