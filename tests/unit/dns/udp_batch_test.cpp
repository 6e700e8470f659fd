// The UDP path in batches against the same datagrams handled one at a time: the same replies,
// events, log lines and counters, in the same order, whatever the kernel does with a batch.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dns/server.hpp"
#include "dns_test_util.hpp"
#include "log/log.hpp"
#include "net/text.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace lurk::dns {
namespace {

using namespace testing;

std::string without_times(const std::string& s) {
    static const std::regex time(R"re("timestamp":"[^"]*")re");
    return std::regex_replace(s, time, "\"timestamp\":\"\"");
}

std::vector<std::string> split_lines(const std::string& chunk) {
    std::vector<std::string> out;
    for (std::size_t start = 0, nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(without_times(chunk.substr(start, nl - start)));
    return out;
}

struct Datagram {
    udp::endpoint src;
    Msg bytes;
};

using Sent = std::pair<udp::endpoint, Msg>;

// What one run produced.
struct Outcome {
    std::vector<Sent> replies;        // in the order they left
    std::vector<std::string> writes;  // each write of the log, as written
    std::vector<std::string> events;  // JSON, times blanked
    std::uint64_t dns = 0, rate_drops = 0, dedup_drops = 0;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& w : writes)
            for (auto& l : split_lines(w)) out.push_back(std::move(l));
        return out;
    }
};

// A fresh server state: limiter on a clock that stands still, counters, queue.
struct World {
    asio::io_context telemetry_io;
    TelemetryChannel channel = make_telemetry_channel(telemetry_io.get_executor(), 1024,
                                                      std::make_shared<TelemetryStats>());
    std::shared_ptr<DetectionCounters> counters = std::make_shared<DetectionCounters>();
    std::shared_ptr<const QueryContext> ctx = std::make_shared<const QueryContext>(QueryContext{
        "node-7", channel.sink,
        std::make_shared<RateLimiter>(110, 25, 60, [] { return RateLimiter::Instant{std::chrono::hours(5)}; }),
        counters});

    void collect(Outcome& out) {
        for (;;) {
            DetectionEvent e;
            auto f = asio::co_spawn(channel.receiver.executor(),
                                    channel.receiver.receive(e, std::chrono::milliseconds(1)), asio::use_future);
            telemetry_io.restart();
            telemetry_io.run();
            if (f.get() != DetectionReceiver::Status::Event) break;
            out.events.push_back(without_times(e.to_json()));
        }
        out.dns = counters->dns.load();
        out.rate_drops = counters->rate_drops.load();
        out.dedup_drops = counters->dedup_drops.load();
    }
};

struct LogWrites {
    std::mutex m;
    std::vector<std::string> writes;
    LogWrites() {
        log::install({"lurkmere_sink::dns=debug", true, false}, {});
        log::set_writer([this](std::string_view w) {
            std::lock_guard g(m);
            writes.emplace_back(w);
        });
    }
    ~LogWrites() { log::set_writer({}); }
    std::size_t count() {
        std::lock_guard g(m);
        return writes.size();
    }
    std::vector<std::string> take() {
        std::lock_guard g(m);
        return std::exchange(writes, {});
    }
};

// Stands in for recvmmsg and sendmmsg. Receiving hands out the datagrams in order, as many as
// asked, cut to the buffer as the kernel cuts them; once they are gone it stops the loop's context.
// Each send call follows the next step of the script: a non-negative step accepts at most that
// many messages, a negative one fails with that errno; with no step left it accepts all.
struct FakeKernel {
    const std::vector<Datagram>& in;
    std::deque<int> receive_script{};
    std::deque<int> send_script{};
    asio::io_context* io = nullptr;
    LogWrites* logs = nullptr;
    std::size_t next = 0;
    std::vector<unsigned> receive_counts{}, send_counts{};
    std::vector<std::size_t> writes_at_send{};  // log writes made when each send call came
    std::vector<Sent> sent{};

