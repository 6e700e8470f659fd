#include "net/deadline.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A connected loopback pair; `server` is the side the deadline watches.
struct Pair {
    asio::io_context io{1};
    tcp::socket server{io};
    tcp::socket client{io};
    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    // Starts a read on the watched side; the outcome lands in `result`.
    void read(std::optional<boost::system::error_code>& result) {
        server.async_read_some(asio::buffer(&byte, 1), [&result](boost::system::error_code ec, std::size_t) { result = ec; });
    }
    char byte = 0;
};

TEST(ConnectionDeadline, ClosesTheSocketWhenAStageOverruns) {
    Pair p;
    const auto start = std::chrono::steady_clock::now();  // before the deadline's clock starts
    lurk::ConnectionDeadline deadline(p.server, 50ms);
    std::optional<boost::system::error_code> result;
    p.read(result);
    p.io.run_for(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_TRUE(deadline.expired());
    EXPECT_EQ(deadline.as_timeout_if_expired(*result), boost::beast::error::timeout);
    EXPECT_FALSE(p.server.is_open());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ConnectionDeadline, EachRestartGivesTheNextStageTheWholeLimit) {
    Pair p;
    lurk::ConnectionDeadline deadline(p.server, 200ms);
    std::optional<boost::system::error_code> result;
    p.read(result);
    // Restarted every 20 ms for 300 ms, one and a half limits, with room for a late tick.
    asio::steady_timer tick(p.io);
    int ticks = 0;
    std::function<void(boost::system::error_code)> again = [&](boost::system::error_code) {
        deadline.restart();
        if (++ticks == 15) return;
        tick.expires_after(20ms);
        tick.async_wait(again);
    };
    again({});
    p.io.run_for(300ms);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(deadline.expired());
    const boost::system::error_code reset = asio::error::connection_reset;
    EXPECT_EQ(deadline.as_timeout_if_expired(reset), reset);  // other failures read as themselves
    p.io.restart();
    p.io.run_for(5s);  // no more restarts: the stage in force overruns
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(deadline.expired());
}

// Expiry while nothing is pending must still end the connection: the next operation fails at once
// instead of waiting unwatched.
TEST(ConnectionDeadline, AnOperationAfterExpiryFailsAtOnce) {
    Pair p;
    lurk::ConnectionDeadline deadline(p.server, 30ms);
    p.io.run_for(200ms);
    ASSERT_TRUE(deadline.expired());
    std::optional<boost::system::error_code> result;
    p.io.restart();
    p.read(result);
    p.io.run_for(100ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
}

// A cap earlier than the stage in force brings the close forward; a cap already passed begins no
// stage and leaves the deadline as it was.
TEST(ConnectionDeadline, RestartUntilACapClosesNoLaterThanTheCap) {
    Pair p;
    lurk::ConnectionDeadline deadline(p.server, 10s);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(deadline.restart_until(start + 60ms));
    std::optional<boost::system::error_code> result;
    p.read(result);
    p.io.run_for(3s);
    ASSERT_TRUE(result.has_value()) << "the cap did not bring the deadline forward";
    EXPECT_TRUE(deadline.expired());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

    Pair q;
    lurk::ConnectionDeadline open(q.server, 10s);
    EXPECT_FALSE(open.restart_until(std::chrono::steady_clock::now() - 1ms));
    EXPECT_GE(open.opened(), start);
    q.io.run_for(100ms);
    EXPECT_FALSE(open.expired());
    EXPECT_TRUE(q.server.is_open());
}

TEST(ConnectionDeadline, GoneBeforeItsTimeLeavesTheSocketAlone) {
    Pair p;
    { lurk::ConnectionDeadline deadline(p.server, 30ms); }
    p.io.run_for(150ms);
    EXPECT_TRUE(p.server.is_open());
}

}  // namespace
