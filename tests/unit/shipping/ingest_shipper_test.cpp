#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "shipping/ingest_shipper.hpp"

namespace asio = boost::asio;

namespace lurk {
namespace {

// A control server on loopback that answers every request with `response`, counts the connections
// it accepts and keeps every request body. With close_after it closes each connection once it has
// answered (sending `goodbye` first), without saying so in the response.
class Receiver {
public:
    struct Script {
        Script(std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", bool close_after = false,
               std::string goodbye = {}, bool silent = false, std::chrono::milliseconds pause = {})
            : response(std::move(response)),
              close_after(close_after),
              goodbye(std::move(goodbye)),
              silent(silent),
              pause(pause) {}
        std::string response;
        bool close_after;
        std::string goodbye;
        bool silent;  // reads requests, never answers
        // When set, the response goes in two parts, the first after this pause and the rest (from
        // the middle of the head) after another.
        std::chrono::milliseconds pause;
    };

    explicit Receiver(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("receiver cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Receiver() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard g(m_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listen_fd_);
    }

    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ingest"; }
    int connections() {
        std::lock_guard g(m_);
        return accepted_;
    }
    std::vector<std::string> bodies() {
        std::lock_guard g(m_);
        return bodies_;
    }
    std::vector<std::string> heads() {
        std::lock_guard g(m_);
        return heads_;
    }
    // Waits (up to 5 s) until `n` connections have been closed by this side.
    bool wait_closed(int n) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, std::chrono::seconds(5), [&] { return closed_ >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard g(m_);
            ++accepted_;
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // The parts of a paused response leave when sent, not after the client's delayed ACK.
        if (script_.pause.count() != 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::string in;
        char buf[4096];
        for (;;) {
            auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            std::size_t length = 0;
            if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
                length = std::stoul(in.substr(at + 16));
            while (in.size() < end + 4 + length) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return finish(fd);
                in.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard g(m_);
                bodies_.push_back(in.substr(end + 4, length));
                heads_.push_back(in.substr(0, end + 2));
            }
            in.erase(0, end + 4 + length);
            if (script_.silent) continue;
            if (script_.pause.count() == 0) {
                ::send(fd, script_.response.data(), script_.response.size(), MSG_NOSIGNAL);
            } else {
                const std::size_t half = script_.response.size() / 2;
                std::this_thread::sleep_for(script_.pause);
                ::send(fd, script_.response.data(), half, MSG_NOSIGNAL);
                std::this_thread::sleep_for(script_.pause);
                ::send(fd, script_.response.data() + half, script_.response.size() - half, MSG_NOSIGNAL);
            }
            if (script_.close_after) {
                ::send(fd, script_.goodbye.data(), script_.goodbye.size(), MSG_NOSIGNAL);
                break;
            }
        }
        finish(fd);
    }

    void finish(int fd) {
        std::lock_guard g(m_);
        std::erase(open_, fd);
        ::close(fd);
        ++closed_;
        cv_.notify_all();
    }

    Script script_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    int accepted_ = 0;
    int closed_ = 0;
    std::vector<std::string> bodies_;
    std::vector<std::string> heads_;
};

// Runs `n` POSTs one after another on `io`, calling `between(i)` after the i-th. A client stays on
// the context of its first POST.
std::vector<IngestOutcome> post_n(asio::io_context& io, IngestClient& client, const IngestRequest& request, int n,
                                  const std::function<void(int)>& between = {}) {
    std::vector<IngestOutcome> outcomes;
    auto run = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            outcomes.push_back(co_await client.post(request, "{\"n\":" + std::to_string(i) + "}"));
            if (between) between(i);
        }
    };
    bool done = false;
    asio::co_spawn(io, run(), [&done](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
    });
    // Not io.run(): the client's time-out wait may outlive the last request.
    io.restart();
    while (!done) io.run_one();
    return outcomes;
}

std::shared_ptr<IngestClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto made = IngestClient::create(timeout);
    if (!made) throw std::runtime_error(made.error().debug);
    return *made;
}

