#pragma once
// Runs one TCP session over a connected socket pair against a scripted client. The client is a
// coroutine on the session's own io_context, so the two only interleave where one of them waits:
// no threads. Time is a manual clock installed on that context: it stands still while either side
// has work to do and jumps to the next thing due (a client's wait, a session's time-out) once
// both are idle, so waits and time-outs of any length take no wall-clock time and happen in the
// same order on every run.
//
// Steps:
//   send(bytes)   writes them all (the step waits only if the socket buffer is full)
//   expect(bytes) reads exactly that many bytes and fails the test unless they are these
//   read(n)       reads exactly n bytes, whatever they are
//   drain()       takes whatever the session has written so far, without waiting
//   wait(d)       lets d pass on the clock; what the session writes meanwhile stays unread
//   pause(d)      lets d pass on the clock, then drains
//   half_close()  shuts down the client's sending side: the session reads end of stream
//   close()       closes the client; anything still unread makes the session's next read fail
// After the last step, unless the client closed, it reads until the session closes its end.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/printers.hpp"
#include "tcp/plugin.hpp"
#include "tcp/session.hpp"

namespace lurk::test::harness {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lurk::DetectionEvent;
using lurk::tcp::SessionError;
using lurk::tcp::SessionResult;
using Map = std::map<std::string, std::string>;

struct Step {
    enum class Kind { Send, Expect, Read, Drain, Wait, Pause, HalfClose, Close } kind;
    std::string data{};
    std::size_t n = 0;
    std::chrono::milliseconds time{0};
};
inline Step send(std::string bytes) { return {Step::Kind::Send, std::move(bytes)}; }
inline Step expect(std::string bytes) { return {Step::Kind::Expect, std::move(bytes)}; }
inline Step read(std::size_t n) { return {Step::Kind::Read, {}, n}; }
inline Step drain() { return {Step::Kind::Drain}; }
inline Step wait(std::chrono::milliseconds d) { return {Step::Kind::Wait, {}, 0, d}; }
inline Step pause(std::chrono::milliseconds d) { return {Step::Kind::Pause, {}, 0, d}; }
inline Step half_close() { return {Step::Kind::HalfClose}; }
inline Step close() { return {Step::Kind::Close}; }

struct Outcome {
    std::optional<SessionResult<DetectionEvent>> result;  // empty: the session did not end in time
    std::string received;                                 // every byte the client read
    std::chrono::milliseconds elapsed{0};                 // clock time from the start until the session returned
    std::vector<std::chrono::milliseconds> step_done;     // clock time from the start until each client step ended
    bool server_closed = false;  // the client's last read saw the session's end close (or reset)
};

inline const lurk::tcp::Peer kPeer{asio::ip::make_address("192.0.2.7"), 40001};

struct Options {
    std::chrono::milliseconds limit = std::chrono::hours(1);  // clock time for the whole run, in case a session never ends
    lurk::tcp::Peer peer = kPeer;
    bool closed_before_start = false;  // the client is gone before the session's first step
};

// A plugin's session loop over lurk::tcp::Session, for the plugins whose tests shorten the read
// time-out.
using RunFn = std::function<asio::awaitable<SessionResult<DetectionEvent>>(lurk::tcp::Session&)>;

// The read time-out of sessions run through a RunFn: short, so that silence is cheap to script.
inline constexpr auto kTestTimeout = 150ms;
inline constexpr auto kSilence = 400ms;  // comfortably past kTestTimeout
inline constexpr auto kGap = 30ms;       // lets one segment be read before the next is sent

namespace detail {

using Client = asio::local::stream_protocol::socket;
using lurk::test::ManualClock;
using Instant = ManualClock::time_point;

inline std::chrono::milliseconds since(const ManualClock& clock, Instant start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
}

inline void drain(Client& client, std::string& into) {
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = client.available(ec);
        if (ec || n == 0) return;
        std::string chunk(n, '\0');
        n = client.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        into.append(chunk, 0, n);
    }
}

inline asio::awaitable<void> write_all(Client& client, std::string_view data) {
    while (!data.empty()) {
        boost::system::error_code ec;
        std::size_t n = client.write_some(asio::buffer(data), ec);
        data.remove_prefix(n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec] = co_await client.async_wait(Client::wait_write, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        } else if (ec) {
            co_return;  // the session may have gone; the test checks how it ended
        }
    }
}

inline asio::awaitable<void> play(Client client, std::vector<Step> steps, Outcome& out, ManualClock& clock,
                                  Instant start) {
    bool open = true;
    for (std::size_t i = 0; i < steps.size() && open; ++i) {
        const Step& step = steps[i];
        switch (step.kind) {
            case Step::Kind::Send:
                co_await write_all(client, step.data);
                break;
            case Step::Kind::Expect:
            case Step::Kind::Read: {
                const std::size_t want = step.kind == Step::Kind::Expect ? step.data.size() : step.n;
                std::string got(want, '\0');
                auto [ec, n] = co_await asio::async_read(client, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
                got.resize(n);
                out.received += got;
                if (step.kind == Step::Kind::Expect) {
                    EXPECT_EQ(got, step.data) << "client step " << i << " read other bytes than expected";
                }
                break;
            }
            case Step::Kind::Drain:
                drain(client, out.received);
                break;
            case Step::Kind::Wait:
            case Step::Kind::Pause: {
                co_await clock.wait_until(clock.now() + step.time);
                if (step.kind == Step::Kind::Pause) drain(client, out.received);
                break;
            }
            case Step::Kind::HalfClose: {
                boost::system::error_code ec;
                client.shutdown(asio::socket_base::shutdown_send, ec);
                break;
            }
            case Step::Kind::Close: {
                boost::system::error_code ec;
                client.close(ec);
                open = false;
                break;
            }
        }
        out.step_done.push_back(since(clock, start));
    }
    if (!open) co_return;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.received.append(buf, n);
        if (ec) {
            out.server_closed = ec == asio::error::eof || ec == asio::error::connection_reset;
            break;
        }
    }
}

inline asio::awaitable<void> finish(asio::awaitable<SessionResult<DetectionEvent>> session, Outcome& out,
                                    const ManualClock& clock, Instant start) {
    auto r = co_await std::move(session);
    out.elapsed = since(clock, start);
    out.result = std::move(r);
}

inline asio::awaitable<SessionResult<DetectionEvent>> loop_session(RunFn loop, std::size_t read_size,
                                                                   lurk::tcp::Stream server, lurk::tcp::Peer peer) {
    lurk::tcp::Session s(std::move(server), peer, {kTestTimeout, read_size});
    co_return co_await loop(s);
}

// An io_context whose sessions run on a manual clock.
struct World {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    asio::io_context io;
    World() { lurk::install_context_clock(io, clock); }

