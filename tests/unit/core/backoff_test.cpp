#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/json.hpp>

#include "log/log.hpp"
#include "net/backoff.hpp"
#include "net/task.hpp"
#include "support/json_log_capture.hpp"

namespace lurk {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

boost::system::error_code os_error(int code) { return {code, boost::system::system_category()}; }

TEST(Backoff, ResourceErrorsAreTheOnesThatWait) {
    struct Row {
        boost::system::error_code ec;
        bool resource;
    };
    const auto& http_category = make_error_code(boost::beast::http::error::bad_target).category();
    const std::vector<Row> rows{
        {os_error(EMFILE), true},
        {os_error(ENFILE), true},
        {os_error(ENOBUFS), true},
        {os_error(ENOMEM), true},
        {boost::system::error_code(EMFILE, boost::system::generic_category()), true},
        {os_error(ECONNABORTED), false},
        {os_error(ECONNRESET), false},
        {os_error(EAGAIN), false},
        {boost::asio::error::operation_aborted, false},
        // Same number as EMFILE in another category: not the operating system running out.
        {boost::system::error_code(EMFILE, http_category), false},
    };
    for (const Row& r : rows) EXPECT_EQ(is_resource_error(r.ec), r.resource) << r.ec.message();
}

TEST(Backoff, DoublesFromFiveMillisecondsToOneSecondAndStartsOverAfterASuccess) {
    // (event, expected wait in ms): 'R' resource error, 'O' other error, 'S' success.
    const std::vector<std::pair<char, long>> steps{
        {'R', 5},   {'R', 10},  {'R', 20},   {'O', 0},    {'R', 40},   {'R', 80},   {'R', 160},
        {'R', 320}, {'R', 640}, {'R', 1000}, {'R', 1000}, {'O', 0},    {'R', 1000}, {'S', 0},
        {'O', 0},   {'R', 5},   {'R', 10},   {'S', 0},    {'R', 5},
    };
    Backoff b;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto [event, want] = steps[i];
        if (event == 'S') {
            b.succeeded();
            continue;
        }
        EXPECT_EQ(b.failed(event == 'R').count(), want) << "step " << i;
    }
}

TEST(RepeatLimiter, FirstOfARunAtOnceThenOneLineASecondWithACount) {
    // (ms since start, event, expected): event 'F' failure, 'S' success; expected -1 = no line,
    // 0 = a line without a count, n = a line with repeated = n.
    struct Step {
        int ms;
        char event;
        long long want;
    };
    const std::vector<Step> steps{
        {0, 'F', 0},       // first error: logged at once, no count
        {100, 'F', -1},    {200, 'F', -1}, {999, 'F', -1},
        {1000, 'F', 4},    // a second later: the three held back and itself
        {1500, 'F', -1},
        {1600, 'S', -1},   // the run ends
        {1700, 'F', -1},   // a new run, but a line went out under a second ago: held
        {2000, 'F', 3},    // held from both runs and itself
        {2100, 'S', -1},
        {5000, 'F', 0},    // a new run long after: plain again
        {5001, 'F', -1},
        {6001, 'F', 2},
        {9000, 'F', 1},    // still the same run: the count stays, even when it is 1
    };
    RepeatLimiter limiter;
    const Clock::time_point t0{};
    for (const Step& s : steps) {
        if (s.event == 'S') {
            limiter.succeeded();
            continue;
        }
        const auto got = limiter.failed(t0 + std::chrono::milliseconds(s.ms));
        EXPECT_EQ(got ? static_cast<long long>(*got) : -1, s.want) << "at " << s.ms << " ms";
    }
}

TEST(RepeatLimiter, AFloodGetsOneLineASecondAndEveryErrorIsCounted) {
    RepeatLimiter limiter;
    const Clock::time_point t0{};
    std::uint64_t lines = 0, counted = 0;
    constexpr int kErrors = 100000;  // one every 100 us for 10 s
    for (int i = 0; i < kErrors; ++i) {
        if (auto line = limiter.failed(t0 + std::chrono::microseconds(100 * i))) {
            ++lines;
            counted += *line == 0 ? 1 : *line;
        }
    }
    EXPECT_EQ(lines, 10u);
    // The errors after the last line wait for the next one; all before it are accounted for.
    EXPECT_EQ(counted, 9u * 10000 + 1);
}

using Capture = test::JsonLogCapture;

