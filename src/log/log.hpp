#pragma once
// Structured logging: levels, per-target filtering, text or JSON lines on standard output.
//
//   static constinit lurk::log::Target kLog{"lurkmere_sink::dns::server"};
//   LURK_INFO(kLog, "DNS query received", lurk::log::display("qname", name), lurk::log::u64("qtype", t));
//
// The macros test the level before evaluating any argument, so a rejected event costs a load and
// a comparison. Field values given as string_view must outlive the statement (temporaries do).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace lurk::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
extern std::atomic<std::uint32_t> g_generation;
}

// Changes each time a filter is installed: what a caller works out from the filter (a library's
// own level) stays good while this stays the same.
inline std::uint32_t filter_generation() { return detail::g_generation.load(std::memory_order_relaxed); }

class Target {
public:
    constexpr explicit Target(std::string_view name) : name_(name) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    std::string_view name() const { return name_; }

    bool enabled(Level level) const {
        std::uint32_t v = cached_.load(std::memory_order_relaxed);
        if ((v >> 8) != detail::g_generation.load(std::memory_order_relaxed)) [[unlikely]]
            v = resolve();
        return static_cast<std::uint32_t>(level) <= (v & 0xff);
    }

private:
    std::uint32_t resolve() const;
    std::string_view name_;
    // (filter generation << 8) | most verbose level enabled for this target.
    mutable std::atomic<std::uint32_t> cached_{0xffffff00u};
};

struct Field {
    enum class Kind : std::uint8_t { Text, Display, Debug, U64, I64, Bool };
    std::string_view name;
    Kind kind;
    std::string_view str{};
    std::uint64_t u = 0;
    std::int64_t i = 0;
    bool b = false;
};

// A string recorded as such: quoted and escaped in text lines.
inline Field text(std::string_view name, std::string_view v) { return {name, Field::Kind::Text, v}; }
// A value's plain rendering (an address, a URL): unquoted in text lines.
inline Field display(std::string_view name, std::string_view v) { return {name, Field::Kind::Display, v}; }
// A structured diagnostic rendering, already formatted by the caller.
inline Field debug(std::string_view name, std::string_view v) { return {name, Field::Kind::Debug, v}; }
inline Field u64(std::string_view name, std::uint64_t v) { return {name, Field::Kind::U64, {}, v}; }
inline Field i64(std::string_view name, std::int64_t v) { return {name, Field::Kind::I64, {}, 0, v}; }
inline Field boolean(std::string_view name, bool v) { return {name, Field::Kind::Bool, {}, 0, 0, v}; }

void emit_fields(const Target& target, Level level, std::string_view message, std::span<const Field> fields);

template <class... F>
void emit(const Target& target, Level level, std::string_view message, const F&... fields) {
    if constexpr (sizeof...(F) == 0) {
        emit_fields(target, level, message, {});
    } else {
        const Field array[] = {fields...};
        emit_fields(target, level, message, array);
    }
}

// For libraries that log through their own callbacks: target given as text, filtered per call.
bool library_enabled(std::string_view target, Level level);
void emit_library(std::string_view target, Level level, std::string_view message);

// Installs logging from the filter variable and NO_COLOR; called once at start-up.
void init_logging(bool json_logs);

// The name of the filter variable.
inline constexpr const char* kFilterVariable = "LURKMERE_LOG";

struct Options {
    std::string filter;  // directives, as the filter variable holds them
    bool json = false;
    bool color = false;
};
// Installs logging from explicit options; `warn` receives the notice for each ignored directive.
void install(const Options& options, const std::function<void(std::string_view)>& warn);
// Lines waiting for the writer thread, the text it is writing included, take at most this many
// bytes; a line (or a batch) that does not fit is dropped and counted, never waited for.
inline constexpr std::size_t kLogBufferBytes = std::size_t{1} << 20;
// How long the end of the process waits for buffered lines when standard output takes nothing.
inline constexpr std::chrono::milliseconds kEndFlushLimit{1500};

// Returns once every line logged so far has been written (or has failed to be), those waiting in
// another thread's LineBatch included.
void flush();
// As flush(), but gives up after `limit`; false when it did.
bool flush_for(std::chrono::milliseconds limit);
// How many flush() calls are waiting now: lets a test see one waiting before it acts.
unsigned flushes_waiting();

// Collects the lines this thread logs while it lives and hands them on as one piece, in order, at
// flush() and at its end: a loop that serves many requests per wake-up takes the buffer's lock once
// for their lines, and the piece is written by one write, or dropped whole when it does not fit.
// The owner must not suspend while it is open (other tasks of the thread would add to it, or the
// owner would resume elsewhere), and must flush before it waits for more work, so that its lines
// are not held back. A batch opened inside another adds to the outer one.
class LineBatch {
public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
    void flush();

private:
    bool outer_;
};
// Redirects what would be written (one call per write: a line, or a batch of lines, each ending with
// '\n'), in the logging thread and past the buffer; an empty function restores standard output.
void set_writer(std::function<void(std::string_view)> writer);

// What the writer thread hands its text to, returning false when it could not be written (the text
// is then given up): standard output unless a test sets another; an empty function restores it.
using Sink = std::function<bool(std::string_view)>;
void set_sink(Sink sink);
// Writes all of `text` to `fd`, waiting while the descriptor takes nothing; false on an error (a
// closed pipe, a bad descriptor), which gives the rest up.
bool write_whole(int fd, std::string_view text);

}  // namespace lurk::log

#define LURK_LOG(target, level, ...)                                         \
    do {                                                                     \
        if ((target).enabled(level)) ::lurk::log::emit((target), (level), __VA_ARGS__); \
    } while (0)
#define LURK_ERROR(target, ...) LURK_LOG(target, ::lurk::log::Level::Error, __VA_ARGS__)
#define LURK_WARN(target, ...) LURK_LOG(target, ::lurk::log::Level::Warn, __VA_ARGS__)
#define LURK_INFO(target, ...) LURK_LOG(target, ::lurk::log::Level::Info, __VA_ARGS__)
#define LURK_DEBUG(target, ...) LURK_LOG(target, ::lurk::log::Level::Debug, __VA_ARGS__)
