#include "log/log.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "codec/text.hpp"
#include "codec/utf8.hpp"
#include "util/time.hpp"

namespace lurk::log {

namespace detail {
std::atomic<std::uint32_t> g_generation{1};
}

namespace {

struct Directive {
    std::string target;  // empty: a bare level, matching every target
    Level level;
};

struct State {
    std::mutex filter_mutex;
    std::vector<Directive> directives;  // nothing passes until logging is installed
    std::atomic<bool> json{false};
    std::atomic<bool> color{false};

    std::mutex write_mutex;
    std::function<void(std::string_view)> writer;
    Sink sink;  // empty: standard output
    // Lines waiting for the writer thread, in the order they were committed, and the bytes it has
    // taken and not finished: together at most kLogBufferBytes.
    std::string pending;
    std::size_t in_flight = 0;
    std::uint64_t dropped = 0;     // lines that found no room since the last report
    bool output_failed = false;    // the last write failed: a report waits for the next line
    bool round_reports = false;    // the writer's current round ends with a report
    std::uint64_t accepted = 0;    // bytes ever put in `pending`
    std::uint64_t finished = 0;    // of those, bytes written or given up
    std::uint64_t reports = 0;     // rounds that ended with a report, written or not
    bool writer_started = false;
    std::condition_variable work;  // the writer thread waits on it
    std::condition_variable drained;
    // Batches holding lines, and flush() calls waiting for them: while one waits, a batch that has
    // nothing yet writes its lines straight through, so the wait ends.
    std::atomic<std::size_t> open_batches{0};
    std::atomic<unsigned> flushing{0};
};

// The lines this thread's open LineBatch has collected.
struct ThreadBatch {
    std::string text;
    std::uint64_t lines = 0;
    bool open = false;
    bool counted = false;  // in open_batches
};
thread_local ThreadBatch t_batch;

// How long, and up to how many bytes, the writer thread lets lines gather before it writes them.
constexpr std::chrono::microseconds kGatherTime{1000};
constexpr std::size_t kGatherBytes = 64 * 1024;

// Never destroyed: the writer thread may still be inside a write when the process ends.
State& state() {
    static State& s = *new State;
    return s;
}

std::optional<Level> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "off" || lower == "0") return Level::Off;
    if (lower == "error" || lower == "1") return Level::Error;
    if (lower == "warn" || lower == "2") return Level::Warn;
    if (lower == "info" || lower == "3") return Level::Info;
    if (lower == "debug" || lower == "4") return Level::Debug;
    if (lower == "trace" || lower == "5") return Level::Trace;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

struct ParsedDirective {
    std::optional<Directive> directive;
    std::string reason;  // why it does not parse
    ParsedDirective(Directive d) : directive(std::move(d)) {}
    ParsedDirective(std::string why) : reason(std::move(why)) {}
};

ParsedDirective parse_directive(std::string_view piece) {
    constexpr const char* kLevelReason =
        "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
        "or a number 0-5";
    if (piece.find_first_of("[]{}") != std::string_view::npos)
        return std::string("span and field filters are not supported");
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        if (auto l = parse_level(piece)) return Directive{"", *l};
        if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
        return std::string("invalid filter directive");
    }
    std::string_view target = piece.substr(0, eq), level = piece.substr(eq + 1);
    if (!valid_target(target)) return std::string("invalid filter directive");
    auto l = parse_level(level);
    if (!l) return std::string(kLevelReason);
    return Directive{std::string(target), *l};
}

Level resolve_locked(const std::vector<Directive>& ds, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : ds) {
        if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
    }
    return best ? best->level : Level::Off;
}

constexpr std::string_view level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "OFF";
    }
}

constexpr std::string_view level_color(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        default: return "\x1b[35m";
    }
}

// Display and debug values are written unquoted; their control characters are escaped so that no
// captured value (a DNS name, a path) can split or forge a line, or drive the terminal.
void append_unquoted(std::string& out, std::string_view v) { append_debug_unquoted(out, v); }

