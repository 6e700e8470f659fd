// Session reads and writes over a real loopback TCP connection (the socket options they use,
// MSG_MORE and cancellation, behave differently on socket pairs). The session keeps time on a manual
// clock: its time-outs come exactly when a test lets the clock reach them, and never because the
// machine was slow.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/manual_clock.hpp"
#include "tcp/session.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using lurk::tcp::Session;
using lurk::tcp::SessionError;

// A connected pair: `server` for the session, `client` as the peer.
struct Pair {
    asio::io_context io;
    std::shared_ptr<lurk::test::ManualClock> clock = std::make_shared<lurk::test::ManualClock>();
    tcp::socket server{io}, client{io};
    // small_buffers: both socket buffers on the session's way out are kept small, so a peer that
    // never reads stops a write after a few kilobytes.
    explicit Pair(bool small_buffers = false) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        if (small_buffers) {
            client.open(tcp::v4());
            client.set_option(asio::socket_base::receive_buffer_size(4096));
        }
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
        if (small_buffers) server.set_option(asio::socket_base::send_buffer_size(4096));
        lurk::install_context_clock(io, clock);
    }
    // Waits (in real time, as an outcome) until `n` bytes the client sent can be read by the session.
    void arrived(std::size_t n) {
        for (int i = 0; i < 500 && server.available() < n; ++i) {
            pollfd p{server.native_handle(), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        ASSERT_GE(server.available(), n);
    }
    // Stands: the clock never moves, so no time-out comes however long the I/O takes. Jumps:
    // whenever nothing is ready to run the clock moves to the next time due, for a peer that does
    // nothing more (every byte it sent has arrived), whose session waits only for its time-outs.
    enum class Time { Stands, Jumps };
    template <class F>
    auto run(F body, Time time = Time::Stands) {
        auto fut = asio::co_spawn(io, body(), asio::use_future);
        if (time == Time::Jumps) {
            for (int step = 0; step < 100000 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++step) {
                io.restart();
                io.poll();
                if (auto next = clock->next_due(); next && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    clock->move_to(*next);
            }
        }
        io.restart();
        io.run_for(std::chrono::seconds(20));
        if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // A session stuck in I/O fails the test rather than hanging it.
            std::fprintf(stderr, "the session was still waiting after 20 s\n");
            std::abort();
        }
        return fut.get();
    }
};

TEST(SessionIo, LastWriteArrivesWholeThenTheConnectionCloses) {
    for (std::size_t size : {std::size_t{1}, std::size_t{150}, std::size_t{4} << 20}) {
        SCOPED_TRACE(size);
        Pair p;
        const std::string payload(size, 'z');
        std::string got;
        std::thread reader([&] {
            boost::system::error_code ec;
            char buf[65536];
            for (;;) {
                std::size_t n = p.client.read_some(asio::buffer(buf), ec);
                if (ec) break;
                got.append(buf, n);
            }
            EXPECT_EQ(ec, asio::error::eof);
        });
        auto ec = p.run([&]() -> asio::awaitable<std::error_code> {
            Session s(std::move(p.server), tcp::endpoint(), {std::chrono::seconds(5), 64});
            co_return co_await s.write_last(payload);
        });
        reader.join();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got.size(), payload.size());
        EXPECT_EQ(got, payload);
    }
}

TEST(SessionIo, ReadsTimeOutAndKeepBytesThatCameInTime) {
    struct Row {
        const char* name;
        std::string sent;
        std::string want;  // bytes read, or the error's debug form
    };
    for (const Row& r : {Row{"silent peer", "", "InvalidProtocol(\"Read timeout\")"},
                         Row{"bytes before the deadline", "hello", "hello"}}) {
        SCOPED_TRACE(r.name);
        Pair p;
        if (!r.sent.empty()) asio::write(p.client, asio::buffer(r.sent));
        p.arrived(r.sent.size());
        const auto start = p.clock->now();
        auto out = p.run([&]() -> asio::awaitable<std::string> {
            Session s(std::move(p.server), tcp::endpoint(), {std::chrono::milliseconds(200), 64});
            std::string result;
            for (int i = 0; i < 2; ++i) {  // a second read reuses the session's timer
                auto got = co_await s.read();
                if (!got) co_return result + got.error().debug();
                result.append(reinterpret_cast<const char*>(got->data()), got->size());
            }
            co_return result;
        }, Pair::Time::Jumps);
        const auto waited = p.clock->now() - start;
        EXPECT_EQ(out, r.want + (r.sent.empty() ? "" : "InvalidProtocol(\"Read timeout\")"));
        EXPECT_EQ(waited, std::chrono::milliseconds(200));
    }
}

