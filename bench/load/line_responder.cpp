// bench_load line-responder: the ftp, smtp and telnet dialogues served with fixed replies (no parsing
// beyond counting line feeds, no events, no logging), so the load generator's own ceiling can be
// measured the same way as the emulators, in the same run.
//
//   bench_load line-responder --proto ftp|smtp|telnet --port 2121 --threads 4 --seconds 13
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

#include "load.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The reference server: same bytes as the emulators, no parsing beyond counting line feeds.
asio::awaitable<bool> expect_lines(tcp::socket& sock, int lines) {
    // Counts line feeds across reads rather than parsing lines. ftp's "USER ...\r\nPASS
    // secret\r\n" in one segment meets a count of 2 in a single read, and any bytes past the last
    // needed line are discarded.
    char buf[2048];
    boost::system::error_code ec;
    while (lines > 0) {
        std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // An error or the peer's close returns false, so the caller sends no reply.
        if (ec) co_return false;
        for (std::size_t i = 0; i < n; ++i) lines -= buf[i] == '\n';
    }
    co_return true;
}

asio::awaitable<void> put(tcp::socket& sock, std::string_view s) {
    boost::system::error_code ec;
    // Errors are swallowed here. A failed write shows up as a failed read next, or the dialogue
    // simply ends.
    co_await asio::async_write(sock, asio::buffer(s.data(), s.size()), asio::redirect_error(asio::use_awaitable, ec));
}

// The coroutine owns the socket, so the connection closes when the dialogue returns; a client
// reading to the close waits for this.
asio::awaitable<void> serve_one(tcp::socket sock, std::string proto) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (proto == "ftp") {
        co_await put(sock, "220 FTP Server ready.\r\n");
        const bool ok = co_await expect_lines(sock, 2);
        // Both replies go out in one write once two lines have arrived.
        if (ok) co_await put(sock, "331 Password required for user.\r\n530 Login incorrect.\r\n");
    } else if (proto == "smtp") {
        co_await put(sock, "220 mail.example.com ESMTP ready\r\n");
        const bool ok = co_await expect_lines(sock, 2);
        if (ok)
            co_await put(sock,
                "250-mail.example.com Hello bench.example\r\n250-SIZE 35882577\r\n250-8BITMIME\r\n"
                "250-AUTH LOGIN PLAIN\r\n250-STARTTLS\r\n250 OK\r\n535 5.7.8 Authentication credentials invalid\r\n");
    } else {
        // Telnet takes two round trips, since the password prompt is sent only after the login
        // line.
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
    // Contexts 1 to n-1 run on new threads and context 0 runs on the caller, which returns once
    // every context has stopped.
    for (std::size_t i = 1; i < ios.size(); ++i) pool.emplace_back([&, i] { ios[i]->run(); });
    ios[0]->run();
    for (auto& t : pool) t.join();
}

asio::awaitable<void> reference_server(tcp::acceptor& acc, Contexts& ios, std::string proto) {
    for (std::size_t next = 0;; ++next) {
        boost::system::error_code ec;
        // Each socket is made on the next context in turn (with 4 threads: 0, 1, 2, 3, 0, ...), so
        // its dialogue runs there while accepting stays on context 0.
        tcp::socket sock(ios[next % ios.size()]->get_executor());
        co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        // A failed accept is skipped and the loop keeps accepting.
        if (ec) continue;
        asio::co_spawn(sock.get_executor(), serve_one(std::move(sock), proto), asio::detached);
    }
}

const char* arg(int argc, char** argv, const char* name, const char* def) {
    // A name matches only where a value follows it. The first match wins and unknown flags are
    // ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

}  // namespace

int bench_load::line_responder_main(int argc, char** argv) {
    const std::string proto = arg(argc, argv, "--proto", "ftp");
    const auto port = static_cast<unsigned short>(std::atoi(arg(argc, argv, "--port", "21")));
    const int threads = std::atoi(arg(argc, argv, "--threads", "2"));
    const double seconds = std::atof(arg(argc, argv, "--seconds", "10"));
    if (threads < 1 || threads > 64 || seconds <= 0 || seconds > 600 ||
        (proto != "ftp" && proto != "smtp" && proto != "telnet")) {
        std::fprintf(stderr,
                     "usage: bench_load line-responder --proto ftp|smtp|telnet [--port P] [--threads 1..64] "
                     "[--seconds S, up to 600]\n");
        return 2;
    }
    Contexts ios;
    for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    // Listens only on loopback.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    tcp::acceptor acc(*ios[0]);
    acc.open(ep.protocol());
    // Lets a rerun bind the port while sockets from the last run are still in TIME_WAIT.
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(*ios[0], reference_server(acc, ios, proto), asio::detached);
    // The responder serves for the stated time, then ends like any bounded run.
    std::vector<std::unique_ptr<asio::steady_timer>> stops;
    // Every context needs its own stop, because run_all returns only when all have stopped. Each
    // timer waits the same duration, and the handler ignores its error code, so any completion
    // stops its context.
    for (auto& io : ios) {
        stops.push_back(std::make_unique<asio::steady_timer>(
            *io, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds))));
        stops.back()->async_wait([&io](auto) { io->stop(); });
    }
    // Connections still mid-dialogue when the contexts stop are left unfinished.
    run_all(ios);
    return 0;
}