void append_json_string(std::string& out, std::string_view v) {
    out.push_back('"');
    if (codec::is_valid_utf8(v)) {
        append_json_escaped(out, v);
    } else {
        append_json_escaped(out, codec::utf8_lossy(v));
    }
    out.push_back('"');
}

void append_text_value(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::Text: append_debug_quoted(out, f.str); break;
        case Field::Kind::Display:
        case Field::Kind::Debug: append_unquoted(out, f.str); break;
        case Field::Kind::U64: out.append(std::to_string(f.u)); break;
        case Field::Kind::I64: out.append(std::to_string(f.i)); break;
        case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
    }
}

void append_json_value(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::Text:
        case Field::Kind::Display:
        case Field::Kind::Debug: append_json_string(out, f.str); break;
        case Field::Kind::U64: out.append(std::to_string(f.u)); break;
        case Field::Kind::I64: out.append(std::to_string(f.i)); break;
        case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
    }
}

void format_line(std::string& line, std::string_view target, Level level, std::string_view message,
                 std::span<const Field> fields);

// The line that tells the reader how many lines are missing before it.
std::string dropped_line(std::uint64_t dropped) {
    std::string line;
    const Field fields[] = {u64("dropped", dropped)};
    format_line(line, "lurkmere_sink", Level::Warn, "Log lines dropped", fields);
    return line;
}

// The one thread that waits on the output. Each round takes every pending line, so a batch is
// always written by one call, and a report of lines dropped before the round follows its lines.
[[noreturn]] void writer_loop() {
    (void)::pthread_setname_np(::pthread_self(), "log-writer");
    State& s = state();
    // Both buffers at their bound from the start: appending never reallocates, and what the
    // buffer holds never grows past it.
    std::string text;
    text.reserve(kLogBufferBytes);
    std::unique_lock lock(s.write_mutex);
    s.pending.reserve(kLogBufferBytes);
    for (;;) {
        s.work.wait(lock, [&] { return !s.pending.empty() || (s.dropped != 0 && !s.output_failed); });
        // Lines that come one batch at a time gather for a moment, so that one write and one wake-up
        // of this thread carry many batches; a flush or a full gathering ends the wait.
        if (s.pending.size() < kGatherBytes && s.flushing.load(std::memory_order_relaxed) == 0)
            s.work.wait_for(lock, kGatherTime, [&] {
                return s.pending.size() >= kGatherBytes || s.flushing.load(std::memory_order_relaxed) != 0;
            });
        text.swap(s.pending);  // `pending` keeps the capacity of the last round's text
        s.in_flight = text.size();
        const std::uint64_t dropped = std::exchange(s.dropped, 0);
        s.round_reports = dropped != 0;
        Sink sink = s.sink;
        lock.unlock();

        auto put = [&](std::string_view t) { return sink ? sink(t) : write_whole(STDOUT_FILENO, t); };
        bool ok = text.empty() || put(text);
        if (ok && dropped != 0) ok = put(dropped_line(dropped));

        lock.lock();
        if (!ok) s.dropped += dropped;  // told once the output takes lines again
        s.output_failed = !ok;
        s.finished += text.size();
        s.in_flight = 0;
        if (s.round_reports) ++s.reports;
        s.round_reports = false;
        text.clear();
        s.drained.notify_all();
    }
}

// Hands `text` (`lines` lines) on without ever waiting for the output; `closes_batch` ends this
// thread's batch in the same critical section, so flush() never sees the batch gone before its
// lines are pending.
void commit(std::string_view text, std::uint64_t lines, bool closes_batch) {
    State& s = state();
    bool wake = false;
    {
        std::lock_guard lock(s.write_mutex);
        if (s.writer) {
            s.writer(text);
        } else {
            const std::size_t before = s.pending.size();
            if (before + s.in_flight + text.size() > kLogBufferBytes) {
                s.dropped += lines;
            } else {
                s.pending.append(text);
                s.accepted += text.size();
            }
            wake = before == 0 || (before < kGatherBytes && s.pending.size() >= kGatherBytes);
            if (!s.writer_started) {
                try {
                    std::thread(writer_loop).detach();
                    s.writer_started = true;
                } catch (const std::system_error&) {
                    // No thread now: the lines wait in the buffer and the next line tries again.
                }
            }
        }
        if (closes_batch) {
            s.open_batches.fetch_sub(1, std::memory_order_relaxed);
            s.drained.notify_all();
        }
    }
    if (wake) s.work.notify_one();
}

