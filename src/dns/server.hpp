#pragma once
// The DNS tripwire server: UDP receive loop plus optional DNS over TCP on port 53.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns/rate_limit.hpp"
#include "dns/reply.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/sink.hpp"
#include "util/bytes.hpp"

namespace lurk {
class RepeatedErrorLine;
}

namespace lurk::dns {

struct DnsServerConfig {
    boost::asio::ip::udp::endpoint addr;  // (bind, 53)
    bool tcp = true;
    std::string node_id;
};

// How long a DNS-over-TCP connection may take. Each read (a length prefix, a message) and each
// write of a reply has `stage` to complete; no message is begun once `lifetime` has passed since
// the accept, but one begun before is still read and answered.
struct TcpBounds {
    std::chrono::steady_clock::duration stage = std::chrono::seconds(5);
    std::chrono::steady_clock::duration lifetime = std::chrono::minutes(2);
};

class DnsServerImpl;

class DnsServer {
public:
    static DnsServer create(DnsServerConfig config, TelemetrySink telemetry, std::uint64_t rate_global,
                            std::uint64_t rate_per_ip, std::uint64_t dedup_window,
                            std::shared_ptr<DetectionCounters> counters, TcpBounds tcp_bounds = {});
    // Returns only with an I/O error (a failed bind).
    boost::asio::awaitable<std::error_code> run();

private:
    explicit DnsServer(std::shared_ptr<DnsServerImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<DnsServerImpl> impl_;
};

enum class Transport : std::uint8_t { Udp, Tcp };

// What every query of both paths shares.
struct QueryContext {
    std::string node_id;
    TelemetrySink telemetry;
    std::shared_ptr<RateLimiter> limiter;
    std::shared_ptr<DetectionCounters> counters;
};

// One received message through parse, limiter, log, count and report: the reply to send, or
// nothing when the query gets no answer.
std::optional<DnsReply> process_query(const QueryContext& ctx, Bytes message,
                                      const boost::asio::ip::address& client_ip, std::uint16_t client_port,
                                      Transport transport);

// One DNS-over-TCP connection: length-prefixed queries answered in turn until the peer leaves, a
// bound of `bounds` passes or a frame is too short to be a message.
boost::asio::awaitable<void> handle_dns_tcp_connection(boost::asio::ip::tcp::socket stream,
                                                       boost::asio::ip::tcp::endpoint peer,
                                                       std::shared_ptr<const QueryContext> ctx, TcpBounds bounds);

// Datagrams one system call moves each way on the UDP path.
inline constexpr unsigned kUdpBatch = 64;

// The two system calls of the UDP path, as recvmmsg and sendmmsg without waiting: the number of
// messages moved, or -1 with errno. Tests stand in for the kernel here.
struct DatagramCalls {
    std::function<int(int fd, mmsghdr* messages, unsigned count)> receive;
    std::function<int(int fd, mmsghdr* messages, unsigned count)> send;
};
DatagramCalls kernel_datagram_calls();

// Answers the datagrams arriving on `socket` (non-blocking) in batches: each batch's queries go
// through process_query in the order received, their log lines leave in one write before the
// replies do, and the replies leave together. Receive errors are paced and their lines limited
// like accept errors (`errors` is the group's line; a loop of its own makes one). Returns only
// when cancelled, with the error.
boost::asio::awaitable<std::error_code> serve_udp(boost::asio::ip::udp::socket socket,
                                                  std::shared_ptr<const QueryContext> ctx, DatagramCalls calls,
                                                  std::shared_ptr<RepeatedErrorLine> errors = nullptr);

}  // namespace lurk::dns
