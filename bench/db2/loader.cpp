// Bounded login-attempt loader for the MongoDB and SQL Server emulators: C client threads, each
// running complete attempts (connect, the protocol's login exchange, wait for the server's close)
// one connection per attempt, until the attempt budget or the time limit runs out.
//
//   loader <mongodb|mssql> <host> <port> <clients> <max_attempts> <max_seconds>
//
// Prints one line: protocol, clients, completed attempts, failed attempts, seconds, attempts/s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Buf = std::string;

// Least significant byte first; the unsigned cast keeps the shifts defined for negative values,
// e.g. 0x01020304 gives 04 03 02 01.
Buf le32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    return {char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
}
Buf le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
Buf cstr(const Buf& s) { return s + '\0'; }
// The prefix counts itself (4 bytes), the body and the trailing NUL (1 byte), so a 10-byte body
// gives a prefix of 15.
Buf doc(const Buf& body) { return le32(std::int32_t(body.size() + 5)) + body + '\0'; }
// The length also counts the 16-byte header, so a 20-byte document makes rest 25 bytes and the
// length 41.
Buf op_msg(std::int32_t id, const Buf& d) {
    Buf rest = le32(0) + '\0' + d;
    return le32(std::int32_t(16 + rest.size())) + le32(id) + le32(0) + le32(2013) + rest;
}
Buf tds(char type, const Buf& payload) {
    // Here the length goes high byte first and covers the 8-byte header plus the payload.
    std::uint16_t len = std::uint16_t(8 + payload.size());
    return Buf{type, 1, char(len >> 8), char(len), 0, 0, 1, 0} + payload;
}

// One attempt: what the client sends and how many reply bytes it waits for, step by step.
struct Exchange {
    std::vector<std::pair<Buf, std::size_t>> steps;
};

Exchange mongodb_exchange() {
    // String lengths include their NUL, so "admin" is sent with 6 and "SCRAM-SHA-256" with 14.
    Buf hello = op_msg(1, doc('\x10' + cstr("hello") + le32(1) + '\x02' + cstr("$db") + le32(6) + cstr("admin")));
    Buf first = "n,,n=bench_user,r=rOprNGfwEbeRWgbNEkqO";
    Buf sasl = op_msg(2, doc('\x10' + cstr("saslStart") + le32(1) + '\x02' + cstr("mechanism") + le32(14) +
                             cstr("SCRAM-SHA-256") + '\x05' + cstr("payload") + le32(std::int32_t(first.size())) +
                             '\0' + first + '\x02' + cstr("$db") + le32(6) + cstr("admin")));
    // The reply sizes are exact. Any byte beyond them is left unread and makes the close check in
    // attempt fail.
    return {{{hello, 89}, {sasl, 118}}};
}

Exchange mssql_exchange() {
    Buf prelogin = tds(0x12, Buf("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x00", 18));
    // At byte at, put stores the running offset and the character count, appends two bytes per
    // character to tail and advances the offset. So loadhost gets 94/8, bench_user 110/10, the
    // empty string 130/0 and loader 130/6, ending at 142.
    Buf fixed(94, '\0'), tail;
    std::uint16_t off = 94;
    auto put = [&](std::size_t at, const std::u16string& s) {
        fixed.replace(at, 4, le16(off) + le16(std::uint16_t(s.size())));
        for (char16_t c : s) tail += le16(std::uint16_t(c));
        off = std::uint16_t(off + 2 * s.size());
    };
    put(36, u"loadhost");
    put(40, u"bench_user");
    put(44, u"");
    put(48, u"loader");
    // The tail is known only after every put, so this comes last: 94 + 48 puts 142 in the first
    // four bytes.
    fixed.replace(0, 4, le32(std::int32_t(fixed.size() + tail.size())));
    return {{{prelogin, 37}, {tds(0x10, fixed + tail), 82}}};
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE.
bool send_all(int fd, const Buf& b) {
    std::size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// Discards exactly n bytes and never asks for more than remain, so later bytes stay queued for the
// close check. The peer's close, an error or the time-out is a failure.
bool recv_exact(int fd, std::size_t n) {
    char buf[512];
    while (n > 0) {
        ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) return false;
        n -= std::size_t(got);
    }
    return true;
}

bool attempt(const sockaddr_in& addr, const Exchange& ex) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Limits every recv to five seconds, so a silent server fails the attempt instead of stalling
    // the thread.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A failed connect leaves ok false, so no step runs and the socket is still closed below.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    for (const auto& [data, reply] : ex.steps) {
        if (!ok) break;
        ok = send_all(fd, data) && recv_exact(fd, reply);
    }
    // The attempt is complete when the server, having answered, closes the connection.
    if (ok) {
        char c;
        // Only a zero return, the server's orderly close, succeeds. An extra byte, an error or the
        // time-out fails the attempt.
        ok = ::recv(fd, &c, 1, 0) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <mongodb|mssql> <host> <port> <clients> <max_attempts> <max_seconds>\n", argv[0]);
        return 2;
    }
    const std::string proto = argv[1];
    const Exchange ex = proto == "mongodb" ? mongodb_exchange() : proto == "mssql" ? mssql_exchange() : Exchange{};
    if (ex.steps.empty()) return 2;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(std::atoi(argv[3])));
    // The host must be an IPv4 literal; no name is resolved.
    if (::inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1) return 2;
    const int clients = std::atoi(argv[4]);
    const long max_attempts = std::atol(argv[5]);
    const auto limit = std::chrono::seconds(std::atol(argv[6]));

    // fetch_sub returns the old value, so with max_attempts 3 the values 3, 2 and 1 start attempts
    // and every later value stops its thread.
    std::atomic<long> budget{max_attempts}, done{0}, failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            // The deadline is checked only before an attempt, so an attempt already started runs
            // to its end past the limit.
            while (budget.fetch_sub(1) > 0 && std::chrono::steady_clock::now() < deadline)
                (attempt(addr, ex) ? done : failed).fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s clients=%d completed=%ld failed=%ld seconds=%.2f attempts_per_s=%.0f\n", proto.c_str(), clients,
                done.load(), failed.load(), secs, double(done.load()) / secs);
    return failed.load() == 0 ? 0 : 1;
}
