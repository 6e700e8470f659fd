#include "net/task.hpp"

#include <exception>
#include <optional>
#include <system_error>

#include <boost/system/system_error.hpp>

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

bool is_cancellation(std::exception_ptr ep) noexcept {
    try {
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        // asio's operation_aborted is ECANCELED of the system category; errc compares across both.
        return e.code() == boost::system::errc::operation_canceled;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::operation_canceled;
    } catch (...) {
        return false;
    }
}

void TaskKind::escaped(std::exception_ptr ep, RepeatLimiter::Clock::time_point now) noexcept {
    // A task stopped on purpose (its mode ending, a group cancelling the rest) did not fail.
    if (is_cancellation(ep)) {
        if (target_.enabled(log::Level::Debug)) {
            try {
                log::emit(target_, log::Level::Debug, "Task cancelled", log::text("task", name_));
            } catch (...) {
            }
        }
        return;
    }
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
