#include "net/deadline.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <gtest/gtest.h>

#include "net/clock.hpp"
#include "support/manual_clock.hpp"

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

// On the steady clock the tests below assert only what a slow machine cannot change; the bounds
// themselves are checked on a manual clock installed on the pair's context.
struct ClockedPair : Pair {
    std::shared_ptr<lurk::test::ManualClock> clock = std::make_shared<lurk::test::ManualClock>();
    ClockedPair() { lurk::install_context_clock(io, clock); }
    void advance(std::chrono::steady_clock::duration d) { clock->advance(d, io); }
};

TEST(ConnectionDeadline, EachRestartGivesTheNextStageTheWholeLimit) {
    ClockedPair p;
    lurk::ConnectionDeadline deadline(p.server, 200ms);
    std::optional<boost::system::error_code> result;
    p.read(result);
    // Restarted every 20 ms for 300 ms, one and a half limits.
    for (int tick = 0; tick < 15; ++tick) {
        p.advance(20ms);
        deadline.restart();
    }
    p.advance(199ms);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(deadline.expired());
    const boost::system::error_code reset = asio::error::connection_reset;
    EXPECT_EQ(deadline.as_timeout_if_expired(reset), reset);  // other failures read as themselves
    p.advance(1ms);  // no more restarts: the stage in force overruns
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(deadline.expired());
}

// Expiry while nothing is pending must still end the connection: the next operation fails at once
// instead of waiting unwatched.
TEST(ConnectionDeadline, AnOperationAfterExpiryFailsAtOnce) {
    ClockedPair p;
    lurk::ConnectionDeadline deadline(p.server, 30ms);
    p.advance(30ms);
    ASSERT_TRUE(deadline.expired());
    std::optional<boost::system::error_code> result;
    p.read(result);
    p.advance(0ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
}

// A cap earlier than the stage in force brings the close forward; a cap already passed begins no
// stage and leaves the deadline as it was.
TEST(ConnectionDeadline, RestartUntilACapClosesNoLaterThanTheCap) {
    ClockedPair p;
    lurk::ConnectionDeadline deadline(p.server, 10s);
    ASSERT_TRUE(deadline.restart_until(p.clock->now() + 60ms));
    std::optional<boost::system::error_code> result;
    p.read(result);
    p.advance(59ms);
    EXPECT_FALSE(result.has_value());
    p.advance(1ms);
    ASSERT_TRUE(result.has_value()) << "the cap did not bring the deadline forward";
    EXPECT_TRUE(deadline.expired());

    ClockedPair q;
    lurk::ConnectionDeadline open(q.server, 10s);
    const auto opened = q.clock->now();
    EXPECT_FALSE(open.restart_until(opened - 1ms));
    EXPECT_FALSE(open.restart_until(opened));  // a cap that is now has passed
    EXPECT_EQ(open.opened(), opened);
    q.advance(9999ms);
    EXPECT_FALSE(open.expired());
    EXPECT_TRUE(q.server.is_open());
    q.advance(1ms);  // the first stage, left as it was, still ends on time
    EXPECT_TRUE(open.expired());
}

// The deadline keeps the time of its socket's context clock: a test's clock runs every stage, the
// alarm's early firing and a cap, in fake time.
TEST(ConnectionDeadline, KeepsTheTimeOfTheContextClock) {
    Pair p;
    auto clock = std::make_shared<lurk::test::ManualClock>();
    lurk::install_context_clock(p.io, clock);
    lurk::ConnectionDeadline deadline(p.server, 30s);
    EXPECT_EQ(deadline.opened(), clock->now());
    std::optional<boost::system::error_code> result;
    p.read(result);
    clock->advance(29s, p.io);
    EXPECT_EQ(deadline.restart(), clock->now());
    // The alarm comes at 30 s, finds the stage moved to 59 s and waits on.
    clock->advance(29s, p.io);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(deadline.expired());
    ASSERT_TRUE(deadline.restart_until(clock->now() + 5s));
    clock->advance(4999ms, p.io);
    EXPECT_FALSE(result.has_value()) << "closed before the cap";
    clock->advance(1ms, p.io);
    ASSERT_TRUE(result.has_value()) << "the cap did not close the socket";
    EXPECT_TRUE(deadline.expired());
    EXPECT_EQ(deadline.as_timeout_if_expired(*result), boost::beast::error::timeout);
    EXPECT_FALSE(p.server.is_open());
}

TEST(ConnectionDeadline, GoneBeforeItsTimeLeavesTheSocketAlone) {
    Pair p;
    { lurk::ConnectionDeadline deadline(p.server, 30ms); }
    p.io.run_for(150ms);
    EXPECT_TRUE(p.server.is_open());
}

}  // namespace
