// Session reads and writes over a real loopback TCP connection (the socket options they use,
// MSG_MORE and cancellation, behave differently on socket pairs).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "tcp/session.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using lurk::tcp::Session;
using lurk::tcp::SessionError;

// A connected pair: `server` for the session, `client` as the peer.
struct Pair {
    asio::io_context io;
    tcp::socket server{io}, client{io};
    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
    }
    template <class F>
    auto run(F body) {
        auto fut = asio::co_spawn(io, body(), asio::use_future);
        io.run();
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
        const auto start = std::chrono::steady_clock::now();
        auto out = p.run([&]() -> asio::awaitable<std::string> {
            Session s(std::move(p.server), tcp::endpoint(), {std::chrono::milliseconds(200), 64});
            std::string result;
            for (int i = 0; i < 2; ++i) {  // a second read reuses the session's timer
                auto got = co_await s.read();
                if (!got) co_return result + got.error().debug();
                result.append(reinterpret_cast<const char*>(got->data()), got->size());
            }
            co_return result;
        });
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out, r.want + (r.sent.empty() ? "" : "InvalidProtocol(\"Read timeout\")"));
        EXPECT_GE(waited, std::chrono::milliseconds(190));
        EXPECT_LT(waited, std::chrono::seconds(3));
    }
}

}  // namespace