// Where the next line of this thread goes: its open batch, or nothing (written alone).
std::string* batch_for_line() {
    ThreadBatch& b = t_batch;
    if (!b.open) return nullptr;
    if (!b.counted) {
        State& s = state();
        // Pairs with flush(): either it sees this batch counted or this sees it waiting.
        s.open_batches.fetch_add(1, std::memory_order_seq_cst);
        if (s.flushing.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard lock(s.write_mutex);
            s.open_batches.fetch_sub(1, std::memory_order_relaxed);
            s.drained.notify_all();
            return nullptr;
        }
        b.counted = true;
    }
    return &b.text;
}

void write_batch() {
    ThreadBatch& b = t_batch;
    if (!b.counted) return;
    commit(b.text, b.lines, true);
    b.text.clear();
    b.lines = 0;
    b.counted = false;
}

void format_line(std::string& line, std::string_view target, Level level, std::string_view message,
                 std::span<const Field> fields) {
    State& s = state();
    if (s.json.load(std::memory_order_relaxed)) {
        line.append("{\"timestamp\":\"");
        append_log_time(line, std::chrono::system_clock::now());
        line.append("\",\"level\":\"");
        line.append(level_name(level));
        line.append("\",\"fields\":{\"message\":");
        append_json_string(line, message);
        for (const auto& f : fields) {
            line.push_back(',');
            append_json_string(line, f.name);
            line.push_back(':');
            append_json_value(line, f);
        }
        line.append("},\"target\":");
        append_json_string(line, target);
        line.append("}\n");
    } else {
        const bool c = s.color.load(std::memory_order_relaxed);
        if (c) line.append("\x1b[2m");
        append_log_time(line, std::chrono::system_clock::now());
        if (c) line.append("\x1b[0m");
        line.push_back(' ');
        if (c) line.append(level_color(level));
        std::string_view name = level_name(level);
        line.append(5 - name.size(), ' ');
        line.append(name);
        if (c) line.append("\x1b[0m");
        line.push_back(' ');
        if (c) line.append("\x1b[2m");
        append_unquoted(line, target);
        if (c) line.append("\x1b[0m\x1b[2m");
        line.push_back(':');
        if (c) line.append("\x1b[0m");
        line.push_back(' ');
        append_unquoted(line, message);
        for (const auto& f : fields) {
            line.push_back(' ');
            if (c) line.append("\x1b[3m");
            line.append(f.name);
            if (c) line.append("\x1b[0m\x1b[2m");
            line.push_back('=');
            if (c) line.append("\x1b[0m");
            append_text_value(line, f);
        }
        line.push_back('\n');
    }
}

void format_and_write(std::string_view target, Level level, std::string_view message, std::span<const Field> fields) {
    std::string single;
    if (std::string* batch = batch_for_line()) {
        format_line(*batch, target, level, message, fields);
        ++t_batch.lines;
        return;
    }
    single.reserve(160);
    format_line(single, target, level, message, fields);
    commit(single, 1, false);
}

}  // namespace

std::uint32_t Target::resolve() const {
    State& s = state();
    std::lock_guard lock(s.filter_mutex);
    std::uint32_t gen = detail::g_generation.load(std::memory_order_relaxed);
    std::uint32_t v = (gen << 8) | static_cast<std::uint32_t>(resolve_locked(s.directives, name_));
    cached_.store(v, std::memory_order_relaxed);
    return v;
}

void emit_fields(const Target& target, Level level, std::string_view message, std::span<const Field> fields) {
    format_and_write(target.name(), level, message, fields);
}