    // Runs io until everything on it has finished or `limit` of clock time has passed. Whenever
    // nothing is ready the clock moves to the next due time; with nothing due either, the run
    // is stuck and ends.
    void run(std::chrono::milliseconds limit) {
        const Instant end = clock->now() + limit;
        for (;;) {
            io.restart();
            io.poll();
            if (io.stopped()) return;
            const auto next = clock->next_due();
            if (!next || *next > end) return;
            clock->move_to(*next);
        }
    }
};

// Connects a socket pair, hands the server end to `make` (which returns the session's awaitable)
// and starts the session and the client on the world's context. `out` must outlive its run.
template <class Make>
void start(World& world, Make make, std::vector<Step> steps, const Options& options, Outcome& out) {
    asio::io_context& io = world.io;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return;
    }
    // The session only reads and writes its stream, so a local stream socket stands in for TCP.
    lurk::tcp::Stream server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    Client client(io, asio::local::stream_protocol(), fds[1]);
    client.non_blocking(true);
    if (options.closed_before_start) client.close();
    const Instant start = world.clock->now();
    asio::co_spawn(io, finish(make(std::move(server), options.peer), out, *world.clock, start), asio::detached);
    if (!options.closed_before_start) {
        asio::co_spawn(io, play(std::move(client), std::move(steps), out, *world.clock, start), asio::detached);
    }
}

inline auto handle(const lurk::tcp::TcpPlugin& plugin) {
    return [&plugin](lurk::tcp::Stream server, lurk::tcp::Peer peer) { return plugin.handle(std::move(server), peer); };
}

}  // namespace detail

