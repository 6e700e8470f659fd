// Login-attempt loader for the line-based emulators (ftp, smtp, telnet).
//
// Each of `--clients` concurrent clients loops: connect, play one complete login attempt, read
// until the server closes, check the refusal, close, and start again on a new connection. The run
// stops at `--count` attempts or after `--seconds`, whichever comes first, and prints one JSON line
// with the rate.
//
// `--reference` instead serves the same dialogue itself (fixed replies, no parsing, no logging) on
// the given port, so the loader's own ceiling can be measured in the same way.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct Dialogue {
    // Sent after the server's text ends with `wait_for` (empty: at once after connecting).
    struct Turn {
        std::string wait_for;
        std::string send;
    };
    std::vector<Turn> turns;
    std::string final_reply;  // what the server's last bytes must be
};

Dialogue dialogue_for(std::string_view proto, const std::string& user) {
    if (proto == "ftp")
        return {{{"220 FTP Server ready.\r\n", "USER " + user + "\r\nPASS secret\r\n"}}, "530 Login incorrect.\r\n"};
    if (proto == "smtp") {
        // AUTH PLAIN of NUL user NUL "secret", built at start-up.
        std::string raw = std::string(1, '\0') + user + std::string(1, '\0') + "secret";
        static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        std::size_t i = 0;
        for (; i + 3 <= raw.size(); i += 3) {
            unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
            b64 += k[v >> 18], b64 += k[(v >> 12) & 63], b64 += k[(v >> 6) & 63], b64 += k[v & 63];
        }
        if (raw.size() - i == 1) {
            unsigned v = (unsigned char)raw[i] << 16;
            b64 += k[v >> 18], b64 += k[(v >> 12) & 63], b64 += "==";
        } else if (raw.size() - i == 2) {
            unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8;
            b64 += k[v >> 18], b64 += k[(v >> 12) & 63], b64 += k[(v >> 6) & 63], b64 += '=';
        }
        return {{{" ESMTP ready\r\n", "EHLO bench.example\r\nAUTH PLAIN " + b64 + "\r\n"}},
                "535 5.7.8 Authentication credentials invalid\r\n"};
    }
    if (proto == "telnet")
        // The login prompt takes one line per read: the password goes after "Password: ".
        return {{{"login: ", user + "\r\n"}, {"Password: ", "secret\r\n"}}, "\r\nLogin incorrect\r\n"};
    std::fprintf(stderr, "unknown protocol %.*s\n", (int)proto.size(), proto.data());
    std::exit(2);
}

struct Stats {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> started{0};
};

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// Error codes through redirect_error: GCC 12 miscompiles structured bindings of co_await results.
asio::awaitable<bool> one_attempt(tcp::endpoint ep, const Dialogue& d) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    co_await sock.async_connect(ep, tok);
    if (ec) co_return false;
    sock.set_option(tcp::no_delay(true), ec);
    std::string got;
    char buf[2048];
    for (const auto& turn : d.turns) {
        while (!ends_with(got, turn.wait_for)) {
            std::size_t n = co_await sock.async_read_some(asio::buffer(buf), tok);
            if (ec) co_return false;
            got.append(buf, n);
        }
        co_await asio::async_write(sock, asio::buffer(turn.send), tok);
        if (ec) co_return false;
    }
    // The attempt is complete when the server has refused it and closed the connection.
    for (;;) {
        std::size_t n = co_await sock.async_read_some(asio::buffer(buf), tok);
        got.append(buf, n);
        if (ec == asio::error::eof) break;
        if (ec) co_return false;
    }
    co_return ends_with(got, d.final_reply);
}

asio::awaitable<void> client(tcp::endpoint ep, const Dialogue& d, Stats& st, std::uint64_t count,
                             std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        if (st.started.fetch_add(1) >= count) break;
        // Awaited into a variable: GCC 12 mishandles co_await inside a condition.
        const bool ok = co_await one_attempt(ep, d);
        if (ok)
            st.done.fetch_add(1, std::memory_order_relaxed);
        else
            st.failed.fetch_add(1, std::memory_order_relaxed);
    }
}

// The reference server: same bytes as the emulators, no parsing beyond counting line feeds.
asio::awaitable<bool> expect_lines(tcp::socket& sock, int lines) {
    char buf[2048];
    boost::system::error_code ec;
    while (lines > 0) {
        std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        for (std::size_t i = 0; i < n; ++i) lines -= buf[i] == '\n';
    }
    co_return true;
}

