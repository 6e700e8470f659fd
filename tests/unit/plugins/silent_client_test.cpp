// The read time-outs of the PostgreSQL, MySQL, Redis and memcached sessions, run side by side on
// one io_context with real clocks so that the longest time-out is paid once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/plugins/mysql.hpp"

using namespace lurk::test::harness;
using namespace lurk::test::wire;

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
    std::vector<Job> runs;
    for (const auto& c : cases) runs.push_back({c.plugin.get(), {wait(12000ms)}});
    const std::vector<Outcome> outs = run_together(runs);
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