// A peer that sends but never reads: the write that finds no room fails after the read time-out,
// as a failed write does, and the session is stalled from then on: later writes fail at once and
// the next read reports the time-out at once, though the peer's bytes are waiting to be read.
TEST(SessionIo, WriteToAPeerThatNeverReadsTimesOutAndStallsTheSession) {
    using Kind = lurk::tcp::SessionError::Kind;
    enum class First { Write, WriteLast, WriteRequired };
    for (First first : {First::Write, First::WriteLast, First::WriteRequired}) {
        SCOPED_TRACE(static_cast<int>(first));
        Pair p(/*small_buffers=*/true);
        asio::write(p.client, asio::buffer(std::string("waiting bytes")));
        const std::string payload(8 << 20, 'x');
        const auto timed_out = std::make_error_code(std::errc::timed_out);
        std::error_code first_error;
        std::optional<SessionError> required_error;
        std::error_code later_write;
        std::string later_read;
        bool later_read_timed_out = false;
        std::chrono::steady_clock::duration first_took{}, later_took{};
        p.run([&]() -> asio::awaitable<void> {
            Session s(std::move(p.server), tcp::endpoint(), {std::chrono::milliseconds(200), 64});
            auto start = p.clock->now();
            if (first == First::Write) first_error = co_await s.write(payload);
            if (first == First::WriteLast) first_error = co_await s.write_last(payload);
            if (first == First::WriteRequired) {
                auto r = co_await s.write_required(payload);
                if (!r) required_error = r.error();
            }
            first_took = p.clock->now() - start;
            start = p.clock->now();
            later_write = co_await s.write(std::string_view("z"));
            auto got = co_await s.read();
            later_read = got ? std::string("bytes") : got.error().debug();
            later_read_timed_out = !got && got.error().is_read_timeout();
            later_took = p.clock->now() - start;
        }, Pair::Time::Jumps);
        if (first == First::WriteRequired) {
            ASSERT_TRUE(required_error.has_value());
            EXPECT_EQ(required_error->kind(), Kind::Io);
            EXPECT_EQ(required_error->io_error(), timed_out);
        } else {
            EXPECT_EQ(first_error, timed_out) << first_error.message();
        }
        EXPECT_EQ(first_took, std::chrono::milliseconds(200));
        EXPECT_EQ(later_write, timed_out);
        EXPECT_EQ(later_read, "InvalidProtocol(\"Read timeout\")");
        // Sessions that report what they captured on a time-out treat a stall the same way.
        EXPECT_TRUE(later_read_timed_out);
        EXPECT_EQ(later_took, std::chrono::steady_clock::duration::zero());
    }
}

// The time-out fires as an operation completes: the alarm's call runs after the operation has
// finished and before the session resumes, so there is nothing left to cancel. A time-out of zero
// stages it: the alarm's call is queued as the operation starts, and an operation that can finish
// at once (bytes waiting, room for the whole message) has finished by the time it runs. What
// completed counts; only what the time-out cut short fails.
TEST(SessionIo, ATimeOutAsTheOperationCompletesKeepsWhatCompleted) {
    enum class Op { Read, Write };
    struct Row {
        const char* name;
        Op op;
        std::string waiting;       // sent by the peer before the session starts
        std::size_t write_size;    // of the session's one write
        std::string want;          // bytes read, the write's error message, or the read's error
    };
    const std::string timed_out = std::make_error_code(std::errc::timed_out).message();
    for (const Row& r : {
             Row{"bytes that arrived as the timer fired", Op::Read, "arrived", 0, "arrived"},
             Row{"no bytes: the read times out", Op::Read, "", 0, "InvalidProtocol(\"Read timeout\")"},
             Row{"a whole send", Op::Write, "", 100, "ok"},
             Row{"a send cut short", Op::Write, "", 8 << 20, timed_out},
         }) {
        SCOPED_TRACE(r.name);
        Pair p(/*small_buffers=*/true);
        if (!r.waiting.empty()) asio::write(p.client, asio::buffer(r.waiting));
        p.arrived(r.waiting.size());
        auto out = p.run([&]() -> asio::awaitable<std::string> {
            Session s(std::move(p.server), tcp::endpoint(), {std::chrono::milliseconds(0), 64});
            if (r.op == Op::Write) {
                auto ec = co_await s.write(std::string(r.write_size, 'w'));
                co_return ec ? ec.message() : std::string("ok");
            }
            auto got = co_await s.read();
            co_return got ? std::string(reinterpret_cast<const char*>(got->data()), got->size()) : got.error().debug();
        });
        EXPECT_EQ(out, r.want);
    }
}

// Once its lifetime is over a session starts no read and no write, even with the peer's bytes
// waiting: a client that keeps data flowing would otherwise never meet the bound.
TEST(SessionIo, PastItsLifetimeASessionNeitherReadsNorWrites) {
    Pair p;
    auto& clock = p.clock;
    asio::write(p.client, asio::buffer(std::string("in time")));
    auto out = p.run([&]() -> asio::awaitable<std::string> {
        Session s(std::move(p.server), tcp::endpoint(), {std::chrono::seconds(5), 64});
        auto first = co_await s.read();
        std::string result = first ? std::string(reinterpret_cast<const char*>(first->data()), first->size())
                                   : first.error().debug();
        clock->move_to(clock->now() + lurk::tcp::kSessionLifetime - std::chrono::milliseconds(1));
        asio::write(p.client, asio::buffer(std::string("just in time")));
        auto second = co_await s.read();
        result += second ? " | bytes" : " | " + second.error().debug();
        clock->move_to(clock->now() + std::chrono::milliseconds(1));
        asio::write(p.client, asio::buffer(std::string("too late")));
        auto third = co_await s.read();
        result += third ? " | bytes" : " | " + third.error().debug();
        auto ec = co_await s.write(std::string_view("z"));
        result += " | " + ec.message();
        co_return result;
    });
    EXPECT_EQ(out, "in time | bytes | InvalidProtocol(\"Read timeout\") | " +
                       std::make_error_code(std::errc::timed_out).message());
}

}  // namespace
