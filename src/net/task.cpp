#include "net/task.hpp"

#include <exception>
#include <optional>

namespace lurk {

std::string exception_text(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void TaskKind::escaped(std::exception_ptr ep, RepeatLimiter::Clock::time_point now) noexcept {
    std::optional<std::uint64_t> line;
    {
        std::lock_guard lock(mutex_);
        line = limiter_.failed(now);
    }
    if (!line || !target_.enabled(log::Level::Error)) return;
    try {
        const std::string e = exception_text(ep);
        if (*line == 0) {
            log::emit(target_, log::Level::Error, "Task ended by an exception", log::text("task", name_),
                      log::text("e", e));
        } else {
            log::emit(target_, log::Level::Error, "Task ended by an exception", log::text("task", name_),
                      log::text("e", e), log::u64("repeated", *line));
        }
    } catch (...) {
        // Out of memory for the line itself: nothing better can be done here.
    }
}

}  // namespace lurk
