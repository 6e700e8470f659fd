#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "log/log.hpp"
#include "net/accept.hpp"
#include "net/connection_table.hpp"
#include "net/listener.hpp"
#include "net/text.hpp"
#include "support/json_log_capture.hpp"
#include "support/manual_clock.hpp"

namespace lurk {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using namespace std::chrono_literals;

ConnectionSource source(const char* address) { return connection_source(make_address(address)); }

TEST(ConnectionTable, ASourceIsAnIpv4AddressOrAnIpv6Slash64) {
    struct Row {
        const char* address;
        const char* source;
    };
    const std::vector<Row> rows{
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},  // a listener on :: sees IPv4 peers so
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%1", "fe80::/64"},
        {"::1", "::/64"},
        {"::c000:207", "::/64"},  // IPv4-compatible, not mapped: an IPv6 address like any other
    };
    for (const Row& r : rows) EXPECT_EQ(source_text(source(r.address)), r.source) << r.address;
    EXPECT_EQ(source("::ffff:192.0.2.7"), source("192.0.2.7"));
    EXPECT_EQ(source("2001:db8:1:2::1"), source("2001:db8:1:2:8000::9"));
    EXPECT_NE(source("2001:db8:1:2::1"), source("2001:db8:1:3::1"));
    // The same 64 bits as an IPv4 address and as an IPv6 prefix are two sources.
    EXPECT_NE(source("0.0.0.1"), source("0:0:0:1::1"));
}

TEST(ConnectionTable, EachSourceHoldsAtMost512AndGetsThemBackAsTheyClose) {
    ConnectionTable table;
    ASSERT_EQ(table.per_source(), 512u);
    struct Row {
        std::vector<const char*> fill;  // addresses taking the 512 slots in turn
        const char* extra;              // the 513th: same source, refused
        const char* other;              // another source: still accepted
    };
    const std::vector<Row> rows{
        {{"192.0.2.7"}, "192.0.2.7", "192.0.2.8"},
        {{"192.0.2.7", "::ffff:192.0.2.7"}, "::ffff:192.0.2.7", "::ffff:192.0.2.8"},
        {{"2001:db8::1", "2001:db8::2"}, "2001:db8::ffff", "2001:db8:0:1::1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.extra);
        std::vector<ConnectionTable::Slot> slots;
        for (std::size_t i = 0; i < 512; ++i) {
            slots.push_back(table.acquire(source(r.fill[i % r.fill.size()])));
            ASSERT_TRUE(slots.back()) << "connection " << i + 1;
        }
        EXPECT_FALSE(table.acquire(source(r.extra)));
        EXPECT_EQ(table.held(source(r.extra)), 512u);
        auto other = table.acquire(source(r.other));
        EXPECT_TRUE(other);
        EXPECT_EQ(table.open(), 513u);

        // One closes: one more fits, and no more than that.
        slots.pop_back();
        slots.push_back(table.acquire(source(r.extra)));
        EXPECT_TRUE(slots.back());
        EXPECT_FALSE(table.acquire(source(r.extra)));

        // Every connection gone: nothing is left of either source.
        slots.clear();
        other = {};
        EXPECT_EQ(table.held(source(r.extra)), 0u);
        EXPECT_EQ(table.sources(), 0u);
        EXPECT_EQ(table.open(), 0u);
    }
}

TEST(ConnectionTable, ATrimIsAskedForOnceTheConnectionsFallToHalfTheirPeak) {
    int trims = 0;
    ConnectionTable table(512, 4, [&] { ++trims; });
    std::vector<ConnectionTable::Slot> slots;
    // (step, expected): 'o' opens one (no answer), 'c' closes one and says whether it asks for a
    // trim ('-' no, 'T' yes), 't' runs the trim that was asked for.
    const std::string steps =
        "oooooooooo"  // a peak of 10
        "c-c-c-c-cT"  // 5 open: half the peak and 5 below it
        "c-"          // a trim is already pending: the rest of the wave rides on it
        "t"           // it ran: its peak is the 4 still open
        "c-c-"        // 2 open: half of 4, but only 2 below it
        "oooc-c-oc-"  // churn well under the step asks for nothing
        "oooooooo"    // 11 open
        "c-c-c-c-c-cT";
    std::size_t src = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        switch (steps[i]) {
            case 'o': slots.push_back(table.acquire(connection_source(asio::ip::address_v4(++src)))); break;
            case 'c': {
                const bool asked = slots.back().release();
                slots.pop_back();
                EXPECT_EQ(asked, steps[++i] == 'T') << "step " << i << " with " << table.open() << " open";
                break;
            }
            case 't': table.trim(); break;
        }
    }
    EXPECT_EQ(trims, 1);
}