    int receive(mmsghdr* m, unsigned n) {
        receive_counts.push_back(n);
        if (!receive_script.empty()) {
            errno = -receive_script.front();
            receive_script.pop_front();
            return -1;
        }
        if (next == in.size()) {
            io->stop();
            errno = EAGAIN;
            return -1;
        }
        unsigned k = 0;
        for (; k < n && next < in.size(); ++k, ++next) {
            const Datagram& d = in[next];
            msghdr& h = m[k].msg_hdr;
            EXPECT_GE(h.msg_namelen, d.src.size());
            std::memcpy(h.msg_name, d.src.data(), d.src.size());
            h.msg_namelen = static_cast<socklen_t>(d.src.size());
            const std::size_t len = std::min(d.bytes.size(), h.msg_iov[0].iov_len);
            std::memcpy(h.msg_iov[0].iov_base, d.bytes.data(), len);
            m[k].msg_len = static_cast<unsigned>(len);
        }
        return static_cast<int>(k);
    }

    int send(mmsghdr* m, unsigned n) {
        send_counts.push_back(n);
        writes_at_send.push_back(logs->count());
        int step = INT_MAX;
        if (!send_script.empty()) {
            step = send_script.front();
            send_script.pop_front();
        }
        if (step < 0) {
            errno = -step;
            return -1;
        }
        const unsigned k = std::min(n, static_cast<unsigned>(step));
        for (unsigned i = 0; i < k; ++i) {
            const msghdr& h = m[i].msg_hdr;
            udp::endpoint to;
            std::memcpy(to.data(), h.msg_name, h.msg_namelen);
            to.resize(h.msg_namelen);
            const auto* p = static_cast<const std::uint8_t*>(h.msg_iov[0].iov_base);
            sent.emplace_back(to, Msg(p, p + h.msg_iov[0].iov_len));
        }
        return static_cast<int>(k);
    }
};

udp::endpoint at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// 150 datagrams: new names from four sources until their per-source rate (25) and the global rate
// (110) run out, repeats of the name just reported, and among them ANY with EDNS, an IPv6
// source, two that do not parse and one longer than 512 bytes.
std::vector<Datagram> table() {
    std::vector<Datagram> d;
    for (int i = 0; i < 150; ++i) {
        const std::string src = "192.0.2." + std::to_string(10 + i % 4);
        const auto id = static_cast<std::uint16_t>(i);
        switch (i % 10) {
            case 3: d.push_back({d.back().src, query(id, "n" + std::to_string(i - 1) + ".decoy.test", 1)}); break;
            case 5: d.push_back({at(src.c_str(), 2000), query(id, "Any.Decoy.test", 255, true)}); break;
            case 6: d.push_back({at("2001:db8::7", 53000), query(id, "v6-" + std::to_string(i) + ".decoy.test", 28)}); break;
            case 7: d.push_back({at(src.c_str(), 3000), i % 20 == 7 ? repeat(0, 11) : header(id, 0)}); break;
            case 8:
                d.push_back({at(src.c_str(), 4000), cat({query(id, "long" + std::to_string(i), 16), repeat(0xAB, 600)})});
                break;
            default: d.push_back({at(src.c_str(), 1000), query(id, "n" + std::to_string(i) + ".decoy.test", 1)});
        }
    }
    return d;
}

class UdpBatch : public ::testing::Test {
protected:
    LogWrites logs;
    const std::vector<Datagram> datagrams = table();

    // Each datagram through process_query alone, as the path handled them before batching.
    Outcome singly() {
        World w;
        Outcome out;
        for (const auto& d : datagrams) {
            const std::size_t len = std::min<std::size_t>(d.bytes.size(), 512);
            auto reply = process_query(*w.ctx, Bytes(d.bytes.data(), len), d.src.address(), d.src.port(),
                                       Transport::Udp);
            if (reply) out.replies.emplace_back(d.src, Msg(reply->bytes().begin(), reply->bytes().end()));
        }
        out.writes = logs.take();
        w.collect(out);
        return out;
    }

