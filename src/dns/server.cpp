/*
 * Serves DNS queries over UDP and, when configured, over TCP on the same address and port, and
 * gives every parsed and allowed query a negative reply. Both transports hand each message to
 * process_query. It parses the message, asks the shared RateLimiter, emits a DetectionEvent to
 * telemetry and builds REFUSED or NXDOMAIN; any earlier exit sends nothing. run opens one UDP
 * socket per listener context, each drained in batches by serve_udp through recvmmsg/sendmmsg. TCP
 * connections read length-prefixed messages under a per-stage deadline and an overall lifetime.
 * All paths share one QueryContext and its limiter, and after answering they ask the limiter
 * whether freed memory should be handed back.
 */
#include "dns/server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dns/parser.hpp"
#include "log/log.hpp"
#include "net/accept.hpp"
#include "net/backoff.hpp"
#include "net/deadline.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/text.hpp"
#include "net/task.hpp"
#include "util/memory.hpp"

namespace lurk::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

static constinit log::Target kLog{"lurkmere_sink::dns::server"};

// A datagram is received into a 512-byte slot, the same bound as a reply.
constexpr std::size_t kUdpBufferSize = 512;

// The error code comes back as the first tuple element instead of being thrown, so every await
// below tests ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

class DnsServerImpl {
public:
    DnsServerConfig config;
    QueryContext ctx;
    TcpBounds tcp_bounds;
};

DnsServer DnsServer::create(DnsServerConfig config, TelemetrySink telemetry, std::uint64_t rate_global,
                            std::uint64_t rate_per_ip, std::uint64_t dedup_window,
                            std::shared_ptr<DetectionCounters> counters, TcpBounds tcp_bounds) {
    // The limiter is built here and travels in the QueryContext, so the UDP loops and every TCP
    // connection count against the same tables.
    auto limiter = std::make_shared<RateLimiter>(rate_global, rate_per_ip, dedup_window);
    // node_id is copied before config is moved into the impl, since the braced initializer moves
    // config first.
    std::string node_id = config.node_id;
    auto impl = std::make_shared<DnsServerImpl>(DnsServerImpl{
        std::move(config), QueryContext{std::move(node_id), std::move(telemetry), std::move(limiter), std::move(counters)},
        tcp_bounds});
    return DnsServer(std::move(impl));
}

// Returns nothing on a parse failure, on a rate-limited or duplicate query, or when the NXDOMAIN
// reply cannot be built. The caller then sends nothing.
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

    // The limiter decides before any event exists, so dropped queries produce no telemetry and
    // only bump their drop counter.
    RateDecision decision = ctx.limiter->check(client_ip, as_bytes(query->qname));
    if (decision != RateDecision::Allowed) {
        LURK_DEBUG(kLog, tcp ? "Rate limited (TCP)" : "Rate limited",
                   log::display("src", endpoint_text(client_ip, client_port)), log::display("qname", query->qname));
        count_one(decision == RateDecision::Duplicate ? ctx.counters->dedup_drops : ctx.counters->rate_drops);
        return std::nullopt;
    }

    DetectionEvent event = DetectionEvent::new_dns(ip_text(client_ip), client_port, tcp ? StaticText("tcp") : StaticText("udp"),
                                                   std::move(query->qname), query->qtype);
    event.node_id = ctx.node_id;
    // qname now lives in the event, because query->qname was moved into it above.
    const std::string& qname = *event.qname;
    if (tcp) {
        LURK_INFO(kLog, "DNS query received", log::display("qname", qname),
                  log::display("qtype", std::to_string(query->qtype)),
                  log::display("src", endpoint_text(client_ip, client_port)), log::text("transport", "tcp"));
    } else {
        LURK_INFO(kLog, "DNS query received", log::display("qname", qname),
                  log::display("qtype", std::to_string(query->qtype)),
                  log::display("src", endpoint_text(client_ip, client_port)));
    }
    count_one(ctx.counters->dns);
    ctx.telemetry.send(std::move(event));

    // ANY queries get REFUSED; every other type gets NXDOMAIN with the synthetic SOA.
    if (query->qtype == kTypeAny) return build_refused_response(query->id, query->has_edns);
    auto reply = build_nxdomain_response(message, query->id, query->has_edns);
    // Only the UDP path logs a failed build. Over TCP a missing reply just moves on to the next
    // message.
    if (!reply && !tcp)
        LURK_DEBUG(kLog, "Failed to build response", log::display("src", endpoint_text(client_ip, client_port)));
    return reply;
}

