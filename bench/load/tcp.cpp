// bench_load tcp: bounded TCP login attempts against the emulators and their reference servers.
//
//   bench_load tcp --port 6379 --scenario redis --concurrency 64 --count 200000 --duration 10
//   bench_load tcp --port 5432 --payload-file startup.bin --concurrency 64 --count 100000
//   bench_load tcp --port 6379 --idle 10000 --hold 4
//
// Load mode: `concurrency` workers, each repeatedly opening one connection per attempt and playing
// the scenario on it (send, read a fixed number of bytes, read to a delimiter or to a text the
// received bytes end with, or read until the server closes), until `count` attempts have been
// started or `duration` seconds have passed. Every read has its own time-out, so a stuck attempt is
// counted as an error, never waited on. An attempt whose bytes differ from the scenario's
// expectation (the whole reply, its last bytes, or its length) counts as mismatched and failed.
// Idle mode: opens `idle` connections (from `sources` loopback addresses in turn, when given: the
// server takes at most 512 from one), sends nothing, prints "holding" and keeps them open for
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
#include <stdexcept>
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

#include "load.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

struct Step {
    // ReadUntil looks for its delimiter from where the step started; ReadUntilSuffix reads until
    // everything received so far ends with its text (a prompt the server then waits behind).
    enum Kind { Send, ReadBytes, ReadUntil, ReadUntilSuffix, ReadToClose } kind;
    std::string data;  // bytes to send, the delimiter, or the suffix
    std::size_t n = 0;
};

struct Scenario {
    std::vector<Step> steps;
    std::optional<std::string> expect{};         // when set, everything received must equal it
    std::optional<std::string> expect_suffix{};  // when set, everything received must end with it
    std::optional<std::size_t> expect_size{};    // when set, exactly this many bytes must arrive
    bool nodelay = false;                        // TCP_NODELAY on the client socket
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

// MongoDB and SQL Server: the wire messages of a driver's first two requests, little-endian.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string cstr(const std::string& s) { return s + '\0'; }
std::string bson_doc(const std::string& body) { return le32(static_cast<std::uint32_t>(body.size() + 5)) + body + '\0'; }
std::string op_msg(std::uint32_t id, const std::string& d) {
    std::string rest = le32(0) + '\0' + d;
    return le32(static_cast<std::uint32_t>(16 + rest.size())) + le32(id) + le32(0) + le32(2013) + rest;
}
std::string tds(char type, const std::string& payload) {
    const auto len = static_cast<std::uint16_t>(8 + payload.size());
    return std::string{type, 1, static_cast<char>(len >> 8), static_cast<char>(len), 0, 0, 1, 0} + payload;
}

// OP_MSG hello, then saslStart with a SCRAM-SHA-256 client-first message; the replies are 89 and
// 118 bytes, then the server closes.
Scenario mongodb_scenario() {
    std::string hello =
        op_msg(1, bson_doc('\x10' + cstr("hello") + le32(1) + '\x02' + cstr("$db") + le32(6) + cstr("admin")));
    std::string first = "n,,n=bench_user,r=rOprNGfwEbeRWgbNEkqO";
    std::string sasl = op_msg(2, bson_doc('\x10' + cstr("saslStart") + le32(1) + '\x02' + cstr("mechanism") + le32(14) +
                                          cstr("SCRAM-SHA-256") + '\x05' + cstr("payload") +
                                          le32(static_cast<std::uint32_t>(first.size())) + '\0' + first + '\x02' +
                                          cstr("$db") + le32(6) + cstr("admin")));
    Scenario sc{{{Step::Send, hello}, {Step::ReadBytes, {}, 89}, {Step::Send, sasl}, {Step::ReadBytes, {}, 118},
                 {Step::ReadToClose, {}}}};
    sc.expect_size = 89 + 118;
    sc.nodelay = true;
    return sc;
}

// PRELOGIN, then LOGIN7 for bench_user; the replies are 37 and 82 bytes, then the server closes.
Scenario mssql_scenario() {
    std::string prelogin =
        tds(0x12, std::string("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x00", 18));
    std::string fixed(94, '\0'), tail;
    std::uint16_t off = 94;
    auto put = [&](std::size_t at, const std::u16string& s) {
        fixed.replace(at, 4, le16(off) + le16(static_cast<std::uint16_t>(s.size())));
        for (char16_t c : s) tail += le16(static_cast<std::uint16_t>(c));
        off = static_cast<std::uint16_t>(off + 2 * s.size());
    };
    put(36, u"loadhost");
    put(40, u"bench_user");
    put(44, u"");
    put(48, u"loader");
    fixed.replace(0, 4, le32(static_cast<std::uint32_t>(fixed.size() + tail.size())));
    Scenario sc{{{Step::Send, prelogin}, {Step::ReadBytes, {}, 37}, {Step::Send, tds(0x10, fixed + tail)},
                 {Step::ReadBytes, {}, 82}, {Step::ReadToClose, {}}}};
    sc.expect_size = 37 + 82;
    sc.nodelay = true;
    return sc;
}

std::string base64(const std::string& raw) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t j) { return static_cast<unsigned>(static_cast<unsigned char>(raw[j])); };
    for (; i + 3 <= raw.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += k[v >> 18], out += k[(v >> 12) & 63], out += k[(v >> 6) & 63], out += k[v & 63];
    }
    if (raw.size() - i == 1) {
        const unsigned v = at(i) << 16;
        out += k[v >> 18], out += k[(v >> 12) & 63], out += "==";
    } else if (raw.size() - i == 2) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += k[v >> 18], out += k[(v >> 12) & 63], out += k[(v >> 6) & 63], out += '=';
    }
    return out;
}

