/*
 * Checks plugin table rows two ways: check plays a SessionCase through run_session and compares
 * the bytes the client saw, then either the error or the event's fields. check_offline feeds an
 * OfflineCase's input straight to the plugin's parse with a fixed peer and compares the error or
 * the event. Rows name the errors they expect with the constants and helpers here.
 */
#pragma once
// Table rows for the plugin tests that run on coroutine_client.hpp: a parser result, a whole
// session (what the client saw, how the session ended, the event) and the offline parse.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/coroutine_client.hpp"
#include "support/printers.hpp"
#include "tcp/plugin.hpp"

namespace lurk::test::coroutine_client {

using lurk::tcp::SessionError;
using Map = std::map<std::string, std::string>;

inline SessionError invalid(const char* m) { return SessionError::invalid(m); }
inline const SessionError kIncomplete = SessionError::incomplete();
inline const SessionError kNotThis = SessionError::not_this_protocol();

inline Map sorted(const std::unordered_map<std::string, std::string>& m) { return Map(m.begin(), m.end()); }
inline lurk::Bytes bytes(const std::string& s) { return lurk::as_bytes(s); }

// ---- sessions ----

inline const std::string kCapMessage = "Message exceeds the 65536-byte limit";

struct SessionCase {
    const char* name;
    lurk::tcp::PluginHandle plugin{};
    std::vector<Step> steps{};
    std::string received{};  // exactly what the client must have seen
    // When set, the session must fail, and the event fields below it are not checked.
    std::optional<SessionError> error{};
    std::optional<std::string> username{}, database{}, application{};
    Map params{};
    bool closed_before_start = false;
};

// Gives the session 15 seconds, and a result still empty after that fails the row. An expected
// error is matched by kind and message only. The event's peer must be kPeer's address and port.
inline void check(const SessionCase& c) {
    SCOPED_TRACE(c.name);
    auto out = run_session(*c.plugin, c.steps, std::chrono::seconds(15), c.closed_before_start);
    ASSERT_TRUE(out.result) << "session did not finish";
    EXPECT_EQ(out.received, c.received);
    const auto& r = *out.result;
    if (c.error) {
        ASSERT_FALSE(r) << "unexpected event";
        EXPECT_EQ(r.error().kind(), c.error->kind()) << r.error().debug();
        EXPECT_EQ(r.error().message(), c.error->message());
        return;
    }
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->protocol, c.plugin->name());
    EXPECT_EQ(r->client_ip, "192.0.2.7");
    EXPECT_EQ(r->client_port, 40001);
    EXPECT_EQ(r->transport, "tcp");
    EXPECT_EQ(r->username, c.username);
    EXPECT_EQ(r->database, c.database);
    EXPECT_EQ(r->application, c.application);
    EXPECT_EQ(Map(r->raw_params.begin(), r->raw_params.end()), c.params);
}

// Expected errors for session rows: kClosed and kCap are invalid errors with those messages, and
// kIo is an io error carrying broken_pipe.
inline const SessionError kClosed = SessionError::invalid("Connection closed");
inline const SessionError kIo = SessionError::io(std::make_error_code(std::errc::broken_pipe));
inline const SessionError kCap = SessionError::invalid(kCapMessage);

// ---- offline parse of the plugins ----

struct OfflineCase {
    const char* name;
    lurk::tcp::PluginHandle plugin{};
    std::string input{};
    std::optional<std::string> username{}, database{};
    std::string_view depth{};
    std::optional<SessionError> error{};
};

// Unlike check, an expected error must equal the result's error as a whole. A success must carry
// detection_type LURKMERE_TRIGGERED and the peer passed here.
inline void check_offline(const OfflineCase& c) {
    SCOPED_TRACE(c.name);
    auto r = c.plugin->parse(bytes(c.input), "2001:db8::1", 7);
    if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *c.error);
        return;
    }
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->protocol, c.plugin->name());
    EXPECT_EQ(r->detection_type, "LURKMERE_TRIGGERED");
    EXPECT_EQ(r->client_ip, "2001:db8::1");
    EXPECT_EQ(r->client_port, 7);
    EXPECT_EQ(r->username, c.username);
    EXPECT_EQ(r->database, c.database);
    EXPECT_EQ(r->evidence_depth, c.depth);
}

}  // namespace lurk::test::coroutine_client