// plugin.handle on the server end.
inline Outcome run(const lurk::tcp::TcpPlugin& plugin, std::vector<Step> steps, Options options = {}) {
    detail::World world;
    Outcome out;
    detail::start(world, detail::handle(plugin), std::move(steps), options, out);
    world.run(options.limit);
    return out;
}

// A session loop over a Session with kTestTimeout and the given read size.
inline Outcome run(const RunFn& loop, std::size_t read_size, std::vector<Step> steps, Options options = {}) {
    detail::World world;
    Outcome out;
    detail::start(
        world,
        [&](lurk::tcp::Stream server, lurk::tcp::Peer peer) {
            return detail::loop_session(loop, read_size, std::move(server), peer);
        },
        std::move(steps), options, out);
    world.run(options.limit);
    return out;
}

// Several plugin sessions side by side on one io_context and one clock.
struct Job {
    const lurk::tcp::TcpPlugin* plugin;
    std::vector<Step> steps;
};
inline std::vector<Outcome> run_together(const std::vector<Job>& runs, Options options = {}) {
    detail::World world;
    std::vector<Outcome> outs(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        detail::start(world, detail::handle(*runs[i].plugin), runs[i].steps, options, outs[i]);
    }
    world.run(options.limit);
    return outs;
}

// ---- checks ----

inline Map sorted(const std::unordered_map<std::string, std::string>& m) { return Map(m.begin(), m.end()); }

// What a test expects of a session: an error, or an event with this user, exactly these raw
// parameters and this evidence depth.
struct Expect {
    std::optional<SessionError> error;  // set: the result must be this error
    std::optional<std::string> username;
    Map params;
    std::string_view evidence_depth = "interaction";
};
inline Expect fails(SessionError e) { return {std::move(e), std::nullopt, {}, "interaction"}; }
inline Expect event(std::optional<std::string> user, Map params, std::string_view depth = "interaction") {
    return {std::nullopt, std::move(user), std::move(params), depth};
}