// The line protocols: each request goes once the received text ends with the prompt before it; the
// attempt ends when the server has refused it and closed.
Scenario line_scenario(std::vector<Step> steps, std::string refusal) {
    Scenario sc{std::move(steps)};
    sc.steps.push_back({Step::ReadToClose, {}});
    sc.expect_suffix = std::move(refusal);
    sc.nodelay = true;
    return sc;
}

std::optional<Scenario> builtin(std::string_view name, const std::string& user) {
    if (name == "mongodb") return mongodb_scenario();
    if (name == "mssql") return mssql_scenario();
    if (name == "ftp")  // USER and PASS in one segment
        return line_scenario({{Step::ReadUntilSuffix, "220 FTP Server ready.\r\n"},
                              {Step::Send, "USER " + user + "\r\nPASS secret\r\n"}},
                             "530 Login incorrect.\r\n");
    if (name == "smtp")  // EHLO and an inline AUTH PLAIN in one segment
        return line_scenario({{Step::ReadUntilSuffix, " ESMTP ready\r\n"},
                              {Step::Send, "EHLO bench.example\r\nAUTH PLAIN " +
                                               base64(std::string(1, '\0') + user + std::string(1, '\0') + "secret") +
                                               "\r\n"}},
                             "535 5.7.8 Authentication credentials invalid\r\n");
    if (name == "telnet")  // the login prompt takes one line per read: the password goes after its prompt
        return line_scenario({{Step::ReadUntilSuffix, "login: "},
                              {Step::Send, user + "\r\n"},
                              {Step::ReadUntilSuffix, "Password: "},
                              {Step::Send, "secret\r\n"}},
                             "\r\nLogin incorrect\r\n");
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
    std::size_t sources = 0;  // idle mode: spread over 127.0.1.1 ... 127.0.1.N (the server holds each to 512)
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
    if (sc.nodelay) {
        boost::system::error_code nec;
        s.set_option(tcp::no_delay(true), nec);
    }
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
            case Step::ReadUntilSuffix:
                while (!std::string_view(got).ends_with(step.data))
                    if (!co_await timed_read(s, got, timeout)) co_return false;
                break;
            case Step::ReadToClose:
                while (co_await timed_read(s, got, timeout)) {
                }
                break;
        }
        if (step.kind != Step::Send) mark = got.size();
    }
    if ((sc.expect && got != *sc.expect) || (sc.expect_suffix && !std::string_view(got).ends_with(*sc.expect_suffix)) ||
        (sc.expect_size && got.size() != *sc.expect_size)) {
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
            if (o.sources) {
                const auto n = static_cast<unsigned>((done + i) % o.sources);
                socks.back()->open(tcp::v4());
                socks.back()->bind(tcp::endpoint(asio::ip::make_address_v4((127u << 24) | (1u << 8) | (1 + n)), 0));
            }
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
                 "usage: bench_load tcp --port P (--scenario postgres|mysql|redis|redis-server|memcached|mongodb|"
                 "mssql|ftp|smtp|telnet | --payload-file F) [--host H] [--user U] [--concurrency C] [--count N] "
                 "[--duration S] [--read-timeout S] [--threads T]\n"
                 "       bench_load tcp --port P --idle N [--hold S] [--concurrency C] [--sources N]\n"
                 "mongodb and mssql always log in as bench_user (their reply lengths depend on it).\n");
    std::exit(2);
}

}  // namespace

int bench_load::tcp_main(int argc, char** argv) {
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
        else if (a == "--sources") o.sources = std::min<std::size_t>(std::stoul(val()), 254);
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