asio::awaitable<void> put(tcp::socket& sock, std::string_view s) {
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(s.data(), s.size()), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve_one(tcp::socket sock, std::string proto) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (proto == "ftp") {
        co_await put(sock, "220 FTP Server ready.\r\n");
        const bool ok = co_await expect_lines(sock, 2);
        if (ok) co_await put(sock, "331 Password required for user.\r\n530 Login incorrect.\r\n");
    } else if (proto == "smtp") {
        co_await put(sock, "220 mail.example.com ESMTP ready\r\n");
        const bool ok = co_await expect_lines(sock, 2);
        if (ok)
            co_await put(sock,
                "250-mail.example.com Hello bench.example\r\n250-SIZE 35882577\r\n250-8BITMIME\r\n"
                "250-AUTH LOGIN PLAIN\r\n250-STARTTLS\r\n250 OK\r\n535 5.7.8 Authentication credentials invalid\r\n");
    } else {
        co_await put(sock, "\r\nWelcome to server.\r\nlogin: ");
        bool ok = co_await expect_lines(sock, 1);
        if (!ok) co_return;
        co_await put(sock, "Password: ");
        ok = co_await expect_lines(sock, 1);
        if (ok) co_await put(sock, "\r\nLogin incorrect\r\n");
    }
}

// One io_context per thread; accepted connections are dealt out to them in turn.
using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

void run_all(Contexts& ios) {
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < ios.size(); ++i) pool.emplace_back([&, i] { ios[i]->run(); });
    ios[0]->run();
    for (auto& t : pool) t.join();
}

asio::awaitable<void> reference_server(tcp::acceptor& acc, Contexts& ios, std::string proto) {
    for (std::size_t next = 0;; ++next) {
        boost::system::error_code ec;
        tcp::socket sock(ios[next % ios.size()]->get_executor());
        co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) continue;
        asio::co_spawn(sock.get_executor(), serve_one(std::move(sock), proto), asio::detached);
    }
}

const char* arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string proto = arg(argc, argv, "--proto", "ftp");
    const auto port = static_cast<unsigned short>(std::atoi(arg(argc, argv, "--port", "21")));
    const int threads = std::atoi(arg(argc, argv, "--threads", "2"));
    const bool reference = std::strcmp(arg(argc, argv, "--reference", "no"), "yes") == 0;
    const double seconds = std::atof(arg(argc, argv, "--seconds", "10"));
    if (threads < 1 || threads > 64 || seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "--threads 1..64, --seconds up to 600\n");
        return 2;
    }
    Contexts ios;
    for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);

    if (reference) {
        tcp::acceptor acc(*ios[0]);
        acc.open(ep.protocol());
        acc.set_option(tcp::acceptor::reuse_address(true));
        acc.bind(ep);
        acc.listen(asio::socket_base::max_listen_connections);
        asio::co_spawn(*ios[0], reference_server(acc, ios, proto), asio::detached);
        // The reference serves for the stated time, then ends like any bounded run.
        std::vector<std::unique_ptr<asio::steady_timer>> stops;
        for (auto& io : ios) {
            stops.push_back(std::make_unique<asio::steady_timer>(
                *io, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds))));
            stops.back()->async_wait([&io](auto) { io->stop(); });
        }
        run_all(ios);
        return 0;
    }

    const int clients = std::atoi(arg(argc, argv, "--clients", "64"));
    const auto count = static_cast<std::uint64_t>(std::atoll(arg(argc, argv, "--count", "1000000")));
    const std::string user = arg(argc, argv, "--user", "bench_user");
    if (clients < 1 || clients > 4096 || count < 1 || count > 100'000'000) {
        std::fprintf(stderr, "--clients 1..4096, --count 1..100000000\n");
        return 2;
    }
    const Dialogue d = dialogue_for(proto, user);
    Stats st;
    const auto t0 = std::chrono::steady_clock::now();
    const auto deadline =
        t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < clients; ++i)
        asio::co_spawn(*ios[i % threads], client(ep, d, st, count, deadline), asio::detached);
    run_all(ios);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "{\"proto\":\"%s\",\"clients\":%d,\"threads\":%d,\"attempts\":%llu,\"failed\":%llu,\"seconds\":%.3f,"
        "\"attempts_per_second\":%.0f}\n",
        proto.c_str(), clients, threads, (unsigned long long)st.done.load(), (unsigned long long)st.failed.load(),
        elapsed, st.done.load() / elapsed);
    return st.failed.load() == 0 ? 0 : 1;
}