IngestRequest request_to(const std::string& url) {
    auto r = IngestRequest::make(url, std::nullopt);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

std::string status_of(const IngestOutcome& o) {
    return o.kind == IngestOutcome::Kind::Status ? std::to_string(o.status) : "error " + o.error;
}

TEST(IngestClient, KeepsTheConnectionWhileTheServerDoes) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        const char* what;
        Receiver::Script script;
        unsigned status;
        bool one_connection;
    };
    const std::vector<Row> rows{
        {"empty 200", {ok}, 200, true},
        {"a body to drain", {"HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"}, 201, true},
        {"a chunked body", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 200,
         true},
        {"answered late, in two parts",
         {"HTTP/1.1 202 Accepted\r\nContent-Length: 4\r\n\r\nokay", false, {}, false, std::chrono::milliseconds(3)},
         202, true},
        {"a refusal keeps it too", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, 401, true},
        {"Connection: close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true}, 200, false},
        {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true}, 200, false},
        {"a body up to the close", {"HTTP/1.1 200 OK\r\n\r\nbye", true}, 200, false},
        {"a body too long to drain",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), true}, 200, false},
        {"closed while idle, unannounced", {ok, true}, 200, false},
        {"closed while idle after a 408",
         {ok, true, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"}, 200, false},
    };
    const int n = 50;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Receiver receiver(row.script);
        asio::io_context io;
        auto c = client();
        // Where the server closes, the next POST starts once it has, so every event must get through.
        auto outcomes = post_n(io, *c, request_to(receiver.url()), n, [&](int i) {
            if (row.script.close_after) {
                ASSERT_TRUE(receiver.wait_closed(i + 1));
            }
        });
        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(n));
        for (const auto& o : outcomes) EXPECT_EQ(status_of(o), std::to_string(row.status));
        auto bodies = receiver.bodies();
        ASSERT_EQ(bodies.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(bodies[i], "{\"n\":" + std::to_string(i) + "}");
        if (row.one_connection)
            EXPECT_EQ(receiver.connections(), 1);
        else
            EXPECT_EQ(receiver.connections(), n);
    }
}

TEST(IngestClient, ATimedOutRequestDropsItsConnection) {
    Receiver receiver({{}, false, {}, true});
    asio::io_context io;
    auto c = client(std::chrono::milliseconds(200));
    auto outcomes = post_n(io, *c, request_to(receiver.url()), 2);
    const std::string host = "\"127.0.0.1:" + std::to_string(receiver.port()) + "\"";
    for (const auto& o : outcomes) EXPECT_EQ(status_of(o), "error TimedOut(" + host + ")");
    EXPECT_EQ(receiver.connections(), 2);
    EXPECT_EQ(receiver.bodies().size(), 2u);
}

TEST(IngestClient, ErrorsSayWhatHappened) {
    // A port nobody listens on: bound and closed again.
    unsigned short port;
    {
        Receiver gone({});
        port = gone.port();
    }
    asio::io_context io;
    auto c = client();
    const auto request = request_to("http://127.0.0.1:" + std::to_string(port) + "/ingest");
    const std::string where = "\"127.0.0.1:" + std::to_string(port) + "\"";
    auto refused = post_n(io, *c, request, 1);
    EXPECT_EQ(status_of(refused[0]),
              "error Connect(" + where +
                  ", Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })");

    // With every descriptor taken the socket cannot be opened, and the text says so.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    auto exhausted = post_n(io, *c, request, 1);
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(status_of(exhausted[0]),
              "error Connect(" + where + ", Os { code: 24, kind: Uncategorized, message: \"Too many open files\" })");
}

TEST(IngestUrl, LoggedFormHidesPasswordAndQueryValues) {
    for (const auto& [in, want] : std::initializer_list<std::pair<std::string, std::string>>{
             {"https://control.example/ingest", "https://control.example/ingest"},
             {"http://user:secret@h:8080/x", "http://user:***@h:8080/x"},
             {"http://h/x?token=abc&k=v&flag", "http://h/x?token=***&k=***&flag"},
             {"http://u:p@h/x?t=1#frag", "http://u:***@h/x?t=***#frag"},
             {"not a url", "not a url"},
         }) {
        EXPECT_EQ(redact_url(in), want) << in;
    }
}