bool library_enabled(std::string_view target, Level level) {
    State& s = state();
    std::lock_guard lock(s.filter_mutex);
    return level <= resolve_locked(s.directives, target);
}

void emit_library(std::string_view target, Level level, std::string_view message) {
    if (library_enabled(target, level)) format_and_write(target, level, message, {});
}

void install(const Options& options, const std::function<void(std::string_view)>& warn) {
    std::vector<Directive> ds;
    std::string_view rest = options.filter;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (piece.empty()) continue;
        auto parsed = parse_directive(piece);
        if (parsed.directive) {
            ds.push_back(std::move(*parsed.directive));
        } else if (warn) {
            warn("ignoring `" + std::string(piece) + "`: " + parsed.reason);
        }
    }
    // The system's own directive replaces one the variable gave for exactly the root target.
    std::erase_if(ds, [](const Directive& d) { return d.target == "lurkmere_sink"; });
    ds.push_back({"lurkmere_sink", Level::Info});

    State& s = state();
    {
        std::lock_guard lock(s.filter_mutex);
        s.directives = std::move(ds);
        s.json = options.json;
        s.color = options.color && !options.json;
        detail::g_generation.fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {

// Waits, until `deadline` if one is given, for the batches open now to close and for everything
// committed by then (and the report of lines dropped by then) to be done with.
bool wait_flushed(std::optional<std::chrono::steady_clock::time_point> deadline) {
    write_batch();  // this thread's own, which it would otherwise wait for
    State& s = state();
    s.flushing.fetch_add(1, std::memory_order_seq_cst);
    bool done;
    {
        std::unique_lock lock(s.write_mutex);
        s.work.notify_one();  // ends the writer's gathering
        auto wait = [&](auto pred) {
            if (deadline) return s.drained.wait_until(lock, *deadline, pred);
            s.drained.wait(lock, pred);
            return true;
        };
        done = wait([&] { return s.open_batches.load(std::memory_order_seq_cst) == 0; });
        if (done) {
            const std::uint64_t bytes = s.accepted;
            const std::uint64_t reports =
                s.reports + (s.round_reports ? 1 : 0) + (s.dropped != 0 && !s.output_failed ? 1 : 0);
            // A report the output refused is given up with the output.
            done = wait([&] { return s.finished >= bytes && (s.reports >= reports || s.output_failed); });
        }
    }
    s.flushing.fetch_sub(1, std::memory_order_relaxed);
    return done;
}

}  // namespace

void flush() { (void)wait_flushed(std::nullopt); }

bool flush_for(std::chrono::milliseconds limit) { return wait_flushed(std::chrono::steady_clock::now() + limit); }

unsigned flushes_waiting() { return state().flushing.load(std::memory_order_seq_cst); }

LineBatch::LineBatch() : outer_(!t_batch.open) { t_batch.open = true; }

LineBatch::~LineBatch() {
    if (!outer_) return;
    write_batch();
    t_batch.open = false;
}

void LineBatch::flush() {
    if (outer_) write_batch();
}

void set_writer(std::function<void(std::string_view)> writer) {
    State& s = state();
    std::lock_guard lock(s.write_mutex);
    s.writer = std::move(writer);
}

void set_sink(Sink sink) {
    State& s = state();
    std::lock_guard lock(s.write_mutex);
    s.sink = std::move(sink);
}

bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor shared with a non-blocking owner: wait here as a blocking one would.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return false;
    }
    return true;
}

void init_logging(bool json_logs) {
    Options o;
    o.json = json_logs;
    if (const char* f = std::getenv(kFilterVariable); f && codec::is_valid_utf8(f)) o.filter = f;
    const char* nc = std::getenv("NO_COLOR");
    o.color = !(nc && *nc && codec::is_valid_utf8(nc));
    install(o, [](std::string_view notice) {
        std::string line(notice);
        line.push_back('\n');
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    });
}

}  // namespace lurk::log
