#include "log/log.hpp"

#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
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
    bool json = false;
    bool color = false;
    std::mutex write_mutex;
    std::function<void(std::string_view)> writer;
    // Lines waiting for the thread that is writing now (group commit: one system call carries every
    // line that arrived while the previous one was in the kernel, and no thread waits on another's
    // write unless the backlog is full).
    std::string pending;
    std::string spare;
    bool writing = false;
    std::condition_variable drained;
    // Batches holding lines, and flush() calls waiting for them: while one waits, a batch that has
    // nothing yet writes its lines straight through, so the wait ends.
    std::atomic<std::size_t> open_batches{0};
    std::atomic<unsigned> flushing{0};
};

// The lines this thread's open LineBatch has collected.
struct ThreadBatch {
    std::string text;
    bool open = false;
    bool counted = false;  // in open_batches
};
thread_local ThreadBatch t_batch;

// Past this backlog a logging thread waits for the writer, as it would for its own write.
constexpr std::size_t kMaxPending = 1 << 20;

State& state() {
    static State s;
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

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;  // what cannot be written is dropped
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Hands `text` to the writer; `closes_batch` ends this thread's batch in the same critical section,
// so flush() never sees the batch gone before its lines are pending.
void commit(std::string_view text, bool closes_batch) {
    State& s = state();
    std::unique_lock lock(s.write_mutex);
    if (s.writer) {
        s.writer(text);
    } else {
        s.drained.wait(lock, [&] { return s.pending.size() < kMaxPending; });
        s.pending.append(text);
    }
    if (closes_batch) {
        s.open_batches.fetch_sub(1, std::memory_order_relaxed);
        s.drained.notify_all();
    }
    if (s.writer || s.writing) return;  // the writing thread takes this text with its next batch
    s.writing = true;
    while (!s.pending.empty()) {
        std::string batch = std::move(s.pending);
        s.pending = std::move(s.spare);
        lock.unlock();
        write_all(STDOUT_FILENO, batch);
        batch.clear();
        lock.lock();
        s.spare = std::move(batch);  // keeps its capacity for the next swap
        s.drained.notify_all();
    }
    s.writing = false;
    s.drained.notify_all();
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
    commit(b.text, true);
    b.text.clear();
    b.counted = false;
}

void format_and_write(std::string_view target, Level level, std::string_view message, std::span<const Field> fields) {
    State& s = state();
    std::string single;
    std::string* batch = batch_for_line();
    std::string& line = batch ? *batch : single;
    if (!batch) single.reserve(160);
    if (s.json) {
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
        const bool c = s.color;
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
    if (!batch) commit(single, false);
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

void flush() {
    write_batch();  // this thread's own, which it would otherwise wait for
    State& s = state();
    s.flushing.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock lock(s.write_mutex);
        s.drained.wait(lock, [&] {
            return !s.writing && s.pending.empty() && s.open_batches.load(std::memory_order_seq_cst) == 0;
        });
    }
    s.flushing.fetch_sub(1, std::memory_order_relaxed);
}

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