TEST(IngestRequest, BuiltOnceFromTheUrlAndToken) {
    auto r = IngestRequest::make("http://user@[::1]:8443/a/b?x=1", std::string("tok"));
    ASSERT_TRUE(r);
    // A user without a password still authenticates, with an empty password ("user:").
    EXPECT_EQ(r->head,
              "POST /a/b?x=1 HTTP/1.1\r\nHost: [::1]:8443\r\nContent-Type: application/json\r\nAccept: */*\r\n"
              "Authorization: Basic dXNlcjo=\r\nX-Ingest-Token: tok\r\nContent-Length: ");
    EXPECT_EQ(r->target.host, "::1");
    EXPECT_TRUE(r->target.address);

    struct Row {
        std::string url;
        std::optional<std::string> token;
        std::string error;
    };
    const std::vector<Row> bad{
        {"", std::nullopt, "Builder(RelativeUrlWithoutBase)"},
        {"ftp://127.0.0.1/x", std::nullopt, "Builder(UnsupportedScheme(\"ftp\"))"},
        {"http:///x", std::nullopt, "Builder(EmptyHost)"},
        {"http://127.0.0.1/x", "a\r\nb", "Builder(InvalidHeaderValue(\"x-ingest-token\"))"},
    };
    for (const auto& row : bad) {
        auto made = IngestRequest::make(row.url, row.token);
        ASSERT_FALSE(made) << row.url;
        EXPECT_EQ(made.error(), row.error) << row.url;
    }
}

// The user information of the URL, percent-decoded, as Basic authentication; the Host header and the
// request line never carry it.
TEST(IngestRequest, UrlCredentialsGoAsBasicAuthentication) {
    struct Row {
        std::string url;
        std::optional<std::string> authorization;  // the header's value; nothing: no header
    };
    const std::vector<Row> rows{
        {"http://user:secret@h/ingest", "Basic dXNlcjpzZWNyZXQ="},                 // user:secret
        {"https://us%40er:p%3Ass%20w%25@h:8443/i", "Basic dXNAZXI6cDpzcyB3JQ=="},  // us@er:p:ss w%
        {"http://:only-password@h/", "Basic Om9ubHktcGFzc3dvcmQ="},                // :only-password
        {"http://caf%C3%A9:x@h/", "Basic Y2Fmw6k6eA=="},                            // café:x in UTF-8
        {"http://u%0D%0AX-Evil:%0Ay@h/", "Basic dQ0KWC1FdmlsOgp5"},                 // line breaks stay inside
        {"http://@h/", std::nullopt},
        {"http://h/ingest", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto r = IngestRequest::make(row.url, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        const auto at = r->head.find("Authorization: ");
        if (!row.authorization) {
            EXPECT_EQ(at, std::string::npos) << r->head;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << r->head;
        const auto eol = r->head.find("\r\n", at);
        EXPECT_EQ(r->head.substr(at + 15, eol - at - 15), *row.authorization);
        EXPECT_EQ(r->head.find('@'), std::string::npos) << r->head;
        EXPECT_EQ(r->host_header.find('@'), std::string::npos);
    }
}

// Every POST carries the header, on a kept connection and on each new one alike.
TEST(IngestClient, EveryPostCarriesTheUrlCredentials) {
    for (bool close_after : {false, true}) {
        SCOPED_TRACE(close_after ? "a connection per POST" : "one kept connection");
        Receiver receiver({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", close_after});
        asio::io_context io;
        auto c = client();
        const auto request = request_to("http://sink:s%3Acret@127.0.0.1:" + std::to_string(receiver.port()) + "/ingest");
        const int n = 5;
        auto outcomes = post_n(io, *c, request, n, [&](int i) {
            if (close_after) {
                ASSERT_TRUE(receiver.wait_closed(i + 1));
            }
        });
        for (const auto& o : outcomes) EXPECT_EQ(status_of(o), "200");
        const auto heads = receiver.heads();
        ASSERT_EQ(heads.size(), static_cast<std::size_t>(n));
        // sink:s:cret
        for (const auto& h : heads) EXPECT_NE(h.find("\r\nAuthorization: Basic c2luazpzOmNyZXQ=\r\n"), std::string::npos) << h;
        EXPECT_EQ(receiver.connections(), close_after ? n : 1);
    }
}

}  // namespace
}  // namespace lurk
