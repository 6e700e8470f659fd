/*
 * Exercises the logging module: how filter directives enable targets, the layout of plain,
 * coloured and JSON lines, the escaping of control characters, and the asynchronous output path.
 * Capture installs options and swaps in a writer that records each text, so layout tests see lines
 * at once. Output tests instead redirect standard output to a temporary file, or swap the sink for
 * a GatedSink that stalls the writer thread. LineBatch gathers a thread's lines into one write.
 * The buffer tests fill the bounded buffer behind a stalled sink to check which lines and batches
 * are dropped and how the drop count is reported. Every test installs its options first, because
 * the logger's state is global.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unistd.h>

#include "log/log.hpp"

namespace lurk::log {
namespace {

// These targets are constant-initialized; their cached enabled answers must still follow each
// later install.
constinit Target kRoot{"lurkmere_sink"};
constinit Target kDns{"lurkmere_sink::dns::server"};
constinit Target kTelemetry{"lurkmere_sink::telemetry"};

// Installs the options and records both ignored-directive notices and written lines; the
// destructor clears the writer so no later line reaches a destroyed Capture.
struct Capture {
    std::vector<std::string> lines, notices;
    explicit Capture(Options o) {
        install(o, [this](std::string_view n) { notices.emplace_back(n); });
        set_writer([this](std::string_view l) { lines.emplace_back(l); });
    }
    ~Capture() { set_writer({}); }
};

TEST(LogFilter, Directives) {
    struct Row {
        std::string filter;
        std::string target;
        Level level;
        bool enabled;
    };
    // With no filter, this program's targets log at info but not debug, and other targets log
    // nothing; neither "lurkmere_sink=warn" nor "off" stops info on the root target, and
    // "lurkmere_sink=trace" does not enable debug on lurkmere_sink::tcp::server.
    const std::vector<Row> rows{
        {"", "lurkmere_sink", Level::Info, true},
        {"", "lurkmere_sink::dns::server", Level::Debug, false},
        {"", "libssh", Level::Error, false},
        {"lurkmere_sink=warn", "lurkmere_sink", Level::Info, true},
        {"lurkmere_sink=trace", "lurkmere_sink::tcp::server", Level::Debug, false},
        {"lurkmere_sink::telemetry=debug", "lurkmere_sink::telemetry", Level::Debug, true},
        {"lurkmere_sink::telemetry=debug", "lurkmere_sink::dns::server", Level::Debug, false},
        {"lurkmere_sink::dns=debug", "lurkmere_sink::dns::server", Level::Debug, true},
        {"debug", "libssh", Level::Debug, true},
        {"debug", "lurkmere_sink::tcp::server", Level::Debug, false},
        {"off", "lurkmere_sink", Level::Info, true},
        {"off", "libssh", Level::Error, false},
        {"warn,lurkmere_sink::dns=loud", "libssh", Level::Warn, true},
        {"warn,lurkmere_sink::dns=loud", "libssh", Level::Info, false},
        {"warn,lurkmere_sink::dns=loud", "lurkmere_sink::dns::server", Level::Info, true},
        {"lurkmere_sink::dns=off", "lurkmere_sink::dns::server", Level::Error, false},
        {",,debug,", "libssh", Level::Debug, true},
        {"libssh", "libssh", Level::Trace, true},
        {"LIBSSH=DEBUG", "LIBSSH", Level::Debug, true},
    };
    // A directive for a module also reaches the targets below it (dns covers dns::server); a bare
    // level applies to libssh but not to this program's targets; a bare target name enables every
    // level; empty pieces between commas and a bad level such as "loud" are skipped while the rest
    // applies; and upper-case "LIBSSH=DEBUG" still matches.
    for (const Row& r : rows) {
        // Options are brace-initialized as filter, JSON layout, colour, as the layout tests below
        // show.
        Capture c({r.filter, false, false});
        EXPECT_EQ(library_enabled(r.target, r.level), r.enabled) << r.filter << " / " << r.target;
    }
}

// A target queried under one install is re-evaluated under the next: kDns is off at debug first
// and on after, while kTelemetry, not named, stays off.
TEST(LogFilter, CachedTargetsFollowReinstallation) {
    Capture a({"", false, false});
    EXPECT_FALSE(kDns.enabled(Level::Debug));
    Capture b({"lurkmere_sink::dns::server=debug", false, false});
    EXPECT_TRUE(kDns.enabled(Level::Debug));
    EXPECT_FALSE(kTelemetry.enabled(Level::Debug));
}

TEST(LogFilter, IgnoredDirectiveNotice) {
    // "warn" is valid, so only the two bad directives give notices, in the order they appear.
    Capture c({"warn,lurkmere_sink::dns=loud,=x", false, false});
    ASSERT_EQ(c.notices.size(), 2u);
    EXPECT_TRUE(c.notices[0].starts_with("ignoring `lurkmere_sink::dns=loud`: ")) << c.notices[0];
    EXPECT_TRUE(c.notices[1].starts_with("ignoring `=x`: ")) << c.notices[1];
}

TEST(LogLayout, PlainTextLine) {
    Capture c({"", false, false});
    // text values are quoted; display, u64 and boolean values are written bare; debug writes its
    // string as it is.
    LURK_INFO(kRoot, "Starting lurkmere sink", text("version", "0.1.0"), display("node_id", "host-1"), u64("n", 7),
              boolean("ok", true), debug("e", "Some(\"x\")"));
    ASSERT_EQ(c.lines.size(), 1u);
    // Plain layout: a UTC timestamp with microseconds, two spaces, the level, the target and a
    // colon, the message, then space-separated key=value fields and a newline.
    std::regex re(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO lurkmere_sink: Starting lurkmere sink version="0.1.0" node_id=host-1 n=7 ok=true e=Some\("x"\)\n)");
    EXPECT_TRUE(std::regex_match(c.lines[0], re)) << c.lines[0];
}

TEST(LogLayout, LevelsAreRightAligned) {
    Capture c({"lurkmere_sink::dns=debug", false, false});
    LURK_ERROR(kDns, "a");
    LURK_WARN(kDns, "b");
    LURK_DEBUG(kDns, "c");
    ASSERT_EQ(c.lines.size(), 3u);
    // The timestamp takes 27 characters (2021-02-03T04:05:06.123456Z), so the seven from there are
    // a space, the level right-aligned in five, and a space.
    EXPECT_EQ(c.lines[0].substr(27, 7), " ERROR ");
    EXPECT_EQ(c.lines[1].substr(27, 7), "  WARN ");
    EXPECT_EQ(c.lines[2].substr(27, 7), " DEBUG ");
}

TEST(LogLayout, ColourCodesOnlyWhenAsked) {
    Capture c({"", false, true});
    LURK_INFO(kRoot, "m", text("k", "v"));
    ASSERT_EQ(c.lines.size(), 1u);
    // Colour wraps the level in green and each field key in italics, each followed by a reset;
    // stripping the codes must leave the plain layout.
    EXPECT_NE(c.lines[0].find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    EXPECT_NE(c.lines[0].find("\x1b[3mk\x1b[0m"), std::string::npos);
    std::string stripped = std::regex_replace(c.lines[0], std::regex("\x1b\\[[0-9]+m"), "");
    EXPECT_TRUE(stripped.ends_with(" INFO lurkmere_sink: m k=\"v\"\n")) << stripped;
}

TEST(LogLayout, JsonLine) {
    Capture c({"", true, true});
    LURK_WARN(kRoot, "unknown metrics backend, disabling CloudWatch publishing", text("backend", "Cloud\"Watch"),
              u64("n", 3), display("addr", "0.0.0.0:9090"));
    ASSERT_EQ(c.lines.size(), 1u);
    // JSON layout puts the message first inside fields, escapes the quote in the value, and puts
    // the target last.
    std::regex re(
        R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"WARN","fields":\{"message":"unknown metrics backend, disabling CloudWatch publishing","backend":"Cloud\\"Watch","n":3,"addr":"0\.0\.0\.0:9090"\},"target":"lurkmere_sink"\}\n)");
    EXPECT_TRUE(std::regex_match(c.lines[0], re)) << c.lines[0];
    // No escape codes appear in JSON even though colour was asked for.
    EXPECT_EQ(c.lines[0].find('\x1b'), std::string::npos);
}

TEST(LogLayout, ControlCharactersCannotSplitOrForgeLines) {
    struct Row {
        bool json;
        std::string value;
        std::string want;
    };
    for (const Row& r : std::vector<Row>{
             {false, "a\nb\rc\td\x1b[31m", R"(a\nb\rc\td\u{1b}[31m)"},
             {true, "a\nb\x01", R"(a\nb\u0001)"},
             {true, "bad\xff", "bad\xef\xbf\xbd"},
             // C1 CSI, a line separator and a right-to-left override act on terminals and viewers
             {false, "tw_\xc2\x9b" "31m\xe2\x80\xa8\xe2\x80\xae", R"(tw_\u{9b}31m\u{2028}\u{202e})"},
             {false, "bad\x9b\xff", R"(bad\x9b\xff)"},
             // JSON keeps them as characters: the line stays valid JSON and the value intact
             {true, "tw_\xc2\x9b\xe2\x80\xae", "tw_\xc2\x9b\xe2\x80\xae"},
         }) {
        Capture c({"", r.json, false});
        LURK_INFO(kRoot, "m", display("qname", r.value));
        ASSERT_EQ(c.lines.size(), 1u);
        // Exactly one newline, the terminator: any newline in the value must have been escaped.
        EXPECT_EQ(std::count(c.lines[0].begin(), c.lines[0].end(), '\n'), 1);
        EXPECT_NE(c.lines[0].find(r.want), std::string::npos) << c.lines[0];
    }
}

TEST(LogLayout, RejectedEventsAreNotEvaluated) {
    Capture c({"", false, false});
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return std::string("x");
    };
    // Field expressions are evaluated only when the target is enabled at that level, so costly()
    // never runs for a disabled debug line.
    LURK_DEBUG(kDns, "never", display("v", costly()));
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(c.lines.empty());
}

// The warning that the logger writes in place of lines it had to drop, with their count captured.
const std::regex kDroppedReport(
    R"re(\{"timestamp":"[^"]+","level":"WARN","fields":\{"message":"Log lines dropped","dropped":(\d+)\},"target":"lurkmere_sink"\})re");

// Standard output sent to a temporary file for the test's lifetime.
struct StdoutToFile {
    // A temporary file, so that lines() can read back everything written to standard output.
    std::FILE* file = std::tmpfile();
    // The original standard output descriptor, restored by the destructor.
    int saved = ::dup(STDOUT_FILENO);
    StdoutToFile() { ::dup2(::fileno(file), STDOUT_FILENO); }
    ~StdoutToFile() {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::fclose(file);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string all;
        char buf[65536];
        for (off_t at = 0;;) {
            // pread reads from an explicit offset, starting at 0 whatever file position the writes
            // left behind.
            ssize_t n = ::pread(::fileno(file), buf, sizeof buf, at);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        // Only newline-terminated text counts; an unfinished last line is left out.
        for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(all.substr(start, nl - start));
        return out;
    }
};

TEST(LogOutput, ConcurrentLinesArriveWholeAndOnceEach) {
    // JSON layout with no notice callback, so each line can be matched against one regex.
    install({"", true, false}, {});
    StdoutToFile out;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i)
                    LURK_INFO(kRoot, "line", u64("thread", static_cast<std::uint64_t>(t)),
                              u64("seq", static_cast<std::uint64_t>(i)), text("pad", std::string(200, 'x')));
            });
    }
    // Waits until the writer thread has written everything buffered, so the file is complete
    // before it is read.
    flush();
    const std::regex shape(R"re(\{"timestamp":"[^"]+","level":"INFO","fields":\{"message":"line","thread":(\d+),"seq":(\d+),"pad":"x{200}"\},"target":"lurkmere_sink"\})re");
    std::set<std::pair<int, int>> seen;
    std::size_t dropped = 0;  // lines that found the buffer full, as the reports give them
    for (const auto& line : out.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, kDroppedReport)) {
            dropped += std::stoul(m[1]);
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        // Each (thread, seq) pair may appear only once; a duplicate would mean a line was written
        // twice.
        EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line;
    }
    // Every line was either written whole or counted in a drop report, so none went missing
    // without being reported.
    EXPECT_EQ(seen.size() + dropped, std::size_t{kThreads * kPerThread});
}

TEST(LogOutput, WholeWritesToDescriptors) {
    std::signal(SIGPIPE, SIG_IGN);  // as the process does: a closed pipe is an error, not the end
    const std::string text(200 * 1024, 'y');
    {
        SCOPED_TRACE("closed pipe");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        // write_whole returns false, rather than ending the process, when the pipe's reader is
        // gone.
        EXPECT_FALSE(write_whole(p[1], text));
        ::close(p[1]);
    }
    {
        SCOPED_TRACE("bad descriptor");
        EXPECT_FALSE(write_whole(-1, text));
    }
    {
        SCOPED_TRACE("non-blocking pipe, full until its reader resumes");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // The pipe is made non-blocking and filled until a write fails, so write_whole must wait
        // for room instead of giving up at the first would-block.
        ASSERT_EQ(::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
        std::size_t filled = 0;
        while (::write(p[1], "f", 1) == 1) ++filled;
        std::size_t read_back = 0;
        std::jthread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) read_back += static_cast<std::size_t>(n);
        });
        EXPECT_TRUE(write_whole(p[1], text));
        ::close(p[1]);
        reader.join();
        ::close(p[0]);
        // Every byte of the fill and of the text arrives, none twice or lost.
        EXPECT_EQ(read_back, filled + text.size());
    }
}

std::string without_times(std::string s) {
    // Removes the JSON timestamp member and the leading timestamp of plain lines, the only parts
    // that differ between two runs of the same calls.
    static const std::regex time(R"re("timestamp":"[^"]+"|^\S+Z )re", std::regex::multiline);
    return std::regex_replace(s, time, "");
}

TEST(LogBatch, OneWriteHoldsTheSameLinesInOrder) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        Capture c({"lurkmere_sink::dns=debug", json, false});
        auto some_lines = [] {
            LURK_INFO(kDns, "DNS query received", display("qname", "a.test"), display("qtype", "1"));
            LURK_DEBUG(kDns, "Rate limited", display("src", "192.0.2.1:53"), display("qname", "tab\there"));
            LURK_WARN(kTelemetry, "telemetry queue full", u64("total_drops", 4));
        };
        some_lines();
        ASSERT_EQ(c.lines.size(), 3u);
        const std::string singly = without_times(c.lines[0] + c.lines[1] + c.lines[2]);
        c.lines.clear();
        {
            // A LineBatch holds this thread's lines until flush or destruction, which writes them
            // as one text; a nested batch adds to the outer one.
            LineBatch batch;
            some_lines();
            {
                LineBatch inner;  // joins the outer batch
                some_lines();
            }
            EXPECT_TRUE(c.lines.empty());
            batch.flush();
            ASSERT_EQ(c.lines.size(), 1u);
            EXPECT_EQ(without_times(c.lines[0]), singly + singly);
            batch.flush();  // nothing new: no write
            some_lines();
            EXPECT_EQ(c.lines.size(), 1u);
        }
        // Destroying the batch wrote the lines logged after its flush as one more write.
        ASSERT_EQ(c.lines.size(), 2u);
        EXPECT_EQ(without_times(c.lines[1]), singly);
        // With no batch open, the line is written alone.
        LURK_INFO(kDns, "after");  // the batch is gone: written alone
        EXPECT_EQ(c.lines.size(), 3u);
    }
}

TEST(LogBatch, FlushWaitsForLinesInOtherThreadsBatches) {
    // flush waits for lines held in other threads' batches, but a batch opened while it waits
    // writes straight through, so new batches cannot keep it waiting.
    Capture c({"", true, false});
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    auto reach = [&](int s) {
        std::lock_guard g(m);
        stage = s;
        cv.notify_all();
    };
    auto await = [&](int s) {
        std::unique_lock g(m);
        cv.wait(g, [&] { return stage >= s; });
    };
    std::jthread batcher([&] {
        LineBatch batch;
        LURK_INFO(kRoot, "held");
        reach(1);
        await(2);
    });
    await(1);
    std::atomic<bool> flushed{false};
    std::size_t lines_at_return = 0;
    // flush runs on its own thread because it cannot return while the batcher holds its line.
    std::jthread flusher([&] {
        flush();
        lines_at_return = c.lines.size();
        flushed = true;
    });
    // Once flush() counts itself waiting, only the held batch can let it return.
    while (flushes_waiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(flushed.load());
    {
        // A batch opened while flush() waits writes straight through, so it cannot hold the wait up.
        LineBatch late;
        LURK_INFO(kRoot, "late");
        EXPECT_EQ(c.lines.size(), 1u);
    }
    reach(2);
    flusher.join();
    EXPECT_TRUE(flushed.load());
    // The held line is written when the batcher's LineBatch is destroyed, before flush returns.
    EXPECT_EQ(lines_at_return, 2u);  // the held line was written before flush() returned
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_NE(c.lines[0].find("\"late\""), std::string::npos);
    EXPECT_NE(c.lines[1].find("\"held\""), std::string::npos);
}

TEST(LogBatch, BatchesFromManyThreadsArriveWholeAndInOrder) {
    install({"", true, false}, {});
    StdoutToFile out;
    constexpr int kThreads = 8;
    constexpr int kBatches = 100;
    constexpr int kPerBatch = 64;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int b = 0, seq = 0; b < kBatches; ++b) {
                    LineBatch batch;
                    for (int i = 0; i < kPerBatch; ++i, ++seq)
                        LURK_INFO(kRoot, "line", u64("thread", static_cast<std::uint64_t>(t)),
                                  u64("seq", static_cast<std::uint64_t>(seq)), text("pad", std::string(100, 'x')));
                }
            });
    }
    flush();
    const std::regex shape(R"re(\{"timestamp":"[^"]+","level":"INFO","fields":\{"message":"line","thread":(\d+),"seq":(\d+),"pad":"x{100}"\},"target":"lurkmere_sink"\})re");
    // A batch that found the buffer full is missing whole; what arrives of a thread is in order.
    std::vector<int> next(kThreads, 0);
    std::size_t seen = 0, dropped = 0;
    for (const auto& line : out.lines()) {
        std::smatch m;
        if (std::regex_match(line, m, kDroppedReport)) {
            dropped += std::stoul(m[1]);
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1]), seq = std::stoi(m[2]);
        if (next[t] % kPerBatch == 0) {
            EXPECT_EQ(seq % kPerBatch, 0) << "a batch begins partway: " << line;
            EXPECT_GE(seq, next[t]) << line;
        } else {
            EXPECT_EQ(seq, next[t]) << "a batch split: " << line;
        }
        next[t] = seq + 1;
        ++seen;
    }
    // Each thread's last batch that arrived must have arrived complete.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t] % kPerBatch, 0) << "thread " << t << " ends partway";
    // Every line either arrived or was counted in a drop report.
    EXPECT_EQ(seen + dropped, std::size_t{kThreads * kBatches * kPerBatch});
}

// The writer thread's output, held while closed as a standard output that nobody reads holds it;
// failing refuses each write as a closed one does.
class GatedSink {
public:
    // Replaces the sink that the writer thread writes to, so a test can hold the writer mid-write
    // while the buffer behind it fills.
    GatedSink() {
        set_sink([this](std::string_view t) { return put(t); });
    }
    ~GatedSink() {
        // Reopens before flushing, since flush would otherwise wait forever on a held write; then
        // clears the sink.
        set_open(true);
        flush();
        set_sink({});
    }
    void set_open(bool open) {
        std::lock_guard g(m_);
        open_ = open;
        cv_.notify_all();
    }
    void set_failing(bool failing) {
        std::lock_guard g(m_);
        failing_ = failing;
    }
    // Waits until the writer thread has begun `n` writes in all.
    void await_begun(std::size_t n) {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return texts_.size() >= n; });
    }
    // Every text the writer thread handed over, each as one call, refused ones included.
    std::vector<std::string> texts() {
        std::lock_guard g(m_);
        return texts_;
    }

private:
    // Records the text and wakes await_begun before blocking, so a test knows the writer is stuck
    // holding exactly this text; the return value tells the writer whether the write succeeded.
    bool put(std::string_view t) {
        std::unique_lock g(m_);
        texts_.emplace_back(t);
        cv_.notify_all();
        cv_.wait(g, [&] { return open_; });
        return !failing_;
    }
    std::mutex m_;
    std::condition_variable cv_;
    // open_ gates put; failing_ makes put refuse each write.
    bool open_ = true, failing_ = false;
    std::vector<std::string> texts_;
};

// Lines of one length: the buffer's bound is then a whole number of them.
void fixed_line(int seq, std::string_view message = "line") {
    // Zero-padded to five digits, so each line has the same length while seq stays below 100000;
    // the batched lines use 90000 and up.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", seq);
    LURK_INFO(kRoot, message, display("seq", digits), text("pad", std::string(60, 'x')));
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        out.emplace_back(text.substr(start, nl + 1 - start));
    return out;
}

// The seq fields of `lines`, which must all be "line" lines.
std::vector<int> seqs(const std::vector<std::string>& lines) {
    // Matches both layouts: JSON gives line","seq":"00012 and plain text gives line seq=00012.
    static const std::regex seq(R"re(line"?(?:,"seq":"| seq=)(\d{5}))re");
    std::vector<int> out;
    for (const auto& l : lines) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(l, m, seq)) << l;
        // -1 stands in the result for a line without a seq, after the failed expectation above.
        out.push_back(m.empty() ? -1 : std::stoi(m[1]));
    }
    return out;
}

std::vector<int> iota(int from, int to) {  // [from, to)
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(LogBuffer, FullBufferDropsWholeLinesAndBatchesAndReportsEachGapOnce) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        install({"", json, false}, {});
        // The count a report gives, or -1 for a text that is not one whole report line.
        auto reported = [&](const std::string& t) {
            static const std::regex text_form(R"(\S+Z  WARN lurkmere_sink: Log lines dropped dropped=(\d+))");
            std::smatch m;
            if (!t.ends_with('\n')) return -1;
            const std::string line = t.substr(0, t.size() - 1);
            return std::regex_match(line, m, json ? kDroppedReport : text_form) ? std::stoi(m[1]) : -1;
        };
        GatedSink sink;
        sink.set_open(false);
        int seq = 0;
        fixed_line(seq++);
        sink.await_begun(1);  // the writer thread now waits on the output with this line
        const std::size_t size = sink.texts()[0].size();
        // With the first line held in the stalled output and still counted against the bound, fit
        // more lines of the same size fit behind it: fit = (bound - size) / size.
        const int fit = static_cast<int>((kLogBufferBytes - size) / size);  // beside the line in the output
        while (seq <= fit - 3) fixed_line(seq++);
        // Room for three lines, not four: the batch goes whole, the next three fit, two more do not.
        {
            LineBatch batch;
            for (int i = 0; i < 4; ++i) fixed_line(90000 + i, "batched");
        }
        // Of these five lines, three fit and two are dropped; with the four-line batch that makes
        // 6 dropped.
        for (int i = 0; i < 5; ++i) fixed_line(seq++);
        sink.set_open(true);
        flush();
        auto texts = sink.texts();
        // Three writes: the held first line, everything buffered behind it as one text, and the
        // drop report.
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(seqs(split_lines(texts[0])), std::vector<int>{0});
        EXPECT_EQ(seqs(split_lines(texts[1])), iota(1, fit + 1));  // in order, nothing of the batch
        EXPECT_EQ(reported(texts[2]), 6) << texts[2];

        fixed_line(seq++);  // no gap since the report: written alone, no second report
        flush();
        texts = sink.texts();
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(seqs(split_lines(texts[3])), std::vector<int>{seq - 1});

        // A second gap is counted from the first report on.
        sink.set_open(false);
        // line first is held by the output, fit lines queue behind it, and the one after them is
        // dropped, so the new report says 1.
        const int first = seq;
        fixed_line(seq++);
        sink.await_begun(5);
        for (int i = 0; i <= fit; ++i) fixed_line(seq++);
        sink.set_open(true);
        flush();
        texts = sink.texts();
        ASSERT_EQ(texts.size(), 7u);
        EXPECT_EQ(seqs(split_lines(texts[5])), iota(first + 1, first + 1 + fit));
        EXPECT_EQ(reported(texts[6]), 1) << texts[6];
    }
}

TEST(LogBuffer, RefusedWritesGiveLinesUpAndTheReportWaitsForAWorkingOutput) {
    // While the output refuses writes, flush still returns and the refused text is given up; the
    // report waits until a later line finds the output working, and it follows that line.
    install({"", true, false}, {});
    GatedSink sink;
    sink.set_open(false);
    int seq = 0;
    fixed_line(seq++);
    sink.await_begun(1);
    const std::size_t size = sink.texts()[0].size();
    const int fit = static_cast<int>((kLogBufferBytes - size) / size);
    for (int i = 0; i <= fit; ++i) fixed_line(seq++);  // the last one is dropped
    sink.set_failing(true);
    sink.set_open(true);
    flush();  // returns: what the output refused is given up
    EXPECT_EQ(sink.texts().size(), 2u) << "a refused report is not retried until a line comes";
    sink.set_failing(false);
    fixed_line(seq++);
    flush();
    const auto texts = sink.texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(seqs(split_lines(texts[2])), std::vector<int>{seq - 1});
    std::smatch m;
    const std::string report = texts[3].substr(0, texts[3].size() - 1);
    ASSERT_TRUE(std::regex_match(report, m, kDroppedReport)) << texts[3];
    // The report counts only the line dropped for lack of room, not the lines that the output
    // refused.
    EXPECT_EQ(m[1], "1");
}

TEST(LogBuffer, EndFlushGivesUpWhileTheOutputTakesNothing) {
    install({"", true, false}, {});
    GatedSink sink;
    sink.set_open(false);
    LURK_INFO(kRoot, "first");
    sink.await_begun(1);
    LURK_INFO(kRoot, "second");  // waits behind the first, in the buffer
    // flush_for returns false when its time runs out with lines still unwritten, and true once the
    // output takes them all.
    EXPECT_FALSE(flush_for(std::chrono::milliseconds(20)));
    sink.set_open(true);
    EXPECT_TRUE(flush_for(std::chrono::minutes(1)));
    const auto texts = sink.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[1].find("\"second\""), std::string::npos) << texts[1];
}

}  // namespace
}  // namespace lurk::log
