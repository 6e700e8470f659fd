/*
 * Tests the telemetry path from TelemetrySink::send to DetectionReceiver. It covers which TCP
 * events the sink filters out, how a full queue or a spent byte budget drops events and logs
 * warnings at powers of two, and how DetectionQueue prices an event in bytes: allocations, map
 * entries and buckets, with raw values that repeat a field counted once. It also checks each
 * kind's share of places and bytes, delivery order and the end of the queue. Helpers build events
 * whose cost follows the length of one text, and each test drives its own io_context.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/sink.hpp"

namespace asio = boost::asio;

namespace lurk {
namespace {

// Captures the log lines written while it lives (JSON layout, telemetry at DEBUG).
struct LogCapture {
    // Guarded by m, because the writer runs on whichever thread logs.
    std::vector<std::string> lines;
    std::mutex m;
    LogCapture() {
        // The filter turns on DEBUG only for the sink's telemetry target, so drop and queue-full
        // lines reach the writer.
        log::install({"lurkmere_sink::telemetry=debug", true, false}, {});
        log::set_writer([this](std::string_view l) {
            std::lock_guard g(m);
            lines.emplace_back(l);
        });
    }
    // Clears the writer so that nothing logged later writes into a destroyed capture.
    ~LogCapture() { log::set_writer({}); }
    // Matches substrings, so a needle may be part of a JSON field, as the "total_drops" checks
    // rely on.
    std::size_t count(std::string_view needle) {
        std::lock_guard g(m);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
    }
};

DetectionEvent tcp_event(StaticText protocol, std::optional<std::string> user) {
    DetectionEvent e = DetectionEvent::make(protocol, "127.0.0.1", 1);
    e.username = std::move(user);
    return e;
}

DetectionEvent small() { return DetectionEvent::new_dns("192.0.2.1", 53, "udp", "a.example", 1); }

// A beacon request's event as the beacon builds it, with a User-Agent of ua bytes.
DetectionEvent beacon(std::size_t ua = 16) {
    DetectionEvent e;
    e.protocol = "http";
    e.detection_type = "HTTP_BEACON";
    e.evidence_depth = "discovery";
    e.timestamp = "2026-12-17T12:00:00.123456789+00:00";
    e.client_ip = "192.0.2.2";
    e.transport = "tcp";
    e.qname = "abcdefgh1234";
    e.application = std::string(ua, 'a');
    e.raw_params.emplace("path", "/abcdefgh1234");
    // The User-Agent repeats the application field, which the queue can hold once rather than
    // twice.
    e.raw_params.emplace("user_agent", *e.application);
    return e;
}

DetectionReceiver::Status receive(asio::io_context& io, DetectionReceiver& rx, DetectionEvent& out,
                                  std::chrono::milliseconds timeout) {
    // The receive runs on the receiver's executor; restart is needed because an earlier run left
    // the context stopped, and run returns once the receive has finished by event, timeout or end.
    auto f = asio::co_spawn(rx.executor(), rx.receive(out, timeout), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

// Over TCP an event is kept only if its user name starts with exactly "tw_" (case-sensitive), or
// if its protocol is http or dns; UDP events are kept whatever their user. The six dropped rows
// give the six log lines counted at the end.
TEST(TelemetrySink, TripwireFilter) {
    struct Row {
        StaticText transport, protocol;
        std::optional<std::string> user;
        bool queued;
    };
    const std::vector<Row> rows{
        {"tcp", "ftp", "tw_", true},      {"tcp", "ftp", "tw_admin", true}, {"tcp", "ftp", "tw", false},
        {"tcp", "ftp", "Tw_admin", false}, {"tcp", "ftp", "TW_x", false},   {"tcp", "ftp", std::nullopt, false},
        {"tcp", "ftp", "", false},         {"tcp", "http", std::nullopt, true}, {"tcp", "dns", std::nullopt, true},
        {"udp", "dns", std::nullopt, true}, {"udp", "ftp", "admin", true},  {"tcp", "https", std::nullopt, false},
    };
    LogCapture logs;
    for (const Row& r : rows) {
        asio::io_context io;
        auto stats = std::make_shared<TelemetryStats>();
        auto ch = make_telemetry_channel(io.get_executor(), 4, stats);
        DetectionEvent e = tcp_event(r.protocol, r.user);
        e.transport = r.transport;
        ch.sink.send(std::move(e));
        DetectionEvent out;
        // A 1 ms timeout makes a filtered event come back as Timeout instead of leaving the
        // receive waiting.
        auto status = receive(io, ch.receiver, out, std::chrono::milliseconds(1));
        EXPECT_EQ(status == DetectionReceiver::Status::Event, r.queued) << r.transport << " " << r.protocol;
        // Filtering is not a queue drop, so the drop counter stays at zero.
        EXPECT_EQ(stats->queue_drops.load(), 0u);
    }
    EXPECT_EQ(logs.count("Dropping non-tripwire TCP detection"), 6u);
}

// The first row fills all 10000 places, with each kind inside its share. In the second, 4000 TCP
// events use TCP's share while places remain, so more TCP is dropped but DNS and beacon events are
// still queued.
TEST(TelemetrySink, FullQueueDropsAndWarnsAtPowersOfTwo) {
    const auto tcp = [] { return tcp_event("ftp", "tw_x"); };
    const auto dns = [] { return small(); };
    const auto web = [] { return beacon(); };
    struct Row {
        const char* what;
        std::vector<std::pair<std::function<DetectionEvent()>, int>> fill;
        std::function<DetectionEvent()> over;
        std::vector<std::function<DetectionEvent()>> still_taken;
    };
    const std::vector<Row> rows{
        {"every place taken, each kind within its share", {{tcp, 4000}, {dns, 4000}, {web, 2000}}, web, {}},
        {"one kind's share of the places taken", {{tcp, 4000}}, tcp, {dns, web}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture logs;
        asio::io_context io;
        auto stats = std::make_shared<TelemetryStats>();
        auto ch = make_telemetry_channel(io.get_executor(), 10000, stats);
        for (const auto& [make, n] : r.fill)
            for (int i = 0; i < n; ++i) ch.sink.send(make());
        EXPECT_EQ(stats->queue_drops.load(), 0u);
        // Seventeen drops cross the powers of two 1, 2, 4, 8 and 16, which gives five warnings.
        for (int i = 0; i < 17; ++i) ch.sink.send(r.over());
        EXPECT_EQ(stats->queue_drops.load(), 17u);
        EXPECT_EQ(logs.count("telemetry queue full"), 5u);  // 1, 2, 4, 8, 16
        // The closing brace keeps "1" from matching "16".
        for (int n : {1, 2, 4, 8, 16}) EXPECT_EQ(logs.count("\"total_drops\":" + std::to_string(n) + "}"), 1u) << n;
        EXPECT_EQ(logs.count("\"total_drops\":3}"), 0u);
        for (const auto& make : r.still_taken) ch.sink.send(make());
        EXPECT_EQ(stats->queue_drops.load(), 17u);
    }
}

TEST(TelemetrySink, SendAfterShipperIsGoneIsCountedAsDrop) {
    asio::io_context io;
    auto stats = std::make_shared<TelemetryStats>();
    auto ch = make_telemetry_channel(io.get_executor(), 8, stats);
    { DetectionReceiver gone = std::move(ch.receiver); }
    ch.sink.send(tcp_event("dns", std::nullopt));
    EXPECT_EQ(stats->queue_drops.load(), 1u);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A user name of exactly n bytes in an allocation of its own size.
DetectionEvent with_user(std::size_t n) {
    std::string name(n, 'u');
    // Replacing the first three bytes keeps the length at n and passes the tripwire filter; n must
    // be at least 3.
    name.replace(0, 3, "tw_");
    return tcp_event("redis", std::move(name));
}

DetectionEvent user_1m() { return with_user(kMiB); }

// A Redis login as its session builds it: the user name both as the field and under "user".
DetectionEvent redis_login(std::size_t user, std::size_t password) {
    DetectionEvent e = with_user(user);
    e.raw_params["command"] = "AUTH";
    // A copy of the user name, which the queue can hold once as a repeat of the field.
    e.raw_params["user"] = *e.username;
    e.raw_params["password"] = std::string(password, 'p');
    return e;
}

DetectionEvent reserved_1m() {
    DetectionEvent e = tcp_event("ftp", "tw_x");
    // Capacity grows to a megabyte while the text stays four bytes.
    e.username->reserve(kMiB);
    return e;
}
DetectionEvent many_entries() {
    DetectionEvent e = small();
    for (int i = 0; i < 1000; ++i) e.raw_params[std::to_string(i)] = "v";
    return e;
}
DetectionEvent login_1m() { return redis_login(kMiB, 16 * 1024); }
DetectionEvent one_argument_login_1m() {
    DetectionEvent e = redis_login(kMiB, 0);
    // The password is now a second repeat of the user name.
    e.raw_params["password"] = *e.username;
    return e;
}
DetectionEvent user_and_args_1m() {
    DetectionEvent e = user_1m();
    // Not equal to any field, so it is counted in full.
    e.raw_params["args"] = std::string(kMiB, 'a');
    return e;
}

// An empty map with a bucket array of about a megabyte.
DetectionEvent wide_buckets() {
    DetectionEvent e = small();
    // An empty map that still owns a large bucket array, so only the buckets can push it over a
    // budget.
    e.raw_params.reserve(std::size_t{1} << 17);
    return e;
}

TEST(DetectionQueue, ByteBudget) {
    // What a 1 MiB user name costs; a name one byte longer costs one byte more.
    const std::size_t c = DetectionQueue::queued_bytes(user_1m());
    // Shows that cost grows byte for byte with the name, which the exact-budget rows and costing
    // depend on.
    ASSERT_EQ(DetectionQueue::queued_bytes(with_user(kMiB + 1)), c + 1);
    struct Step {
        enum { Push, Pop } op;
        std::function<DetectionEvent()> make = {};
        bool accepted = true;
    };
    const auto push = [](std::function<DetectionEvent()> make, bool accepted) {
        return Step{Step::Push, std::move(make), accepted};
    };
    const Step pop{Step::Pop};
    struct Row {
        const char* what;
        std::size_t capacity, budget;
        std::vector<Step> steps;
    };
    // In the refused-for-a-place row, the capacity of 2 is taken by small and a 1 MiB event, so
    // the next 1 MiB event is refused. Popping small then frees a place, and a 2 MiB event fits
    // beside the first 1 MiB one under 3.5 MiB only if the refused event's bytes were released.
    const std::vector<Row> rows{
        {"the budget, not the places, stops large events", 100, 3 * kMiB,
         {push(user_1m, true), push(user_1m, true), push(user_1m, false)}},
        {"an event larger than the whole budget never fits; a small one after it does", 100, kMiB,
         {push([] { return with_user(2 * kMiB); }, false), push(small, true)}},
        {"what is left of the budget still takes a smaller event", 100, 3 * kMiB,
         {push(user_1m, true), push(user_1m, true), push([] { return with_user(kMiB + kMiB / 2); }, false),
          push([] { return with_user(kMiB / 2); }, true)}},
        {"a popped event gives its bytes back", 100, 2 * kMiB + kMiB / 2,
         {push(user_1m, true), push(user_1m, true), push(user_1m, false), pop, push(user_1m, true)}},
        {"an event refused for want of a place gives its reserved bytes back", 2, 3 * kMiB + kMiB / 2,
         {push(small, true), push(user_1m, true), push(user_1m, false), pop,
          push([] { return with_user(2 * kMiB); }, true)}},
        {"the places still bound small events", 4, 32 * kMiB,
         {push(small, true), push(small, true), push(small, true), push(small, true), push(small, false)}},
        {"a short text in a large allocation counts as the allocation", 100, 3 * kMiB,
         {push(reserved_1m, true), push(reserved_1m, true), push(reserved_1m, false)}},
        {"map entries count even when their texts are short", 100, 64 * 1024,
         {push(many_entries, false), push(small, true)}},
        {"the user name repeated under \"user\" is counted once", 100, 3 * kMiB,
         {push(login_1m, true), push(login_1m, true), push(login_1m, false)}},
        {"and under \"password\" too (AUTH with one argument)", 100, 3 * kMiB,
         {push(one_argument_login_1m, true), push(one_argument_login_1m, true), push(one_argument_login_1m, false)}},
        {"a long value that repeats no field is counted", 100, 3 * kMiB,
         {push(user_and_args_1m, true), push(user_and_args_1m, false)}},
        {"an event that brings the total to exactly the budget fits", 100, 2 * c,
         {push(user_1m, true), push(user_1m, true), push(small, false)}},
        {"one byte more does not", 100, 2 * c,
         {push(user_1m, true), push([] { return with_user(kMiB + 1); }, false), push(user_1m, true)}},
        {"the map's bucket array counts", 100, kMiB / 2, {push(wide_buckets, false), push(small, true)}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        asio::io_context io;
        // One kind may take the whole queue here: these are the bounds of the queue as a whole.
        DetectionQueue q(io.get_executor(), r.capacity, steady_task_clock(), r.budget, 100);
        // Each event's JSON is taken before try_push, because an accepted event may be left
        // changed.
        std::deque<std::string> waiting;  // the JSON of each accepted event, in order
        for (std::size_t i = 0; i < r.steps.size(); ++i) {
            const Step& step = r.steps[i];
            if (step.op == Step::Pop) {
                DetectionEvent out;
                ASSERT_TRUE(q.try_pop(out)) << "step " << i;
                EXPECT_TRUE(out.to_json() == waiting.front()) << "step " << i;
                waiting.pop_front();
                continue;
            }
            DetectionEvent e = step.make();
            const std::string json = e.to_json();
            // try_push takes the event by reference; when refused it must leave the event as it
            // was, which the else branch checks.
            EXPECT_EQ(q.try_push(e), step.accepted) << "step " << i;
            if (step.accepted) {
                waiting.push_back(json);
            } else {
                EXPECT_TRUE(e.to_json() == json) << "a refused event is left as it was, step " << i;
            }
            // After every step, whether it was accepted or refused, the queue's total stays within
            // the budget.
            EXPECT_LE(q.bytes(), r.budget);
        }
        // Events come out as they went in, shared values restored, and leave nothing counted.
        for (DetectionEvent out; q.try_pop(out); waiting.pop_front()) {
            ASSERT_FALSE(waiting.empty());
            EXPECT_TRUE(out.to_json() == waiting.front());
            // A raw value held once while queued must come back equal to the field it repeated.
            if (out.raw_params.contains("user")) {
                EXPECT_TRUE(out.raw_params.at("user") == out.username);
            }
        }
        EXPECT_TRUE(waiting.empty());
        // Every pop returns its bytes, so an empty queue counts zero.
        EXPECT_EQ(q.bytes(), 0u);
    }
}

TEST(DetectionQueue, SharedValueIsHeldOnceWhileWaiting) {
    // A 1 MiB user name repeated under "user", plus a 3 KiB password.
    const DetectionEvent login = redis_login(kMiB, 3 * 1024);
    const std::size_t once = DetectionQueue::queued_bytes(login);
    DetectionEvent unshared = login;
    // Changing one byte makes the copy a distinct value, so it costs nearly a second megabyte.
    unshared.raw_params["user"].back() = 'x';  // no longer a repeat
    EXPECT_GT(DetectionQueue::queued_bytes(unshared), once + kMiB - 256);
    // The repeat adds far less than a second copy would: under 64 KiB above the name itself.
    EXPECT_LT(once, kMiB + 64 * 1024);
}

// The rows show that a counted value costs one byte more than its length (64 for 63, 101 for 100).
// A repeat is held once only from 64 bytes, and for at most four repeats per event.
TEST(DetectionQueue, WhichRawValuesAreHeldOnce) {
    // A login whose user name of n bytes is repeated `repeats` times in raw_params.
    const auto login = [](std::size_t n, int repeats) {
        DetectionEvent e = with_user(n);
        for (int i = 0; i < repeats; ++i) e.raw_params["r" + std::to_string(i)] = *e.username;
        return e;
    };
    const auto repeating = [](std::optional<std::string> DetectionEvent::*field) {
        DetectionEvent e = tcp_event("mysql", "tw_x");
        // The member pointer picks which optional field is set and then repeated under "v".
        e.*field = std::string(100, 'f');
        e.raw_params["v"] = *(e.*field);
        return e;
    };
    struct Row {
        const char* what;
        std::function<DetectionEvent()> make;
        std::size_t counted;  // the bytes of raw_params values the cost counts
    };
    const std::vector<Row> rows{
        {"a repeat of 64 bytes is held once", [&] { return login(64, 1); }, 0},
        {"one of 63 bytes is counted", [&] { return login(63, 1); }, 64},
        {"a repeat of the database is held once", [&] { return repeating(&DetectionEvent::database); }, 0},
        {"and of the application", [&] { return repeating(&DetectionEvent::application); }, 0},
        {"a value that repeats a field only in part is counted",
         [&] {
             DetectionEvent e = login(100, 1);
             e.raw_params["r0"].back() = 'x';
             return e;
         },
         101},
        {"four repeats are held once, a fifth is counted", [&] { return login(100, 5); }, 101},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        DetectionEvent e = r.make();
        const std::size_t cost = DetectionQueue::queued_bytes(e);
        // Each raw value is swapped for an empty string, leaving keys and fields in place, so the
        // drop in cost is what those values were counted for.
        for (auto& [key, value] : e.raw_params) std::string().swap(value);
        EXPECT_EQ(cost - DetectionQueue::queued_bytes(e), r.counted);
    }
}

TEST(DetectionQueue, AValueHeldOnceIsGivenUpWhileItsEventWaits) {
    asio::io_context io;
    DetectionQueue q(io.get_executor(), 100, steady_task_clock(), 32 * kMiB);
    DetectionEvent e = redis_login(kMiB, 16);
    // Kept while its event waits, the copy would come out in this allocation of twice its size.
    e.raw_params["user"].reserve(2 * kMiB);
    const std::string json = e.to_json();
    ASSERT_TRUE(q.try_push(e));
    DetectionEvent out;
    ASSERT_TRUE(q.try_pop(out));
    EXPECT_TRUE(out.to_json() == json);
    // The value was given up while queued and copied back from username on pop.
    EXPECT_LT(out.raw_params.at("user").capacity(), 2 * kMiB) << "copied back from the user name";
}

// An event of the kind with a text of n bytes of its own: one byte more of it costs one byte more.
DetectionEvent of_kind(EventKind kind, std::size_t n) {
    switch (kind) {
        case EventKind::Tcp: return with_user(n);
        case EventKind::Dns: return DetectionEvent::new_dns("192.0.2.1", 53, "udp", std::string(n, 'q'), 1);
        case EventKind::Beacon: return beacon(n);
    }
    // Reached only by a value outside the three named kinds; it returns a default event.
    return {};
}
// An event of the kind whose queued_bytes is exactly `cost`, about a megabyte or more.
DetectionEvent costing(EventKind kind, std::size_t cost) {
    // Works because cost grows byte for byte with the text. If of_kind(kind, kMiB) costs kMiB +
    // 500 and cost is kMiB + 600, then n is kMiB + 100. The cost must be at least that base cost
    // minus kMiB, or the unsigned subtraction wraps.
    const std::size_t n = kMiB + cost - DetectionQueue::queued_bytes(of_kind(kind, kMiB));
    DetectionEvent e = of_kind(kind, n);
    EXPECT_EQ(DetectionQueue::queued_bytes(e), cost);
    return e;
}

// With 100 places one kind takes 40, and with a budget of 5c its share of bytes is exactly 2c. The
// other kinds stay free in both cases, and a drain gives the share back.
TEST(DetectionQueue, EachKindHoldsAtMostItsShare) {
    const std::vector<EventKind> kinds{EventKind::Tcp, EventKind::Dns, EventKind::Beacon};
    struct Row {
        const char* what;
        EventKind kind;
    };
    const std::vector<Row> rows{
        {"TCP logins", EventKind::Tcp}, {"DNS queries", EventKind::Dns}, {"beacon requests", EventKind::Beacon}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<EventKind> others;
        for (EventKind k : kinds)
            if (k != r.kind) others.push_back(k);
        asio::io_context io;
        std::deque<std::string> waiting;  // the JSON of each accepted event, in order
        const auto push = [&](DetectionQueue& q, DetectionEvent e) {
            const std::string json = e.to_json();
            const bool taken = q.try_push(e);
            if (taken) waiting.push_back(json);
            return taken;
        };
        // Every event out in the order it went in; then the kinds hold nothing.
        const auto drain = [&](DetectionQueue& q) {
            for (DetectionEvent out; q.try_pop(out); waiting.pop_front()) {
                ASSERT_FALSE(waiting.empty());
                EXPECT_TRUE(out.to_json() == waiting.front());
            }
            EXPECT_TRUE(waiting.empty());
            for (EventKind k : kinds) {
                EXPECT_EQ(q.places_of(k), 0u);
                EXPECT_EQ(q.bytes_of(k), 0u);
            }
        };

        {
            SCOPED_TRACE("places: 40 of 100");
            DetectionQueue q(io.get_executor(), 100, steady_task_clock(), 32 * kMiB);
            std::size_t taken = 0;
            while (taken < 100 && push(q, of_kind(r.kind, 16))) ++taken;
            EXPECT_EQ(taken, 40u);
            for (EventKind k : others) EXPECT_TRUE(push(q, of_kind(k, 16)));
            drain(q);
            EXPECT_TRUE(push(q, of_kind(r.kind, 16))) << "the share is given back";
            drain(q);
        }
        {
            SCOPED_TRACE("bytes: a budget of 5 events, so a share of exactly 2");
            // c is the price of a 1 MiB beacon; costing brings every kind to that same price.
            const std::size_t c = DetectionQueue::queued_bytes(of_kind(EventKind::Beacon, kMiB));
            DetectionQueue q(io.get_executor(), 100, steady_task_clock(), 5 * c);
            EXPECT_TRUE(push(q, costing(r.kind, c)));
            EXPECT_FALSE(push(q, costing(r.kind, c + 1))) << "one byte over the share";
            EXPECT_TRUE(push(q, costing(r.kind, c))) << "exactly the share";
            // Refused although places remain, because the kind's bytes already equal its share.
            EXPECT_FALSE(push(q, of_kind(r.kind, 16)));
            EXPECT_EQ(q.bytes_of(r.kind), 2 * c);
            EXPECT_TRUE(push(q, costing(others[0], c)));
            EXPECT_TRUE(push(q, costing(others[1], c)));
            EXPECT_TRUE(push(q, costing(others[1], c)));
            EXPECT_EQ(q.bytes(), 5 * c);
            // Within its share but over the whole budget: refused, and its share untouched.
            EXPECT_FALSE(push(q, costing(others[0], c)));
            EXPECT_EQ(q.places_of(others[0]), 1u);
            EXPECT_EQ(q.bytes_of(others[0]), c);
            drain(q);
            EXPECT_TRUE(push(q, costing(r.kind, 2 * c))) << "the share is given back";
            drain(q);
        }
        {
            SCOPED_TRACE("every place taken, the kind within its share");
            DetectionQueue q(io.get_executor(), 10, steady_task_clock(), 32 * kMiB);
            // Eight places go to the other kinds and two to this kind, so all ten places are taken
            // while this kind is still under its share.
            for (EventKind k : others)
                for (int i = 0; i < 4; ++i) EXPECT_TRUE(push(q, of_kind(k, 16)));
            EXPECT_TRUE(push(q, of_kind(r.kind, 16)));
            EXPECT_TRUE(push(q, of_kind(r.kind, 16)));
            const std::size_t bytes = q.bytes_of(r.kind);
            // Refused for want of a place, so its count of places and bytes is unchanged.
            EXPECT_FALSE(push(q, of_kind(r.kind, 16)));
            EXPECT_EQ(q.places_of(r.kind), 2u);
            EXPECT_EQ(q.bytes_of(r.kind), bytes);
            drain(q);
        }
    }
}

TEST(TelemetrySink, EventOverTheByteBudgetIsDroppedAndWarnedLikeAFullQueue) {
    LogCapture logs;
    asio::io_context io;
    auto stats = std::make_shared<TelemetryStats>();
    // Each with_user(kMiB) costs a little over 1 MiB, so two fit in 3 MiB and three do not: three
    // of the five sends are dropped.
    auto ch = make_telemetry_channel(io.get_executor(), 10000, stats, steady_task_clock(), 3 * kMiB, 100);
    for (int i = 0; i < 5; ++i) ch.sink.send(with_user(kMiB));
    EXPECT_EQ(stats->queue_drops.load(), 3u);
    // Warnings come at drop counts 1 and 2; the third drop is not a power of two.
    EXPECT_EQ(logs.count("telemetry queue full"), 2u);  // at 1 and 2, not 3
    EXPECT_EQ(logs.count("\"total_drops\":2}"), 1u);
    DetectionEvent out;
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(1)), DetectionReceiver::Status::Event);
    EXPECT_EQ(out.username->size(), kMiB);
}

TEST(DetectionReceiver, TimeoutEventAndEnd) {
    asio::io_context io;
    auto ch = make_telemetry_channel(io.get_executor(), 8, std::make_shared<TelemetryStats>());
    DetectionEvent out;
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Timeout);
    ch.sink.send(tcp_event("ftp", "tw_1"));
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Event);
    EXPECT_EQ(out.username, "tw_1");
    {
        // A copy keeps the channel open; the receiver only sees Ended after the last sink is
        // destroyed.
        TelemetrySink copy = ch.sink;
        copy.send(tcp_event("ftp", "tw_2"));
    }
    { TelemetrySink last = std::move(ch.sink); }
    // A queued event is still delivered after the last sink is gone; then the queue ends.
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Event);
    EXPECT_EQ(out.username, "tw_2");
    EXPECT_EQ(receive(io, ch.receiver, out, std::chrono::milliseconds(20)), DetectionReceiver::Status::Ended);
}

// No timeout: only producers' wake-ups and the end of the queue resume this.
asio::awaitable<void> drain(DetectionReceiver& rx, std::atomic<int>& received) {
    DetectionEvent e;
    while (co_await rx.receive(e) == DetectionReceiver::Status::Event) received.fetch_add(1);
}

TEST(DetectionReceiver, WakesForEventsFromOtherThreadsWithoutLoss) {
    asio::io_context io;
    auto stats = std::make_shared<TelemetryStats>();
    auto ch = make_telemetry_channel(io.get_executor(), 10000, stats);
    // 16000 sends against 10000 places can overflow the queue, so the check allows for counted
    // drops rather than expecting every event.
    constexpr int kThreads = 8, kEach = 2000;
    std::atomic<int> received{0};
    asio::co_spawn(ch.receiver.executor(), drain(ch.receiver, received), asio::detached);
    std::thread consumer([&] { io.run(); });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([sink = ch.sink] {
            for (int i = 0; i < kEach; ++i) {
                sink.send(DetectionEvent::make("dns", "1.1.1.1", 1));
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    for (auto& p : producers) p.join();
    { TelemetrySink last = std::move(ch.sink); }
    consumer.join();
    // Every send is either received or counted as a drop; none is lost unaccounted.
    EXPECT_EQ(received.load(), kThreads * kEach - static_cast<int>(stats->queue_drops.load()));
}

TEST(DetectionCounters, ConcurrentIncrementsAllLand) {
    DetectionCounters c;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) count_one(c.tcp);
        });
    std::uint64_t taken = 0;
    // Exchange reads and clears in one atomic step, so an increment between a read and a reset
    // cannot be lost.
    for (int i = 0; i < 100; ++i) taken += c.tcp.exchange(0);
    for (auto& t : ts) t.join();
    taken += c.tcp.exchange(0);
    EXPECT_EQ(taken, 80000u);
}

}  // namespace
}  // namespace lurk
