// How long every service keeps a client that says nothing, and one that says almost nothing: the
// read time-out ends a silent client; a client that sends one byte just inside each read time-out
// is ended by the session's lifetime, as though its read had timed out, unless the service's own
// dialogue ends first. The harness's clock makes every wait exact.
#include <gtest/gtest.h>

#include <optional>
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
        EXPECT_EQ(outs[i].elapsed, cases[i].timeout);
        EXPECT_EQ(outs[i].received.substr(0, cases[i].received.size()), cases[i].received);
    }
}

// One byte of `prefix` every `gap`, from the start. `prefix` never completes what the service
// waits for, so only the session's bounds can end it.
std::vector<Step> drip(const std::string& prefix, std::chrono::milliseconds gap) {
    std::vector<Step> steps;
    for (char c : prefix) {
        steps.push_back(send(std::string(1, c)));
        steps.push_back(wait(gap));
    }
    return steps;
}

// The same line every `gap`, `times` times.
std::vector<Step> every(const std::string& line, std::chrono::milliseconds gap, int times) {
    std::vector<Step> steps;
    for (int i = 0; i < times; ++i) {
        steps.push_back(send(line));
        steps.push_back(wait(gap));
    }
    return steps;
}

struct DripCase {
    const char* name;
    lurk::tcp::PluginHandle plugin;
    std::vector<Step> steps;
    std::chrono::milliseconds ends_after;
    std::optional<SessionError> error;       // else an event
    std::optional<std::string> username{};  // of the event
};

const std::string kLong(300, 'a');
constexpr auto kLifetime = lurk::tcp::kSessionLifetime;

TEST(SessionLifetime, EveryServiceEndsADrippingClient) {
    const SessionError timeout = SessionError::invalid("Read timeout");
    // Just inside each service's read time-out.
    const auto in5 = 4999ms, in10 = 9999ms, in30 = 29999ms;
    const DripCase cases[] = {
        {"postgresql: a start-up packet that announces 1024 bytes", lurk::tcp::make_postgres_plugin(),
         drip(be32(1024) + be32(0x00030000) + "user" + kLong, in5), kLifetime, timeout},
        {"mysql: a handshake response that announces 1024 bytes", lurk::tcp::make_mysql_plugin(),
         drip(std::string("\x00\x04\x00\x01", 4) + std::string(300, '\0'), in5), kLifetime, timeout},
        {"redis: an AUTH whose password never ends", lurk::tcp::make_redis_plugin(),
         drip("*2\r\n$4\r\nAUTH\r\n$500\r\n" + kLong, in10), kLifetime, timeout},
        {"mongodb: a message that announces 1000 bytes", lurk::tcp::make_mongodb_plugin(),
         drip(le32(1000) + le32(1) + le32(0) + le32(2013) + std::string(300, '\0'), in10), kLifetime, timeout},
        {"elasticsearch: a request head that never ends", lurk::tcp::make_elasticsearch_plugin(),
         drip("GET / HTTP/1.1\r\nX: " + kLong, in10), kLifetime, timeout},
        {"http_admin: a request head that never ends", lurk::tcp::make_http_admin_plugin(),
         drip("GET / HTTP/1.1\r\nX: " + kLong, in10), kLifetime, timeout},
        {"docker_api: a request head that never ends", lurk::tcp::make_docker_api_plugin(),
         drip("GET / HTTP/1.1\r\nX: " + kLong, in10), kLifetime, timeout},
        {"memcached: a command line that never ends", lurk::tcp::make_memcached_plugin(),
         drip("get " + kLong, in10), kLifetime, timeout},
        {"telnet: a first line that never ends", lurk::tcp::make_telnet_plugin(), drip("tw_" + kLong, in10),
         kLifetime, timeout},
        {"ftp: a command line that never ends", lurk::tcp::make_ftp_plugin(), drip("USER tw_" + kLong, in30),
         kLifetime, timeout},
        {"ftp: NOOP every 28 s", lurk::tcp::make_ftp_plugin(), every("NOOP\r\n", 28s, 10), kLifetime, timeout},
        {"ftp: NOOP every 28 s after a USER still reports the user", lurk::tcp::make_ftp_plugin(),
         [] {
             auto steps = every("NOOP\r\n", 28s, 10);
             steps.insert(steps.begin(), send("USER tw_drip\r\n"));
             return steps;
         }(),
         kLifetime, std::nullopt, "tw_drip"},
        {"smtp: a command line that never ends", lurk::tcp::make_smtp_plugin(), drip("EHLO " + kLong, in30),
         kLifetime, timeout},
        {"smtp: NOOP every 28 s", lurk::tcp::make_smtp_plugin(), every("NOOP\r\n", 28s, 10), kLifetime, timeout},
        {"smb: a SESSION_SETUP every 9.999 s after the NEGOTIATE still gives the event",
         lurk::tcp::make_smb_plugin(),
         [&] {
             auto steps = every(smb2_session_setup(ntlm_negotiate()), in10, 20);
             steps.insert(steps.begin(), {send(smb2(0)), wait(in10)});
             return steps;
         }(),
         kLifetime, std::nullopt},
        // Single-read services: the first byte is all their first read takes, and cannot be a
        // whole first packet.
        {"mssql: a first packet cut short", lurk::tcp::make_mssql_plugin(), drip(std::string(300, '\x12'), in10),
         0ms, SessionError::incomplete()},
        {"ldap: a first packet cut short", lurk::tcp::make_ldap_plugin(), drip(std::string(300, '\x30'), in10), 0ms,
         SessionError::incomplete()},
        {"rdp: a first packet cut short", lurk::tcp::make_rdp_plugin(), drip(std::string(300, '\x03'), in10), 0ms,
         SessionError::incomplete()},
        {"smb: a first packet cut short", lurk::tcp::make_smb_plugin(), drip(std::string(300, '\0'), in10), 0ms,
         SessionError::incomplete()},
        {"vnc: a version cut short", lurk::tcp::make_vnc_plugin(), drip("RFB 003.008\n", in10), 0ms,
         SessionError::incomplete()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run(*c.plugin, c.steps);
        ASSERT_TRUE(out.result) << "session did not end";
        EXPECT_EQ(out.elapsed, c.ends_after);
        const auto& r = *out.result;
        if (c.error) {
            ASSERT_FALSE(r) << "unexpected event";
            EXPECT_EQ(r.error(), *c.error) << r.error().debug();
            // Ended as a time-out is, so the rules for what was captured apply.
            if (*c.error == timeout) {
                EXPECT_TRUE(r.error().is_read_timeout());
            }
        } else {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->username, c.username);
        }
    }
}

}  // namespace
