#include "util/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace lurk {

namespace {
void append_civil(std::string& out, std::int64_t secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

std::string rfc3339_event_time(std::int64_t unix_seconds, std::uint32_t n) {
    std::string out;
    out.reserve(41);
    append_civil(out, unix_seconds);
    if (n == 0) {
    } else if (n % 1000000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", n / 1000000);
    } else if (n % 1000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", n / 1000);
    } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", n);
    }
    out.append("+00:00");
    return out;
}

std::string rfc3339_event_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return rfc3339_event_time(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

void append_log_time(std::string& out, std::chrono::system_clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::int64_t secs = us / 1000000, frac = us % 1000000;
    if (frac < 0) frac += 1000000, --secs;
    append_civil(out, secs);
    fmt::format_to(std::back_inserter(out), ".{:06}Z", frac);
}

std::int64_t unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace lurk
