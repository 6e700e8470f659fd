/*
 * Formats Unix times as UTC RFC 3339 text for events and log lines without calling gmtime_r. Both
 * public formatters go through append_civil, which keeps one "YYYY-MM-DDTHH:MM:SS" string per
 * thread and rebuilds it with compute_civil only when the whole second changes. append_digits
 * writes the fixed-width, zero-padded numbers. The event form picks its fraction width from the
 * nanoseconds; the log form always writes six digits and "Z".
 */
#include "util/time.hpp"

#include <chrono>
#include <climits>
#include <ctime>

#include <fmt/format.h>

namespace lurk {

namespace {

// Writes the low `width` decimal digits of v, zero-padded, filling buf from the right, so v=7 with
// width 2 gives "07" and higher digits are dropped; width must not exceed 20.
void append_digits(std::string& out, std::uint64_t v, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(width));
}

// Calendar arithmetic only: gmtime_r takes the C library's time-zone lock, which every logging
// thread would then queue on.
void compute_civil(std::string& out, std::int64_t secs) {
    using namespace std::chrono;
    // Floor division, so times before the epoch fall on the previous day: secs=-1 gives day=-1 and
    // sod=86399, which is 23:59:59 on 1969-12-31.
    const std::int64_t day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const std::int64_t sod = secs - day * 86400;
    const year_month_day ymd{sys_days{days{day}}};
    const int y = static_cast<int>(ymd.year());
    // A year outside 0..9999 does not fit four digits; fmt pads to at least four and keeps a sign,
    // where append_digits would cut it.
    if (!ymd.ok() || y < 0 || y > 9999) {
        out.append(fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day())));
    } else {
        append_digits(out, static_cast<std::uint64_t>(y), 4);
        out.push_back('-');
        append_digits(out, static_cast<unsigned>(ymd.month()), 2);
        out.push_back('-');
        append_digits(out, static_cast<unsigned>(ymd.day()), 2);
    }
    out.push_back('T');
    // sod is always in 0..86399, so each of the three fields fits two digits.
    append_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
}

// Under load nearly every event and log line of a thread falls in the second of the one before.
void append_civil(std::string& out, std::int64_t secs) {
    // The sentinel makes the first call on each thread compute; the cached text is reused while
    // secs stays the same.
    thread_local std::int64_t cached_secs = INT64_MIN;
    thread_local std::string cached;
    if (secs != cached_secs) {
        cached.clear();
        compute_civil(cached, secs);
        cached_secs = secs;
    }
    out.append(cached);
}

}  // namespace

// n holds nanoseconds. Whole milli- or microseconds are trimmed: n=500000000 gives ".500",
// n=123456000 gives ".123456", n=123456789 gives ".123456789", and n=0 gives no fraction.
std::string rfc3339_event_time(std::int64_t unix_seconds, std::uint32_t n) {
    std::string out;
    out.reserve(41);
    append_civil(out, unix_seconds);
    if (n != 0) out.push_back('.');
    if (n == 0) {
    } else if (n % 1000000 == 0) {
        append_digits(out, n / 1000000, 3);
    } else if (n % 1000 == 0) {
        append_digits(out, n / 1000, 6);
    } else {
        append_digits(out, n, 9);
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
    // % keeps the sign of the dividend, so a time before the epoch yields a negative frac;
    // borrowing a second brings it into 0..999999, e.g. us=-1 becomes secs=-1, frac=999999.
    if (frac < 0) frac += 1000000, --secs;
    append_civil(out, secs);
    out.push_back('.');
    append_digits(out, static_cast<std::uint64_t>(frac), 6);
    out.push_back('Z');
}

std::int64_t unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace lurk
