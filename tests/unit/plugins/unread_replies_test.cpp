// Line protocols against a client that sends a stream of commands and never reads the replies:
// the first reply that finds no room times out, the session stops there instead of reading on, and
// what it had captured is still returned, as on a read time-out.
#include "tcp/plugins/ftp.hpp"
#include "tcp/plugins/redis.hpp"
#include "tcp/plugins/smtp.hpp"

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/all.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;

std::string repeat(std::string_view line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

struct UnreadCase {
    const char* name;
    std::string_view protocol;
    RunFn run;  // the session loop, with kTestTimeout and this read size; or, when plugin is set,
    std::size_t read_size;
    lurk::tcp::PluginHandle plugin;  // the plugin's own session
    std::string commands;            // sent at once, then never a reply read
    std::string written_before;      // the replies before the flood
    std::string flood_reply;         // the reply to each flooding command (or, at most, to each)
    int flood;
    std::chrono::milliseconds ends_after;  // one write bound after the start: the flood fills the buffer at once
    Expect want;
};

TEST(UnreadReplies, SessionEndsWithinOneTimeoutAndKeepsWhatItCaptured) {
    // Thousands of small replies fill a socket pair's buffer many times over.
    constexpr int kFlood = 5000;
    const UnreadCase cases[] = {
        {"smtp: login user held, then NOOPs", "smtp", lurk::tcp::run_smtp_session, 4096, {},
         "AUTH LOGIN\r\ndHdfbG9naW4=\r\n*\r\n" + repeat("NOOP\r\n", kFlood),
         "220 mail.example.com ESMTP ready\r\n334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n",
         "502 5.5.2 Command not recognized\r\n", kFlood, kTestTimeout, event("tw_login", {{"user", "tw_login"}})},
        {"ftp: user held, then NOOPs", "ftp", lurk::tcp::run_ftp_session, 1024, {},
         "USER tw_alice\r\n" + repeat("NOOP\r\n", kFlood),
         "220 FTP Server ready.\r\n331 Password required for user.\r\n",
         "530 Login with USER and PASS first.\r\n", kFlood, kTestTimeout, event("tw_alice", {{"user", "tw_alice"}})},
        // Redis answers each read of PINGs once and ignores whether the answer went out: only the
        // session's stall ends it. Reading on, it would pay one write bound per read until its
        // lifetime ended it, long before the AUTH.
        {"redis: PINGs, then an AUTH that comes too late", "redis", {}, 0, lurk::tcp::make_redis_plugin(),
         repeat("PING\r\n", 200 * kFlood) + "*3\r\n$4\r\nAUTH\r\n$6\r\ntw_bob\r\n$2\r\npw\r\n", "",
         std::string(lurk::tcp::kRedisNoAuth), 200 * kFlood, 10s, fails(SessionError::read_timeout())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session has ended before the client, after a wait longer than any row's write
        // bound, reads anything at all.
        const std::vector<Step> steps{send(c.commands), wait(15s)};
        Outcome o = c.plugin ? run(*c.plugin, steps) : run(c.run, c.read_size, steps);
        ASSERT_TRUE(o.result.has_value()) << "session did not end";
        check_result(*o.result, c.want, c.protocol);
        EXPECT_EQ(o.elapsed, c.ends_after);
        ASSERT_GE(o.received.size(), c.written_before.size());
        EXPECT_EQ(o.received.substr(0, c.written_before.size()), c.written_before);
        // Reading on would have answered every command once the client began to read.
        EXPECT_LT(o.received.size(), c.written_before.size() + c.flood * c.flood_reply.size());
    }
}

}  // namespace