// ---- the accept loop
// --------------------------------------------------------------------------

using Capture = test::JsonLogCapture;

constinit log::Target kTestLog{"lurkmere_sink::tcp::server"};
constinit TaskKind kConnectionTask{kTestLog, "tcp_connection"};
constexpr const char* kRefused = "Connection refused: too many from one source";

// An accept loop on 127.0.0.1 whose connections stay open until their client closes, on a manual
// clock; the clients are blocking sockets bound to the source address they are given.
struct AcceptWorld {
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    int trims = 0;
    ConnectionTable table;
    asio::io_context io;
    asio::io_context client_io;
    tcp::endpoint listening;
    std::vector<std::string> served;  // the peer address of each connection served, in order
    int open_now = 0;

    explicit AcceptWorld(std::uint32_t per_source, std::uint64_t trim_step = 1000)
        : table(per_source, trim_step, [this] { ++trims; }) {
        install_context_clock(io, clock);
        tcp::acceptor acceptor(io);
        EXPECT_FALSE(open_listener(acceptor, tcp::endpoint(make_address("127.0.0.1"), 0)));
        listening = acceptor.local_endpoint();
        auto errors = std::make_shared<RepeatedErrorLine>(kTestLog, log::Level::Error, "Accept error");
        asio::co_spawn(io,
                       accept_loop(
                           std::move(acceptor), ConnectionHome::Listener, errors, kConnectionTask,
                           [this](tcp::socket s, tcp::endpoint peer) { return hold(std::move(s), peer); }, table),
                       report_escape(kConnectionTask));
        settle();
    }

    asio::awaitable<void> hold(tcp::socket s, tcp::endpoint peer) {
        served.push_back(ip_text(peer.address()));
        ++open_now;
        std::array<char, 16> buf;
        (void)co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        --open_now;
    }

    // Runs what is ready until nothing is.
    void settle() {
        for (int idle = 0; idle < 3;) {
            io.restart();
            idle = io.poll() == 0 ? idle + 1 : 0;
        }
    }