constinit log::Target kTestLog{"lurkmere_sink::tcp::server"};

TEST(RepeatedErrorLine, WritesTheLoopsOwnLineWithTheCountAfterTheFirst) {
    Capture c;
    RepeatedErrorLine line(kTestLog, log::Level::Error, "Accept error");
    const Clock::time_point t0{};
    line.failed(os_error(EMFILE), t0);
    for (int i = 1; i < 50; ++i) line.failed(os_error(EMFILE), t0 + std::chrono::milliseconds(20 * i));
    line.failed(os_error(EMFILE), t0 + 1s);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0].at("level"), "ERROR");
    EXPECT_EQ(c.lines[0].at("target"), "lurkmere_sink::tcp::server");
    const std::string e = "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }";
    EXPECT_EQ(c.fields(0), (boost::json::object{{"message", "Accept error"}, {"e", e}}));
    EXPECT_EQ(c.fields(1), (boost::json::object{{"message", "Accept error"}, {"e", e}, {"repeated", 50}}));
}

boost::asio::awaitable<int> throws_after_a_hop(std::string what) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    throw std::runtime_error(what);
}

// The time the kinds of these tests read: a kind of their own per test, on a clock they move, so
// neither a slow machine nor a repeated run moves the once-a-second line.
Clock::time_point task_now;

TEST(TaskKind, AnEscapedExceptionIsLoggedOnceASecondAndTheRuntimeGoesOn) {
    Capture c;
    task_now = Clock::time_point{} + std::chrono::hours(1);
    TaskKind kind{kTestLog, "tcp_connection", [] { return task_now; }};
    boost::asio::io_context io;
    for (std::string what : {"first fault", "second fault"})
        boost::asio::co_spawn(io, throws_after_a_hop(what), report_escape(kind));
    EXPECT_NO_THROW(io.run());
    ASSERT_EQ(c.lines.size(), 1u);  // the second falls within the same second
    EXPECT_EQ(c.fields(0), (boost::json::object{{"message", "Task ended by an exception"},
                                                {"task", "tcp_connection"},
                                                {"e", "first fault"}}));

    task_now += 999ms;
    kind.escaped(std::make_exception_ptr(std::runtime_error("third fault")));
    ASSERT_EQ(c.lines.size(), 1u) << "a line before the second was over";
    // A second after the last line one carries the count; an exception that is not a
    // std::exception still gets a line.
    task_now += 1ms;
    kind.escaped(std::make_exception_ptr(42));
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.fields(1).at("e"), "unknown exception");
    EXPECT_EQ(c.fields(1).at("repeated"), 3);
}

// Cancellation ends a task on purpose: no ERROR line, and it does not use up the second's line
// that a real fault right after it must still get.
TEST(TaskKind, ACancelledTaskIsNoException) {
    Capture c;
    log::install({"lurkmere_sink::tcp::server=debug", true, false}, {});
    task_now = Clock::time_point{} + std::chrono::hours(1);
    TaskKind kind{kTestLog, "tcp_accept_loop", [] { return task_now; }};
    const Clock::time_point t0 = task_now;
    const std::vector<std::exception_ptr> cancellations{
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted, "co_await")),
        std::make_exception_ptr(
            boost::system::system_error(make_error_code(boost::system::errc::operation_canceled))),
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))),
    };
    for (const auto& ep : cancellations) {
        EXPECT_TRUE(is_cancellation(ep)) << exception_text(ep);
        kind.escaped(ep, t0);
    }
    ASSERT_EQ(c.lines.size(), cancellations.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        EXPECT_EQ(c.lines[i].at("level"), "DEBUG");
        EXPECT_EQ(c.fields(i), (boost::json::object{{"message", "Task cancelled"}, {"task", "tcp_accept_loop"}}));
    }

    // Not cancellations: another error code, another exception.
    const std::vector<std::exception_ptr> faults{
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)),
        std::make_exception_ptr(std::runtime_error("Operation canceled")),
    };
    for (const auto& ep : faults) EXPECT_FALSE(is_cancellation(ep)) << exception_text(ep);
    kind.escaped(faults[0], t0);
    std::size_t errors = 0;
    for (const auto& line : c.lines) errors += line.at("level") == "ERROR";
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(c.lines.back().at("fields").at("message"), "Task ended by an exception");
    log::install({"", true, false}, {});
}

}  // namespace
}  // namespace lurk