namespace {

// Silent ends the connection without logging, while Failed keeps the error for the debug line.
enum class ReadEnd { Done, Silent, Failed };

struct ReadResult {
    ReadEnd end;
    boost::system::error_code ec;
};

// Reads exactly the buffer's size before the deadline in force. A read the deadline cuts short
// ends silently, and so does the peer leaving when `eof_is_silent` (the length prefix, where a
// peer that leaves between messages is no fault).
asio::awaitable<ReadResult> read_exact(tcp::socket& stream, const ConnectionDeadline& deadline, asio::mutable_buffer buf,
                                       bool eof_is_silent) {
    auto [ec, n] = co_await asio::async_read(stream, buf, kTuple);
    if (!ec) co_return ReadResult{ReadEnd::Done, {}};
    if (deadline.expired() || (eof_is_silent && ec == asio::error::eof)) co_return ReadResult{ReadEnd::Silent, {}};
    co_return ReadResult{ReadEnd::Failed, ec};
}

}  // namespace

// Serves one connection until the peer leaves, a read or write fails, a stage overruns its bound
// or the lifetime ends. A dropped query gets no reply but does not close the connection.
asio::awaitable<void> handle_dns_tcp_connection(tcp::socket stream, tcp::endpoint peer,
                                                std::shared_ptr<const QueryContext> ctx, TcpBounds bounds) {
    // One timer for every stage of the connection; each stage moves it with a clock read.
    ConnectionDeadline deadline(stream, bounds.stage);
    // The lifetime is measured from when the connection opened, not from each message.
    const auto closing = deadline.opened() + bounds.lifetime;
    boost::system::error_code failure;
    for (;;) {
        // No message is begun once the lifetime is over, and the wait for one ends with it.
        if (!deadline.restart_until(closing)) break;
        std::array<std::uint8_t, 2> prefix{};
        auto head = co_await read_exact(stream, deadline, asio::buffer(prefix), true);
        if (head.end == ReadEnd::Silent) break;
        if (head.end == ReadEnd::Failed) {
            failure = head.ec;
            break;
        }
        // Big-endian length: prefix bytes 0x00 0x1D give a 29-byte message.
        std::size_t length = std::size_t{prefix[0]} << 8 | prefix[1];
        // A length under the header size cannot hold a query. The connection closes without a
        // logged failure.
        if (length < kHeaderSize) break;

        // A message begun in time is read and answered whole, each stage with its own bound.
        deadline.restart();
        // At most 65,535 bytes, since the length comes from two bytes.
        std::vector<std::uint8_t> message(length);
        auto body = co_await read_exact(stream, deadline, asio::buffer(message), false);
        if (body.end == ReadEnd::Silent) break;
        if (body.end == ReadEnd::Failed) {
            failure = body.ec;
            break;
        }

        auto reply = process_query(*ctx, message, peer.address(), peer.port(), Transport::Tcp);
        if (!reply) continue;
        // A reply never passes 512 bytes, so its size always fits the 16-bit prefix.
        const std::uint16_t size = static_cast<std::uint16_t>(reply->size());
        const std::array<std::uint8_t, 2> out_prefix{static_cast<std::uint8_t>(size >> 8),
                                                     static_cast<std::uint8_t>(size)};
        // Prefix and reply go out in one gathered write.
        const std::array<asio::const_buffer, 2> out{asio::buffer(out_prefix),
                                                    asio::buffer(reply->bytes().data(), reply->size())};
        deadline.restart();
        auto [ec, n] = co_await asio::async_write(stream, out, kTuple);
        if (ec) {
            failure = deadline.as_timeout_if_expired(ec);
            break;
        }
        // The trim runs only after the reply has been written.
        if (ctx->limiter->take_trim_request()) give_back_free_memory();
    }
    if (failure)
        LURK_DEBUG(kLog, "TCP connection error", log::debug("e", debug_io_error(failure)),
                   log::display("src", endpoint_text(peer)));
    boost::system::error_code ignored;
    // Every path out of the loop ends here, and a close error is ignored.
    stream.close(ignored);
}