    tcp::socket connect(const char* from) {
        tcp::socket s(client_io);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(make_address(from), 0));
        s.connect(listening);
        return s;
    }

    // Whether the server has closed this client's connection (it reads the end of the stream).
    static bool closed_by_server(tcp::socket& s) {
        s.non_blocking(true);
        std::array<char, 16> buf;
        boost::system::error_code ec;
        (void)s.read_some(asio::buffer(buf), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
};

TEST(AcceptLoop, ASourceOverItsBoundIsClosedAtOnceAndLoggedOnceASecond) {
    Capture c;
    AcceptWorld w(3);
    std::vector<tcp::socket> held;
    for (int i = 0; i < 3; ++i) held.push_back(w.connect("127.0.0.1"));
    w.settle();
    ASSERT_EQ(w.open_now, 3);

    // Two over the bound, and another source in between.
    auto over1 = w.connect("127.0.0.1");
    auto other = w.connect("127.0.0.2");
    auto over2 = w.connect("127.0.0.1");
    w.settle();
    EXPECT_TRUE(AcceptWorld::closed_by_server(over1));
    EXPECT_TRUE(AcceptWorld::closed_by_server(over2));
    EXPECT_FALSE(AcceptWorld::closed_by_server(other));
    EXPECT_FALSE(AcceptWorld::closed_by_server(held[0]));
    EXPECT_EQ(w.served, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"}));
    // The first refusal has its line at once; the second falls in the same second.
    auto lines = c.with_message(kRefused);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (boost::json::object{{"message", kRefused}, {"source", "127.0.0.1"}, {"count", 1}}));
    EXPECT_EQ(c.lines.back().at("level"), "WARN");
    EXPECT_EQ(c.lines.back().at("target"), "lurkmere_sink::tcp::server");

    w.clock->advance(999ms, w.io);
    auto over3 = w.connect("127.0.0.1");
    w.settle();
    EXPECT_TRUE(AcceptWorld::closed_by_server(over3));
    EXPECT_EQ(c.with_message(kRefused).size(), 1u);
    w.clock->advance(1ms, w.io);
    auto over4 = w.connect("127.0.0.1");
    w.settle();
    EXPECT_TRUE(AcceptWorld::closed_by_server(over4));
    lines = c.with_message(kRefused);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].at("count"), 3);  // the two held back and itself
    EXPECT_EQ(w.table.refused_total(), 4u);

    // One of the source's connections ends: its place is free again.
    held[0].close();
    w.settle();
    auto again = w.connect("127.0.0.1");
    w.settle();
    EXPECT_FALSE(AcceptWorld::closed_by_server(again));
    EXPECT_EQ(w.open_now, 4);
    EXPECT_EQ(w.served.size(), 5u);
    EXPECT_EQ(w.table.held(source("127.0.0.1")), 3u);
}

TEST(AcceptLoop, ATrimRunsASecondAfterTheConnectionsFallAndNotOnTheClosingPath) {
    AcceptWorld w(16, 4);
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(w.connect("127.0.0.1"));
    w.settle();
    ASSERT_EQ(w.open_now, 8);
    for (int i = 0; i < 5; ++i) clients[static_cast<std::size_t>(i)].close();
    w.settle();
    ASSERT_EQ(w.open_now, 3);
    EXPECT_EQ(w.trims, 0);
    w.clock->advance(999ms, w.io);
    EXPECT_EQ(w.trims, 0);
    w.clock->advance(1ms, w.io);
    EXPECT_EQ(w.trims, 1);
}

// The process's open-file limit lowered so that no descriptor is free, or `spare` are.
struct DescriptorSqueeze {
    rlimit saved{};
    int lowest_free = 0;
    DescriptorSqueeze() {
        getrlimit(RLIMIT_NOFILE, &saved);
        lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
    }
    void leave(int spare) {
        rlimit r = saved;
        r.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    }
    ~DescriptorSqueeze() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(AcceptLoop, ItsBackoffStartsOverAfterAnAccept) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks the type of each virtual call's object by probing memory
    // through a pipe; with no descriptor to spare that probe fails and reads as a bad object.
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers' own checks cannot bear";
#endif
    Capture c;
    AcceptWorld w(8);
    auto a = w.connect("127.0.0.1");
    auto b = w.connect("127.0.0.1");
    auto wait_ahead = [&] { return w.clock->next_due().value() - w.clock->now(); };
    {
        DescriptorSqueeze squeeze;
        squeeze.leave(0);
        w.settle();
        EXPECT_EQ(wait_ahead(), 5ms);
        w.clock->advance(5ms, w.io);
        w.settle();
        EXPECT_EQ(wait_ahead(), 10ms);
        // Room for one: `a` is accepted, `b` fails again, and the pause is the first one again.
        squeeze.leave(1);
        w.clock->advance(10ms, w.io);
        w.settle();
        EXPECT_EQ(w.open_now, 1);
        EXPECT_EQ(wait_ahead(), 5ms);
    }
    w.clock->advance(5ms, w.io);
    w.settle();
    EXPECT_EQ(w.open_now, 2);
    EXPECT_FALSE(w.clock->next_due());
    EXPECT_FALSE(c.with_message("Accept error").empty());
}

}  // namespace
}  // namespace lurk
