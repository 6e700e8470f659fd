// A bounded TCP load generator for the emulators and their reference servers.
//
//   bench_loadgen --port 6379 --scenario redis --concurrency 64 --count 200000 --duration 10
//   bench_loadgen --port 5432 --payload-file startup.bin --concurrency 64 --count 100000
//   bench_loadgen --port 6379 --idle 10000 --hold 4
//
// Load mode: `concurrency` workers, each repeatedly opening one connection per attempt and playing
// the scenario on it (send, read a fixed number of bytes, read to a delimiter, or read until the
// server closes), until `count` attempts have been started or `duration` seconds have passed.
// Every read has its own time-out, so a stuck attempt is counted as an error, never waited on.
// Idle mode: opens `idle` connections, sends nothing, prints "holding" and keeps them open for
// `hold` seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

struct Step {
    enum Kind { Send, ReadBytes, ReadUntil, ReadToClose } kind;
    std::string data;  // bytes to send, or the delimiter
    std::size_t n = 0;
};

struct Scenario {
    std::vector<Step> steps;
    std::optional<std::string> expect;  // when set, everything received must equal it
};

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pg_startup(const std::string& user) {
    std::string body = "user";
    body += '\0' + user + '\0' + "database" + '\0' + "bench" + '\0' + "application_name" + '\0' + "loadgen" + '\0' + '\0';
    return be32(static_cast<std::uint32_t>(8 + body.size())) + be32(196608) + body;
}

std::string mysql_response(const std::string& user) {
    std::string p;
    const std::uint32_t flags = 0x8 | 0x200 | 0x8000 | 0x80000;
    for (int i = 0; i < 4; ++i) p += static_cast<char>(flags >> (8 * i));
    p += std::string("\0\0\0\1\x21", 5) + std::string(23, '\0') + user + '\0';
    p += '\x14' + std::string(20, '\x5a') + "bench" + '\0' + "mysql_native_password" + '\0';
    const auto n = p.size();
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), '\1'} + p;
}

std::string resp_auth(const std::string& user, const std::string& pass) {
    auto bulk = [](const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; };
    return "*3\r\n" + bulk("AUTH") + bulk(user) + bulk(pass);
}

std::optional<Scenario> builtin(std::string_view name, const std::string& user) {
    if (name == "postgres") {
        std::string err = std::string("E\0\0\0\x3A", 5) + std::string("SFATAL\0VFATAL\0C28P01\0", 21) +
                          std::string("Mpassword authentication failed\0\0", 33);
        return Scenario{{{Step::Send, pg_startup(user)}, {Step::ReadToClose, {}}}, err};
    }
    if (name == "mysql")  // the greeting, then the response, then the refusal
        return Scenario{{{Step::ReadBytes, {}, 87}, {Step::Send, mysql_response(user)}, {Step::ReadToClose, {}}}, {}};
    if (name == "redis")
        return Scenario{{{Step::Send, resp_auth(user, "wrong")}, {Step::ReadToClose, {}}},
                        std::string("-ERR invalid password\r\n")};
    if (name == "redis-server")  // a real server keeps the connection after a refusal: close after the reply
        return Scenario{{{Step::Send, resp_auth(user, "wrong")}, {Step::ReadUntil, "\r\n"}}, {}};
    if (name == "memcached")
        return Scenario{{{Step::Send, "get " + user + "\r\n"}, {Step::ReadToClose, {}}}, std::string("ERROR\r\n")};
    return std::nullopt;
}

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string scenario;
    std::string payload_file;
    std::string user = "bench";
    std::size_t concurrency = 64;
    std::uint64_t count = 100000;
    double duration = 10;
    double read_timeout = 10;
    std::size_t threads = 2;
    std::size_t idle = 0;
    double hold = 5;
};

struct Stats {
    std::atomic<std::uint64_t> started{0}, ok{0}, failed{0}, mismatched{0};
};

asio::awaitable<bool> timed_read(tcp::socket& s, std::string& got, std::chrono::milliseconds timeout) {
    char buf[4096];
    asio::steady_timer t(s.get_executor(), timeout);
    auto r = co_await (s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) throw std::runtime_error("read timeout");
    auto [ec, n] = std::get<0>(r);
    got.append(buf, n);
    co_return !ec;
}

