/*
 * Converts between std::chrono seconds and two UTC text forms. parse_iso8601 accepts a strict
 * "YYYY-MM-DDTHH:MM:SS" layout with optional fractional seconds and a required 'Z' or ±HH:MM
 * offset. It returns nothing on any deviation. compact_utc and iso8601_utc format through the
 * shared civil breakdown.
 */
#include "aws/time.hpp"

#include <cstdio>

namespace lurk::aws {
namespace {

// Reads exactly n decimal digits at pos. It fails when the text is short or any character is not a
// digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

struct Civil {
    int y, mo, d, h, mi, s;
};

Civil civil(std::chrono::sys_seconds t) {
    // Flooring to days keeps the time-of-day part non-negative for instants before the epoch.
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss hms{t - days};
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
            int(hms.minutes().count()), int(hms.seconds().count())};
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_iso8601(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The length check of 19 precedes the index checks, so s[4] and later are read only when
    // present.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    std::size_t pos = 19;
    // Any number of fractional digits is accepted and ignored, but a lone '.' is rejected.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    int offset_min = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        // "+02:00" gives 120, which is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)}, std::chrono::day{unsigned(d)}};
    // Allowing 60 seconds accepts a leap second. The addition rolls it into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec} -
           std::chrono::minutes{offset_min};
}

std::string compact_utc(std::chrono::sys_seconds t) {
    Civil c = civil(t);
    char buf[32];
    // Formats, for example, 2024-01-02 03:04:05 UTC as "20240102T030405Z".
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", c.y, c.mo, c.d, c.h, c.mi, c.s);
    return buf;
}

std::string iso8601_utc(std::chrono::sys_seconds t) {
    Civil c = civil(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.y, c.mo, c.d, c.h, c.mi, c.s);
    return buf;
}

}  // namespace lurk::aws
