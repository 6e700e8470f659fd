// How long a DNS-over-TCP connection may take: each read and write has its own bound, no message is
// begun after the connection's lifetime, and one begun before it is still answered. The connection
// keeps time on a manual clock, so each bound is checked at its exact time.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "dns/server.hpp"
#include "dns_test_util.hpp"
#include "log/log.hpp"
#include "support/served_connection.hpp"

namespace lurk::dns {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using boost::asio::ip::tcp;
using lurk::testing::ServedConnection;

std::string framed(const Msg& m) {
    std::string out{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)};
    out.append(m.begin(), m.end());
    return out;
}

class DnsTcpBounds : public ::testing::Test {
protected:
    void SetUp() override {
        log::install({"lurkmere_sink::dns=debug", true, false}, [](std::string_view) {});
        log::set_writer([this](std::string_view l) { lines_.emplace_back(l); });
    }
    void TearDown() override {
        log::set_writer({});
        log::install({"", false, false}, [](std::string_view) {});
    }

    ServedConnection::Serve serve(TcpBounds bounds) {
        return [this, bounds](tcp::socket s) {
            return handle_dns_tcp_connection(std::move(s), ServedConnection::peer(), ctx_, bounds);
        };
    }
    // One query, framed, and its framed reply; false when the connection ends first.
    static bool ask(ServedConnection& c, std::uint16_t id) {
        if (!c.send(framed(query(id, "bounds.test", 1)))) return false;
        auto prefix = c.read(2);
        if (!prefix) return false;
        const std::size_t n = std::size_t(std::uint8_t((*prefix)[0])) << 8 | std::uint8_t((*prefix)[1]);
        auto reply = c.read(n);
        return reply && reply->size() >= 2 && std::uint8_t((*reply)[0]) == id >> 8 && std::uint8_t((*reply)[1]) == (id & 0xff);
    }
    std::size_t logged(std::string_view fragment) {
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(fragment) != std::string::npos;
        return n;
    }

    boost::asio::io_context io_;
    TelemetryChannel channel_ = make_telemetry_channel(io_.get_executor(), 100000, std::make_shared<TelemetryStats>());
    std::shared_ptr<const QueryContext> ctx_ = std::make_shared<const QueryContext>(QueryContext{
        "node-1", channel_.sink, std::make_shared<RateLimiter>(1'000'000'000, 1'000'000'000, 0),
        std::make_shared<DetectionCounters>()});
    std::vector<std::string> lines_;
};

TEST_F(DnsTcpBounds, AnIdleConnectionEndsSilentlyAfterOneStage) {
    ServedConnection c(serve({100ms, std::chrono::hours(1)}));
    ASSERT_TRUE(ask(c, 0x0101));
    const auto asked = c.now();
    EXPECT_FALSE(c.closed_within(99ms));
    EXPECT_TRUE(c.closed_within(1ms));
    const auto end = c.ended_within(0ms);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end - asked, 100ms);
    EXPECT_EQ(logged("TCP connection error"), 0u);
}

// Every read has the whole stage: a prefix and a message that each take most of it, over and over,
// are answered although together they take far longer.
TEST_F(DnsTcpBounds, EachReadHasAStageOfItsOwn) {
    ServedConnection c(serve({400ms, std::chrono::hours(1)}));
    for (std::uint16_t id = 1; id <= 3; ++id) {
        const std::string frame = framed(query(id, "bounds.test", 1));
        c.wait(399ms);
        ASSERT_TRUE(c.send(frame.substr(0, 2)));
        c.wait(399ms);
        ASSERT_TRUE(c.send(frame.substr(2)));
        auto prefix = c.read(2);
        ASSERT_TRUE(prefix) << "query " << id << " was not answered";
        ASSERT_TRUE(c.read(std::size_t(std::uint8_t((*prefix)[0])) << 8 | std::uint8_t((*prefix)[1])));
    }
}

// A client that keeps asking within every stage is still closed once the lifetime has passed.
TEST_F(DnsTcpBounds, TheLifetimeEndsABusyConnection) {
    ServedConnection c(serve({2s, 300ms}));
    int answered = 0;
    for (std::uint16_t id = 1; id <= 200 && ask(c, id); ++id) {
        ++answered;
        c.wait(20ms);
    }
    const auto end = c.ended_within(3s);
    ASSERT_TRUE(end) << "the connection outlived its lifetime";
    EXPECT_EQ(*end - c.opened(), 300ms);  // the lifetime ended it, not a stage
    EXPECT_EQ(answered, 15);              // asked at 0, 20, ... 280 ms
    EXPECT_EQ(logged("TCP connection error"), 0u);
}

// A message whose prefix arrived before the lifetime ended is read and answered; then no further
// message is begun.
TEST_F(DnsTcpBounds, AMessageBegunInTimeIsAnswered) {
    ServedConnection c(serve({2s, 200ms}));
    const std::string frame = framed(query(0x0A0B, "late.bounds.test", 1));
    ASSERT_TRUE(c.send(frame.substr(0, 7)));
    c.wait(400ms);
    ASSERT_TRUE(c.send(frame.substr(7)));
    auto prefix = c.read(2, 3s);
    ASSERT_TRUE(prefix) << "the message begun in time was not answered";
    ASSERT_TRUE(c.read(std::size_t(std::uint8_t((*prefix)[0])) << 8 | std::uint8_t((*prefix)[1])));
    EXPECT_TRUE(c.closed_within(0ms));
}

// A client that sends queries and never reads the replies is closed one stage after the server's
// write stalls, and the stalled write is logged as a timed-out connection.
TEST_F(DnsTcpBounds, AStalledReplyEndsTheConnectionAfterOneStage) {
    ServedConnection c(serve({200ms, std::chrono::hours(1)}), [](int client, int server) {
        const int small = 4096;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    std::string burst;
    for (std::uint16_t id = 0; id < 4000; ++id) burst += framed(query(id, "stall.bounds.test", 1));
    // Once the server stops reading, the client's send waits until the server closes.
    const auto sent = c.now();
    EXPECT_FALSE(c.send(burst)) << "the server read every query of a client that reads no reply";
    const auto end = c.ended_within(0ms);
    ASSERT_TRUE(end) << "a client that never reads held the connection";
    EXPECT_EQ(*end - sent, 200ms);
    EXPECT_EQ(logged("TCP connection error"), 1u);
    EXPECT_EQ(logged("timeout"), 1u);
}

}  // namespace
}  // namespace lurk::dns