    Outcome batched(FakeKernel& kernel) {
        World w;
        asio::io_context io;  // goes first, with the loop's frame, which holds the world's queue
        kernel.io = &io;
        kernel.logs = &logs;
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        // Only its readiness is used: never readable (nothing is sent to it), always writable.
        udp::socket socket(io);
        socket.assign(udp::v4(), fds[0]);
        DatagramCalls calls{[&](int, mmsghdr* m, unsigned n) { return kernel.receive(m, n); },
                            [&](int, mmsghdr* m, unsigned n) { return kernel.send(m, n); }};
        asio::co_spawn(io, serve_udp(std::move(socket), w.ctx, calls), asio::detached);
        io.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(io.stopped()) << "the loop did not come back for more datagrams";
        ::close(fds[1]);
        Outcome out;
        out.replies = kernel.sent;
        out.writes = logs.take();
        w.collect(out);
        return out;
    }
};

TEST_F(UdpBatch, SameRepliesEventsLinesAndCountsAsOneAtATime) {
    const Outcome one = singly();
    // Every datagram logs one line (DEBUG included), so line i belongs to datagram i.
    ASSERT_EQ(one.lines().size(), datagrams.size());
    ASSERT_GT(one.rate_drops, 0u);
    ASSERT_GT(one.dedup_drops, 0u);

    FakeKernel kernel{datagrams};
    const Outcome many = batched(kernel);

    EXPECT_EQ(kernel.receive_counts, (std::vector<unsigned>{64, 64, 64, 64}));
    EXPECT_EQ(many.replies, one.replies);
    EXPECT_EQ(many.events, one.events);
    EXPECT_EQ(many.lines(), one.lines());
    EXPECT_EQ(many.dns, one.dns);
    EXPECT_EQ(many.rate_drops, one.rate_drops);
    EXPECT_EQ(many.dedup_drops, one.dedup_drops);
    // One write per batch (datagrams 0-63, 64-127, 128-149), each before the batch's replies leave.
    const auto all = one.lines();
    ASSERT_EQ(many.writes.size(), 3u);
    EXPECT_EQ(kernel.writes_at_send, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(split_lines(many.writes[0]), std::vector<std::string>(all.begin(), all.begin() + 64));
    EXPECT_EQ(split_lines(many.writes[2]), std::vector<std::string>(all.begin() + 128, all.end()));
}

TEST_F(UdpBatch, PartialSendsFinishAndAFailedReplyIsLoggedAndSkipped) {
    const Outcome one = singly();
    std::size_t first_round = 0;  // replies to datagrams 0-63
    for (std::size_t i = 0; i < 64; ++i)
        if (one.lines()[i].find("\"DNS query received\"") != std::string::npos) ++first_round;
    ASSERT_GT(first_round, 20u);
    const unsigned r = static_cast<unsigned>(first_round);

    // The first receive fails; of the first batch's replies 10 go, then the socket is full, then
    // the 11th is refused, then 5 go, then the rest.
    FakeKernel kernel{datagrams, {-ENOMEM}, {10, -EAGAIN, -EPERM, 5}};
    const Outcome many = batched(kernel);

    ASSERT_GE(kernel.send_counts.size(), 5u);
    EXPECT_EQ(std::vector<unsigned>(kernel.send_counts.begin(), kernel.send_counts.begin() + 5),
              (std::vector<unsigned>{r, r - 10, r - 10, r - 11, r - 16}));
    auto expected = one.replies;
    const Sent refused = expected[10];
    expected.erase(expected.begin() + 10);
    EXPECT_EQ(many.replies, expected);
    EXPECT_EQ(many.events, one.events);

    // The receive error comes first and the send failure right after the first batch's lines; the
    // rest is as before.
    auto lines = many.lines();
    ASSERT_EQ(lines.size(), one.lines().size() + 2);
    EXPECT_NE(lines[0].find("\"level\":\"ERROR\",\"fields\":{\"message\":\"UDP receive error\""), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("code: 12"), std::string::npos) << lines[0];
    const std::string& failed = lines[65];
    EXPECT_NE(failed.find("\"level\":\"DEBUG\",\"fields\":{\"message\":\"Failed to send response\""), std::string::npos)
        << failed;
    EXPECT_NE(failed.find("code: 1,"), std::string::npos) << failed;
    EXPECT_NE(failed.find("\"src\":\"" + endpoint_text(refused.first) + "\""), std::string::npos) << failed;
    lines.erase(lines.begin() + 65);
    lines.erase(lines.begin());
    EXPECT_EQ(lines, one.lines());
}

}  // namespace
}  // namespace lurk::dns