namespace {

constinit TaskKind kTcpConnectionTask{kLog, "dns_tcp_connection"};
constinit TaskKind kTcpAcceptTask{kLog, "dns_tcp_accept_loop"};
constinit TaskKind kUdpTask{kLog, "dns_udp_loop"};

// Whether the task running the UDP loop has been cancelled from outside (the `all` mode ending).
asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

// One round's datagrams and replies, reused for the life of the loop.
struct UdpRound {
    std::array<std::array<std::uint8_t, kUdpBufferSize>, kUdpBatch> data;
    std::array<sockaddr_storage, kUdpBatch> from;
    std::array<iovec, kUdpBatch> in_iov;
    std::array<mmsghdr, kUdpBatch> in;
    std::array<DnsReply, kUdpBatch> replies;
    std::array<iovec, kUdpBatch> out_iov;
    std::array<mmsghdr, kUdpBatch> out;
    std::array<unsigned, kUdpBatch> answers;  // the datagram each reply answers

    UdpRound() {
        for (unsigned i = 0; i < kUdpBatch; ++i) {
            in_iov[i] = {data[i].data(), kUdpBufferSize};
            in[i] = {};
            in[i].msg_hdr.msg_name = &from[i];
            in[i].msg_hdr.msg_iov = &in_iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
            out[i] = {};
            out[i].msg_hdr.msg_iov = &out_iov[i];
            out[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // The kernel writes each source's length over the room given.
    void arm() {
        for (auto& m : in) {
            m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            m.msg_hdr.msg_flags = 0;
        }
    }
    udp::endpoint source(unsigned i) const {
        udp::endpoint ep;
        // Clamped to the endpoint's capacity before copying, and resize then takes the length the
        // kernel reported.
        const std::size_t len = std::min<std::size_t>(in[i].msg_hdr.msg_namelen, ep.capacity());
        std::memcpy(ep.data(), &from[i], len);
        ep.resize(len);
        return ep;
    }
};

boost::system::error_code errno_code(int err) {
    return {err, asio::error::get_system_category()};
}

}  // namespace

DatagramCalls kernel_datagram_calls() {
    // Both calls pass MSG_DONTWAIT, so they return EAGAIN instead of blocking the thread, and the
    // loop then waits through the socket.
    return {[](int fd, mmsghdr* m, unsigned n) { return ::recvmmsg(fd, m, n, MSG_DONTWAIT, nullptr); },
            [](int fd, mmsghdr* m, unsigned n) { return ::sendmmsg(fd, m, n, MSG_DONTWAIT); }};
}

// Loops until cancelled, returning operation_aborted or the failed wait's error. Each round
// receives up to kUdpBatch datagrams, answers them in order and sends the replies in as few calls
// as the kernel allows.
asio::awaitable<std::error_code> serve_udp(udp::socket socket, std::shared_ptr<const QueryContext> ctx,
                                           DatagramCalls calls, std::shared_ptr<RepeatedErrorLine> errors) {
    // A caller that passes no error line gets one private to this loop. run shares one line across
    // all its sockets.
    if (!errors) errors = std::make_shared<RepeatedErrorLine>(kLog, log::Level::Error, "UDP receive error");
    LoopPacer pacer(std::move(errors));
    auto executor = socket.get_executor();
    const int fd = socket.native_handle();
    auto round = std::make_unique<UdpRound>();
    // Counts datagrams (and repeated errors) since the loop last let other work run. At kUdpBatch
    // or more it checks for cancellation and reposts itself.
    unsigned since_yield = 0;
    for (;;) {
        // Drain what is queued without a trip through the reactor; wait only when the socket is dry,
        // and let other work on this thread run now and then under a flood.
        if (since_yield >= kUdpBatch) {
            since_yield = 0;
            if (co_await cancelled()) co_return boost::system::error_code(asio::error::operation_aborted);
            co_await asio::post(executor, asio::use_awaitable);
        }
        round->arm();
        const int received = calls.receive(fd, round->in.data(), kUdpBatch);
        if (received <= 0) {
            // A zero return reads no errno and is treated like EAGAIN.
            const int err = received < 0 ? errno : EAGAIN;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // Waits for readability only when the socket is dry. A failed wait returns when
                // cancelled and is otherwise paced and retried.
                auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
                if (wait_ec) {
                    if (co_await cancelled()) co_return wait_ec;
                    co_await pacer.failed(wait_ec);
                }
                continue;
            }
            co_await pacer.failed(errno_code(err));
            ++since_yield;  // an error that repeats must not keep the thread from its other work
            continue;
        }
        pacer.succeeded();
        const unsigned count = static_cast<unsigned>(received);
        since_yield += count;

        unsigned replies = 0;
        {
            log::LineBatch lines;
            for (unsigned i = 0; i < count; ++i) {
                const udp::endpoint src = round->source(i);
                auto reply = process_query(*ctx, Bytes(round->data[i].data(), round->in[i].msg_len), src.address(),
                                           src.port(), Transport::Udp);
                if (!reply) continue;
                // Copied into the round, because the local reply ends with this iteration and
                // out_iov must point at bytes that live until sendmmsg.
                round->replies[replies] = *reply;
                // iov_base is not const; sendmmsg only reads through it.
                round->out_iov[replies] = {const_cast<std::uint8_t*>(round->replies[replies].bytes().data()),
                                           reply->size()};
                // The reply goes back to the address the datagram came from, and answers[] keeps
                // the datagram index for logging a failed send.
                round->out[replies].msg_hdr.msg_name = &round->from[i];
                round->out[replies].msg_hdr.msg_namelen = round->in[i].msg_hdr.msg_namelen;
                round->answers[replies] = i;
                ++replies;
            }
        }  // the batch's lines are written here, before its replies leave

        // What one call leaves unsent goes with the next; a reply the kernel refuses is logged and
        // skipped, as a single send's failure would be.
        unsigned sent = 0;
        while (sent < replies) {
            // With 5 replies and a return of 3, the next call starts at out[3] with 2 left.
            const int n = calls.send(fd, &round->out[sent], replies - sent);
            if (n > 0) {
                sent += static_cast<unsigned>(n);
                continue;
            }
            const int err = n < 0 ? errno : EAGAIN;
            if (err == EINTR) continue;
            boost::system::error_code ec = errno_code(err);
            if (err == EAGAIN || err == EWOULDBLOCK) {
                auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_write, kTuple);
                if (!wait_ec) continue;
                if (co_await cancelled()) co_return wait_ec;
                ec = wait_ec;
            }
            LURK_DEBUG(kLog, "Failed to send response", log::debug("e", debug_io_error(ec)),
                       log::display("src", endpoint_text(round->source(round->answers[sent]))));
            // The failing reply is skipped, so one bad destination cannot stall the rest of the
            // batch.
            ++sent;
        }
        // Once the batch is answered: the trim takes milliseconds.
        if (ctx->limiter->take_trim_request()) give_back_free_memory();
    }
}

asio::awaitable<std::error_code> DnsServer::run() {
    auto executor = co_await asio::this_coro::executor;
    const udp::endpoint& addr = impl_->config.addr;
    boost::system::error_code ec;

    // One socket per context: the kernel spreads sources over them and every socket answers on
    // its own thread.
    std::vector<udp::socket> sockets;
    // One UDP socket is opened per listener executor, all bound to addr.
    if (ec = open_udp_group(sockets, listener_executors(executor), addr); ec) co_return ec;
    // Read back from the socket so that port 0 resolves to the port actually bound.
    const udp::endpoint bound = sockets.front().local_endpoint(ec);
    if (ec) co_return ec;
    LURK_INFO(kLog, "DNS server listening (UDP)", log::display("addr", endpoint_text(bound)));

    // One immutable copy of the context, shared by the accept loop's handler and every UDP loop.
    auto ctx = std::make_shared<const QueryContext>(impl_->ctx);
    if (impl_->config.tcp) {
        tcp::acceptor acceptor(executor);
        // An ephemeral UDP port (tests) is matched by the same TCP port.
        const tcp::endpoint tcp_addr(bound.address(), bound.port());
        if (ec = open_listener(acceptor, tcp_addr); ec) co_return ec;
        LURK_INFO(kLog, "DNS server listening (TCP)", log::display("addr", endpoint_text(tcp_addr)));
        // One listening socket: its connections are dealt over the contexts.
        asio::co_spawn(executor,
                       accept_loop(std::move(acceptor), ConnectionHome::Dealt,
                                   std::make_shared<RepeatedErrorLine>(kLog, log::Level::Error, "TCP accept error"),
                                   kTcpConnectionTask,
                                   [ctx, bounds = impl_->tcp_bounds](tcp::socket stream, tcp::endpoint peer) {
                                       return handle_dns_tcp_connection(std::move(stream), peer, ctx, bounds);
                                   }),
                       report_escape(kTcpAcceptTask));
    }

    auto errors = std::make_shared<RepeatedErrorLine>(kLog, log::Level::Error, "UDP receive error");
    // ctx and errors are captured by reference, which holds because run's frame lives while
    // serve_group is awaited. Each serve_udp takes its own copies of the shared pointers.
    co_return co_await serve_group(std::move(sockets), kUdpTask, [&ctx, &errors](udp::socket s) {
        return serve_udp(std::move(s), ctx, kernel_datagram_calls(), errors);
    });
}

}  // namespace lurk::dns
