// The session harness itself: what each client step does to the session on the other end, so that
// a plugin test reads as the client it scripts.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/session_harness.hpp"
#include "tcp/plugins/all.hpp"

namespace {

using namespace lurk::test::harness;
using lurk::tcp::Unexpected;

// Greets, then answers every read with its bytes in brackets until a read fails.
asio::awaitable<SessionResult<DetectionEvent>> bracket(lurk::tcp::Session& s) {
    (void)co_await s.write(std::string_view("hi\n"));
    // Loops until a read fails and returns that error, so every session run with bracket ends in
    // an error that shows how the client left.
    for (;;) {
        auto r = co_await s.read();
        if (!r) co_return Unexpected(r.error());
        const std::string text(reinterpret_cast<const char*>(r->data()), r->size());
        (void)co_await s.write(std::string_view("[" + text + "]"));
    }
}

// The greeting is hi, so expecting no makes the harness report a mismatch, which
// EXPECT_NONFATAL_FAILURE below catches.
void expect_wrong_greeting() { (void)run(bracket, 64, {expect("no\n"), half_close()}); }

TEST(SessionHarness, ExpectFailsOnOtherBytes) {
    EXPECT_NONFATAL_FAILURE(expect_wrong_greeting(), "read other bytes than expected");
    auto out = run(bracket, 64, {expect("hi\n"), send("a"), expect("[a]"), half_close()});
    EXPECT_EQ(out.received, "hi\n[a]");
    ASSERT_TRUE(out.result);
    check_result(*out.result, fails(SessionError::invalid("Connection closed")), "");
    EXPECT_TRUE(out.server_closed);
    // step_done holds one entry per step, four here.
    EXPECT_EQ(out.step_done.size(), 4u);
}

TEST(SessionHarness, HowTheClientLeaves) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string received;
        SessionError error;
    };
    // A close with the greeting still unread makes the server's read fail with an I/O error. Pause
    // and drain read what came first, so the close is then seen as an end of stream. With no step
    // ending the run, the session's own read time-out does.
    const Case cases[] = {
        {"half-close: end of stream, replies still read", {send("a"), wait(kGap), half_close()}, "hi\n[a]",
         SessionError::invalid("Connection closed")},
        {"close with the greeting unread: the read fails", {wait(kGap), close()}, "", SessionError::io({})},
        {"pause drains first: a clean close", {pause(kGap), close()}, "hi\n", SessionError::invalid("Connection closed")},
        {"drain, then close: a clean close", {wait(kGap), drain(), close()}, "hi\n", SessionError::invalid("Connection closed")},
        {"silence: the session's read time-out", {wait(kSilence)}, "hi\n", SessionError::invalid("Read timeout")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run(bracket, 64, c.steps);
        EXPECT_EQ(out.received, c.received);
        ASSERT_TRUE(out.result) << "session did not end";
        check_result(*out.result, fails(c.error), "");
    }
}

TEST(SessionHarness, SegmentsAWaitApartAreSeparateReads) {
    // A wait between sends makes separate reads, answered [ab] and [c]; the bytes of one send are
    // read together.
    auto out = run(bracket, 64, {send("ab"), wait(kGap), send("c"), wait(kGap), half_close()});
    EXPECT_EQ(out.received, "hi\n[ab][c]");
}

TEST(SessionHarness, RunTogetherOverlapsTheWaits) {
    const auto mc = lurk::tcp::make_memcached_plugin();
    // The memcached plugin takes the key of get as the user name, here k and j.
    const auto outs = run_together({{mc.get(), {wait(300ms), send("get k\r\n")}}, {mc.get(), {wait(300ms), send("get j\r\n")}}});
    ASSERT_EQ(outs.size(), 2u);
    // One clock for both: run one after the other, the second would end at 600 ms.
    for (const auto& out : outs) {
        ASSERT_TRUE(out.result && *out.result);
        EXPECT_EQ(out.elapsed, 300ms);
    }
    EXPECT_EQ((*outs[0].result)->username, "k");
    EXPECT_EQ((*outs[1].result)->username, "j");
}

}  // namespace