// An I/O error matches any other I/O error, whatever its code; other errors match exactly. Events
// carry the protocol, the detection type, tcp, and neither a database nor an application.
inline void check_result(const SessionResult<DetectionEvent>& r, const Expect& want, std::string_view protocol) {
    if (want.error) {
        ASSERT_FALSE(r.has_value()) << "expected an error, got an event";
        if (want.error->kind() == SessionError::Kind::Io) {
            EXPECT_EQ(r.error().kind(), SessionError::Kind::Io);
        } else {
            EXPECT_EQ(r.error(), *want.error) << r.error().debug();
        }
        return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    const DetectionEvent& ev = *r;
    EXPECT_EQ(ev.protocol, protocol);
    EXPECT_EQ(ev.detection_type, "LURKMERE_TRIGGERED");
    EXPECT_EQ(ev.transport, "tcp");
    EXPECT_EQ(ev.evidence_depth, want.evidence_depth);
    EXPECT_EQ(ev.username, want.username);
    EXPECT_FALSE(ev.database.has_value());
    EXPECT_FALSE(ev.application.has_value());
    EXPECT_EQ(sorted(ev.raw_params), want.params);
}

// The bytes the client saw and, when `error` is given, that the session ended with it (in its
// debug form, which names the kind and the message). True when there is an event to check further.
inline bool check_ending(const Outcome& out, const std::string& reply, const std::optional<std::string>& error) {
    EXPECT_EQ(out.received, reply);
    if (!out.result) {
        ADD_FAILURE() << "session did not end";
        return false;
    }
    const auto& r = *out.result;
    if (error) {
        EXPECT_FALSE(r) << "unexpected event";
        if (!r) {
            EXPECT_EQ(r.error().debug(), *error);
        }
        return false;
    }
    EXPECT_TRUE(r) << (r ? std::string() : r.error().debug());
    return r.has_value();
}

inline const std::string* param(const DetectionEvent& ev, const std::string& key) {
    auto it = ev.raw_params.find(key);
    return it == ev.raw_params.end() ? nullptr : &it->second;
}

// ---- table rows: a whole plugin session, and the plugin's offline parse ----

inline SessionError invalid(const char* m) { return SessionError::invalid(m); }
inline const SessionError kIncomplete = SessionError::incomplete();
inline const SessionError kNotThis = SessionError::not_this_protocol();
inline const SessionError kClosed = SessionError::invalid("Connection closed");
inline const SessionError kIo = SessionError::io(std::make_error_code(std::errc::broken_pipe));
inline const std::string kCapMessage = "Message exceeds the 65536-byte limit";
inline const SessionError kCap = SessionError::invalid(kCapMessage);

// A whole session and everything its ending must show: the bytes the client saw, then either the
// error (its kind and message; any I/O error matches any other) or the event, every field of which
// is compared: the plugin's name as protocol, LURKMERE_TRIGGERED, tcp, the harness's peer, the
// identity fields, exactly these raw parameters and this evidence depth.
struct SessionCase {
    const char* name;
    lurk::tcp::PluginHandle plugin{};  // runs the session, or with a RunFn names the protocol
    std::vector<Step> steps{};
    std::string received{};  // exactly what the client must have seen
    std::optional<SessionError> error{};  // its kind and message must match
    std::optional<std::string> username{}, database{}, application{};
    Map params{};
    std::string_view depth = "interaction";
    bool closed_before_start = false;
};
inline void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

namespace detail {

inline void check_error(const SessionError& got, const SessionError& want) {
    EXPECT_EQ(got.kind(), want.kind()) << got.debug();
    EXPECT_EQ(got.message(), want.message());
}

inline void check_event(const DetectionEvent& ev, std::string_view protocol, std::string_view ip, std::uint16_t port,
                        const std::optional<std::string>& username, const std::optional<std::string>& database,
                        const std::optional<std::string>& application, const Map& params, std::string_view depth) {
    EXPECT_EQ(ev.protocol, protocol);
    EXPECT_EQ(ev.detection_type, "LURKMERE_TRIGGERED");
    EXPECT_EQ(ev.evidence_depth, depth);
    EXPECT_EQ(ev.client_ip, ip);
    EXPECT_EQ(ev.client_port, port);
    EXPECT_EQ(ev.transport, "tcp");
    EXPECT_EQ(ev.username, username);
    EXPECT_EQ(ev.database, database);
    EXPECT_EQ(ev.application, application);
    EXPECT_EQ(sorted(ev.raw_params), params);
}

inline void check_outcome(const SessionCase& c, const Outcome& out) {
    ASSERT_TRUE(out.result) << "session did not finish";
    EXPECT_EQ(out.received, c.received);
    const auto& r = *out.result;
    if (c.error) {
        ASSERT_FALSE(r) << "unexpected event";
        check_error(r.error(), *c.error);
        return;
    }
    ASSERT_TRUE(r) << r.error().debug();
    check_event(*r, c.plugin->name(), "192.0.2.7", 40001, c.username, c.database, c.application, c.params, c.depth);
}

inline Options case_options(const SessionCase& c) {
    Options options;
    options.closed_before_start = c.closed_before_start;
    return options;
}

}  // namespace detail

// The row's plugin, through its handle.
inline void check(const SessionCase& c) {
    SCOPED_TRACE(c.name);
    detail::check_outcome(c, run(*c.plugin, c.steps, detail::case_options(c)));
}

// The plugin's session loop over a Session with kTestTimeout; the row's plugin names the protocol.
inline void check(const SessionCase& c, const RunFn& loop, std::size_t read_size) {
    SCOPED_TRACE(c.name);
    detail::check_outcome(c, run(loop, read_size, c.steps, detail::case_options(c)));
}

// One offline parse and what it must give, compared as closely as a session's.
struct OfflineCase {
    const char* name;
    lurk::tcp::PluginHandle plugin{};
    std::string input{};
    std::optional<SessionError> error{};  // compared whole
    std::optional<std::string> username{}, database{}, application{};
    Map params{};
    std::string_view depth = "interaction";
};

inline void check_offline(const OfflineCase& c) {
    SCOPED_TRACE(c.name);
    auto r = c.plugin->parse(lurk::as_bytes(c.input), "2001:db8::1", 7);
    if (c.error) {
        ASSERT_FALSE(r) << "unexpected event";
        EXPECT_EQ(r.error(), *c.error) << r.error().debug();
        return;
    }
    ASSERT_TRUE(r) << r.error().debug();
    detail::check_event(*r, c.plugin->name(), "2001:db8::1", 7, c.username, c.database, c.application, c.params,
                        c.depth);
}

}  // namespace lurk::test::harness
