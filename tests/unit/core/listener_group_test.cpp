/*
 * Checks how a listening port is opened over several io_contexts. open_listener_group gives one
 * acceptor per executor, all bound to the same port, and open_udp_group does the same for datagram
 * sockets. Loopback clients connect or send, and the per-member counts show that the load landed
 * on more than one member. Other tests check that a port already held, by a group or a plain
 * listener, is refused with address_in_use and leaves the vector empty. The last test checks how
 * listener_group_size picks the member count from the context count and the descriptor limit.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/text.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using lurk::open_listener;
using lurk::open_listener_group;
using lurk::open_udp_group;

constexpr int kGroupSize = 4;
constexpr int kClients = 64;

// Owns the io_contexts so their executors stay valid for the test; io_context cannot be moved, so
// each one lives behind a unique_ptr while the vector grows.
struct Contexts {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::any_io_executor> executors;
    explicit Contexts(int n) {
        for (int i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>());
            executors.emplace_back(contexts.back()->get_executor());
        }
    }
};

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// How many pending connections (or datagrams) each member of a group holds.
std::vector<int> drain(std::vector<tcp::acceptor>& group) {
    std::vector<int> counts;
    for (auto& a : group) {
        int n = 0;
        // The loop stops at the first error, so it ends only if accept fails, rather than waits,
        // once nothing is pending.
        for (boost::system::error_code ec; !ec;) {
            tcp::socket s = a.accept(ec);
            if (!ec) ++n;
        }
        counts.push_back(n);
    }
    return counts;
}

std::vector<int> drain(std::vector<udp::socket>& group) {
    std::vector<int> counts;
    for (auto& s : group) {
        int n = 0;
        std::array<char, 16> buf;
        udp::endpoint from;
        for (boost::system::error_code ec; !ec;) {
            s.receive_from(asio::buffer(buf), from, 0, ec);
            if (!ec) ++n;
        }
        counts.push_back(n);
    }
    return counts;
}

int members_used(const std::vector<int>& counts) {
    int used = 0;
    // Counts the members that got at least one connection or datagram; the bool adds as 0 or 1.
    for (int c : counts) used += c > 0;
    return used;
}

TEST(ListenerGroup, TcpMembersShareOnePortAndSplitTheConnections) {
    Contexts ctx(kGroupSize);
    std::vector<tcp::acceptor> group;
    ASSERT_FALSE(open_listener_group(group, ctx.executors, tcp::endpoint(kLoopback, 0)));
    ASSERT_EQ(group.size(), std::size_t{kGroupSize});
    // Port 0 lets the system choose, and every member must then report that same chosen port.
    const auto port = group.front().local_endpoint().port();
    for (auto& a : group) {
        EXPECT_EQ(a.local_endpoint().port(), port);
        // Member i must run on the io_context of executor i, compared by address; the index comes
        // from the acceptor's position in the vector.
        EXPECT_EQ(&static_cast<asio::io_context&>(a.get_executor().context()),
                  &static_cast<asio::io_context&>(ctx.executors[&a - group.data()].context()));
    }

    std::vector<tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) {
        // Every client uses the first context; only the server side is spread over contexts.
        clients.emplace_back(*ctx.contexts.front());
        // Each connect completes into the listen backlog with no accept running, so drain later
        // finds all of them pending.
        clients.back().connect(tcp::endpoint(kLoopback, port));
    }
    const auto counts = drain(group);
    int total = 0;
    for (int c : counts) total += c;
    EXPECT_EQ(total, kClients);
    // 64 source ports hashed over 4 members: all on one member would mean no group at all.
    EXPECT_GT(members_used(counts), 1);
}

TEST(ListenerGroup, TcpPortHeldByAnyoneElseFails) {
    Contexts ctx(kGroupSize);
    std::vector<tcp::acceptor> first;
    ASSERT_FALSE(open_listener_group(first, ctx.executors, tcp::endpoint(kLoopback, 0)));
    const tcp::endpoint taken(kLoopback, first.front().local_endpoint().port());

    // Another group (a second instance of this system) and a lone listener are both refused.
    std::vector<tcp::acceptor> second;
    // The vector is deliberately non-empty on entry, and the refused call must still leave it
    // empty.
    second.emplace_back(ctx.executors.front());
    EXPECT_EQ(open_listener_group(second, ctx.executors, taken), asio::error::address_in_use);
    EXPECT_TRUE(second.empty());
    tcp::acceptor lone(ctx.executors.front());
    EXPECT_EQ(open_listener(lone, taken), asio::error::address_in_use);

    // A plain listener that was there first keeps a group off its port.
    tcp::acceptor plain(ctx.executors.front());
    // The plain listener gets its own system-chosen port, which the group then tries to share.
    ASSERT_FALSE(open_listener(plain, tcp::endpoint(kLoopback, 0)));
    std::vector<tcp::acceptor> third;
    EXPECT_EQ(open_listener_group(third, ctx.executors, plain.local_endpoint()), asio::error::address_in_use);
    EXPECT_TRUE(third.empty());
}

TEST(ListenerGroup, OneExecutorIsAPlainListener) {
    Contexts ctx(1);
    std::vector<tcp::acceptor> group;
    ASSERT_FALSE(open_listener_group(group, ctx.executors, tcp::endpoint(kLoopback, 0)));
    ASSERT_EQ(group.size(), 1u);
    // Without SO_REUSEPORT nobody can join it, not even a group.
    Contexts more(kGroupSize);
    std::vector<tcp::acceptor> other;
    // A group is refused even though it has several members of its own.
    EXPECT_EQ(open_listener_group(other, more.executors, group.front().local_endpoint()),
              asio::error::address_in_use);
}

TEST(ListenerGroup, UdpMembersShareOnePortAndSplitTheSources) {
    Contexts ctx(kGroupSize);
    std::vector<udp::socket> group;
    ASSERT_FALSE(open_udp_group(group, ctx.executors, udp::endpoint(kLoopback, 0)));
    ASSERT_EQ(group.size(), std::size_t{kGroupSize});
    const udp::endpoint target(kLoopback, group.front().local_endpoint().port());
    for (auto& s : group) EXPECT_EQ(s.local_endpoint().port(), target.port());

    std::vector<udp::socket> second;
    // A second UDP group on the same port is refused like the TCP case, and the vector is left
    // empty.
    EXPECT_EQ(open_udp_group(second, ctx.executors, target), asio::error::address_in_use);
    EXPECT_TRUE(second.empty());

    for (int i = 0; i < kClients; ++i) {
        // A new socket per datagram gives 64 different source ports for the members to split.
        udp::socket client(*ctx.contexts.front(), udp::endpoint(kLoopback, 0));
        client.send_to(asio::buffer("q", 1), target);
    }
    const auto counts = drain(group);
    int total = 0;
    for (int c : counts) total += c;
    EXPECT_EQ(total, kClients);
    EXPECT_GT(members_used(counts), 1);
}

}  // namespace

namespace {

TEST(ListenerGroup, SizeLeavesMostDescriptorsToConnections) {
    struct Row {
        std::size_t contexts;
        std::uint64_t descriptors;
        std::size_t want;
    };
    // The size is the context count unless descriptors are scarce: 64 contexts get 16 members with
    // 1024 descriptors but all 64 with 524288; 32 descriptors leave a single member; an unlimited
    // count leaves 8; and 0 contexts still give 1.
    for (const Row& r : {Row{8, 1024, 8}, Row{64, 1024, 16}, Row{64, 524288, 64}, Row{4, 32, 1}, Row{1, 1 << 20, 1},
                         Row{8, UINT64_MAX, 8}, Row{0, 1024, 1}})
        EXPECT_EQ(lurk::listener_group_size(r.contexts, r.descriptors), r.want)
            << r.contexts << " contexts, " << r.descriptors << " descriptors";
}

}  // namespace
