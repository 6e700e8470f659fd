// bench_load ssh: a bounded SSH load generator built on libssh's client.
//
//   bench_load ssh capture --clients 32 --count 40000 --seconds 20   full handshake + one password each
//   bench_load ssh hold    --clients 32 --count 2000 --hold 5          keep sessions open after the attempt
//   bench_load ssh abort   --clients 32 --count 10000 --seconds 60     connections cut off at once, after
//                                                                     the identification line, mid key
//                                                                     exchange or by a reset, in turn
//
// Every loop stops at --count connections or after --seconds, whichever comes first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "load.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults used for any flag not given on the command line.
struct Options {
    std::string mode = "capture";
    std::string host = "127.0.0.1";
    int port = 22;
    int clients = 32;
    long count = 10000;
    double seconds = 30;
    double hold = 5;
    std::string user = "load_user";
};

// Shared by every worker thread. issued counts every ticket handed out, including refused ones
// past count; ok and failed count outcomes.
std::atomic<long> issued{0}, ok{0}, failed{0};

// A fresh session per connection, so nothing carries over between attempts.
ssh_session new_client(const Options& o) {
    ssh_session s = ssh_new();
    // Zero turns off reading ssh configuration files, so only the options set here apply.
    int no = 0;
    long timeout = 10;
    ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &o.port);
    ssh_options_set(s, SSH_OPTIONS_USER, o.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // Small packets go out at once rather than waiting for the peer's delayed acknowledgement.
    int nodelay = 1;
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    // Both known-hosts lookups point at /dev/null, so no stored host key affects a run.
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    return s;
}

// One full capture: key exchange, a refused password. True when the server refused it.
bool one_capture(ssh_session s) {
    if (ssh_connect(s) != SSH_OK) return false;
    // Only an explicit denial counts as success; an accepted password or an error is a failure.
    return ssh_userauth_password(s, nullptr, "load-password") == SSH_AUTH_DENIED;
}

bool take_ticket(const Options& o, Clock::time_point deadline) {
    // The deadline is checked first, so no ticket is taken once time is up. fetch_add returns the
    // old value, so with count 3 tickets 0, 1 and 2 pass and 3 stops.
    if (Clock::now() >= deadline) return false;
    return issued.fetch_add(1) < o.count;
}

void capture_worker(const Options& o, Clock::time_point deadline) {
    while (take_ticket(o, deadline)) {
        ssh_session s = new_client(o);
        (one_capture(s) ? ok : failed).fetch_add(1);
        // Every session is disconnected and freed, whatever the outcome.
        ssh_disconnect(s);
        ssh_free(s);
    }
}

void hold_worker(const Options& o, Clock::time_point deadline, std::vector<ssh_session>& held) {
    while (take_ticket(o, deadline)) {
        ssh_session s = new_client(o);
        if (one_capture(s)) {
            ok.fetch_add(1);
            // Each thread owns its vector, so no lock is needed. The sessions stay connected until
            // ssh_main releases them after the hold.
            held.push_back(s);
        } else {
            failed.fetch_add(1);
            ssh_free(s);
        }
    }
}

void abort_worker(const Options& o, Clock::time_point deadline) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr);
    // A fixed formula fills the 700 bytes, so every run sends the same noise.
    std::string noise(700, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
    while (take_ticket(o, deadline)) {
        // Read after the ticket, when other threads may have taken more, so the four cases rotate
        // by the shared count rather than strictly per thread.
        long n = issued.load();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A failed connect counts as failed and closes any socket that was opened.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            failed.fetch_add(1);
            if (fd >= 0) ::close(fd);
            continue;
        }
        const std::string banner = "SSH-2.0-load\r\n";
        switch (n % 4) {
            case 0: break;  // close at once
            case 1: (void)::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL); break;
            case 2: {
                std::string mid = banner + noise;
                (void)::send(fd, mid.data(), mid.size(), MSG_NOSIGNAL);
                break;
            }
            default: {
                // Linger on with a zero time makes close send a reset and drop unsent data.
                linger l{1, 0};  // reset instead of an orderly close
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                (void)::send(fd, banner.data(), 6, MSG_NOSIGNAL);
            }
        }
        ::close(fd);
        // Every connection that got through connect counts as done; the send results are not
        // checked.
        ok.fetch_add(1);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_load ssh capture|hold|abort [--host H] [--port P] [--clients N] [--count N] "
                 "[--seconds S] [--hold S] [--user U]\n");
    return 2;
}

}  // namespace

int bench_load::ssh_main(int argc, char** argv) {
    Options o;
    if (argc < 2) return usage();
    o.mode = argv[1];
    // Options come as flag/value pairs after the mode. A trailing flag without a value is ignored,
    // and an unknown flag ends in usage.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host") o.host = v;
        else if (k == "--port") o.port = std::atoi(v.c_str());
        else if (k == "--clients") o.clients = std::atoi(v.c_str());
        else if (k == "--count") o.count = std::atol(v.c_str());
        else if (k == "--seconds") o.seconds = std::atof(v.c_str());
        else if (k == "--hold") o.hold = std::atof(v.c_str());
        else if (k == "--user") o.user = v;
        else return usage();
    }
    if (o.mode != "capture" && o.mode != "hold" && o.mode != "abort") return usage();
    // Bounds every run to at most 1024 clients, 600 seconds of load and 600 seconds of hold.
    if (o.clients < 1 || o.clients > 1024 || o.count < 1 || o.seconds <= 0 || o.seconds > 600 || o.hold > 600)
        return usage();
    // Called once before any session is made; ssh_finalize below pairs with it.
    ssh_init();

    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    // One vector per client index, each handed only to that thread.
    std::vector<std::vector<ssh_session>> held(o.clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.clients; ++i) {
        threads.emplace_back([&, i] {
            if (o.mode == "capture") capture_worker(o, deadline);
            else if (o.mode == "hold") hold_worker(o, deadline, held[i]);
            else abort_worker(o, deadline);
        });
    }
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("mode=%s clients=%d done=%ld failed=%ld seconds=%.3f rate=%.1f/s\n", o.mode.c_str(), o.clients,
                ok.load(), failed.load(), elapsed, ok.load() / elapsed);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // User plus system time of the whole process, across all threads. For example, 2 s over 40000
    // connections reads as 50 us each.
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    std::printf("generator CPU %.2f s = %.1f us per connection (%.2f cores)\n", cpu,
                ok.load() ? 1e6 * cpu / ok.load() : 0.0, cpu / elapsed);
    std::fflush(stdout);
    // The summary and HOLDING are flushed before the sleep, so a watcher sees them while the
    // sessions are still held.
    if (o.mode == "hold") {
        std::printf("HOLDING %ld\n", ok.load());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
        for (auto& v : held)
            for (ssh_session s : v) {
                ssh_disconnect(s);
                ssh_free(s);
            }
    }
    ssh_finalize();
    return failed.load() == 0 ? 0 : 1;
}