// One attempt: true when the scenario ran to its end (and matched its expectation).
asio::awaitable<bool> attempt(const Scenario& sc, const tcp::endpoint& ep, std::chrono::milliseconds timeout,
                              Stats& st) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return false;
    std::string got;
    std::size_t mark = 0;  // where the current read step started
    for (const auto& step : sc.steps) {
        switch (step.kind) {
            case Step::Send: {
                auto [ec, n] = co_await asio::async_write(s, asio::buffer(step.data), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
                break;
            }
            case Step::ReadBytes:
                while (got.size() - mark < step.n)
                    if (!co_await timed_read(s, got, timeout)) co_return false;
                break;
            case Step::ReadUntil:
                while (got.find(step.data, mark) == std::string::npos)
                    if (!co_await timed_read(s, got, timeout)) co_return false;
                break;
            case Step::ReadToClose:
                while (co_await timed_read(s, got, timeout)) {
                }
                break;
        }
        if (step.kind != Step::Send) mark = got.size();
    }
    if (sc.expect && got != *sc.expect) {
        ++st.mismatched;
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> worker(const Scenario& sc, tcp::endpoint ep, const Options& o, Clock::time_point deadline,
                             Stats& st) {
    const auto timeout = std::chrono::milliseconds(static_cast<long>(o.read_timeout * 1000));
    while (Clock::now() < deadline && st.started.fetch_add(1) < o.count) {
        bool ok = false;
        try {
            ok = co_await attempt(sc, ep, timeout, st);
        } catch (const std::exception&) {
            ok = false;
        }
        ++(ok ? st.ok : st.failed);
    }
}

int run_load(const Options& o, const Scenario& sc, const tcp::endpoint& ep) {
    // One single-threaded context per thread, the workers dealt over them: a shared context would
    // spend the loader's time on wake-ups between its threads and make it the bottleneck.
    const std::size_t threads = std::max<std::size_t>(1, o.threads);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (std::size_t i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    Stats st;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(static_cast<long>(o.duration * 1000));
    for (std::size_t i = 0; i < o.concurrency; ++i)
        asio::co_spawn(*contexts[i % threads], worker(sc, ep, o, deadline, st), asio::detached);
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back([&, i] { contexts[i]->run(); });
    contexts.front()->run();
    for (auto& t : pool) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("attempts_ok=%llu failed=%llu mismatched=%llu seconds=%.3f rate=%.0f/s concurrency=%zu\n",
                static_cast<unsigned long long>(st.ok.load()), static_cast<unsigned long long>(st.failed.load()),
                static_cast<unsigned long long>(st.mismatched.load()), secs, st.ok.load() / secs, o.concurrency);
    return st.failed.load() == 0 ? 0 : 1;
}

int run_idle(const Options& o, const tcp::endpoint& ep) {
    asio::io_context io(1);
    std::vector<std::unique_ptr<tcp::socket>> socks;
    socks.reserve(o.idle);
    std::size_t opened = 0, failed = 0;
    const auto start = Clock::now();
    // Connects in waves of `concurrency` so the listener's backlog is never overrun.
    for (std::size_t done = 0; done < o.idle;) {
        const std::size_t wave = std::min(o.concurrency, o.idle - done);
        for (std::size_t i = 0; i < wave; ++i) {
            socks.push_back(std::make_unique<tcp::socket>(io));
            socks.back()->async_connect(ep, [&](boost::system::error_code ec) { ++(ec ? failed : opened); });
        }
        io.run();
        io.restart();
        done += wave;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("holding opened=%zu failed=%zu seconds=%.3f\n", opened, failed, secs);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.hold * 1000)));
    socks.clear();
    std::printf("released\n");
    return failed == 0 ? 0 : 1;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_loadgen --port P (--scenario postgres|mysql|redis|redis-server|memcached | "
                 "--payload-file F) [--host H] [--user U] [--concurrency C] [--count N] [--duration S] "
                 "[--read-timeout S] [--threads T]\n"
                 "       bench_loadgen --port P --idle N [--hold S] [--concurrency C]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--host") o.host = val();
        else if (a == "--port") o.port = static_cast<unsigned short>(std::stoul(val()));
        else if (a == "--scenario") o.scenario = val();
        else if (a == "--payload-file") o.payload_file = val();
        else if (a == "--user") o.user = val();
        else if (a == "--concurrency") o.concurrency = std::stoul(val());
        else if (a == "--count") o.count = std::stoull(val());
        else if (a == "--duration") o.duration = std::stod(val());
        else if (a == "--read-timeout") o.read_timeout = std::stod(val());
        else if (a == "--threads") o.threads = std::stoul(val());
        else if (a == "--idle") o.idle = std::stoul(val());
        else if (a == "--hold") o.hold = std::stod(val());
        else usage();
    }
    if (o.port == 0 || o.concurrency == 0 || o.threads == 0) usage();
    // Hard bounds, whatever was asked: no run outlives a minute of load or holds more than 100k sockets.
    o.duration = std::min(o.duration, 60.0);
    o.hold = std::min(o.hold, 60.0);
    o.idle = std::min<std::size_t>(o.idle, 100000);
    const tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    if (o.idle) return run_idle(o, ep);

    Scenario sc;
    if (!o.payload_file.empty()) {
        std::ifstream in(o.payload_file, std::ios::binary);
        if (!in) usage();
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sc.steps = {{Step::Send, data}, {Step::ReadToClose, {}}};
    } else if (auto b = builtin(o.scenario, o.user)) {
        sc = *b;
    } else {
        usage();
    }
    return run_load(o, sc, ep);
}
