// The read time-outs of the PostgreSQL, MySQL, Redis and memcached sessions, run side by side on
// real clocks so that the longest time-out is paid once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/coroutine_client_cases.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/mysql.hpp"

using namespace lurk::test::coroutine_client;

namespace {

const std::string kGreeting = [] {
    auto g = lurk::tcp::build_mysql_greeting();
    return std::string(g.begin(), g.end());
}();

struct TimeoutCase {
    lurk::tcp::PluginHandle plugin{};
    std::chrono::milliseconds timeout{};
    std::string received{};
};

// Real clocks: each row costs its plugin's read time-out.
TEST(ReadTimeouts, PostgresMysqlRedisMemcached) {
    const TimeoutCase cases[] = {
        {lurk::tcp::make_postgres_plugin(), 5000ms, ""},
        {lurk::tcp::make_mysql_plugin(), 5000ms, kGreeting},
        {lurk::tcp::make_redis_plugin(), 10000ms, ""},
        {lurk::tcp::make_memcached_plugin(), 10000ms, ""},
    };
    std::vector<std::thread> threads;
    std::vector<Outcome> outs(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] { outs[i] = run_session(*cases[i].plugin, {pause(12000ms)}); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].plugin->name()));
        ASSERT_TRUE(outs[i].result);
        ASSERT_FALSE(*outs[i].result);
        EXPECT_EQ(outs[i].result->error(), SessionError::invalid("Read timeout"));
        EXPECT_GE(outs[i].elapsed, cases[i].timeout - 20ms);
        EXPECT_LT(outs[i].elapsed, cases[i].timeout + 3000ms);  // 5 s must not become 10 s
        EXPECT_EQ(outs[i].received.substr(0, cases[i].received.size()), cases[i].received);
    }
}

}  // namespace
