/*
 * Turns addresses, endpoints and error codes into the text used by logs and events. IPv4 is
 * written digit by digit. IPv6 goes through asio's own text with the scope id cleared, and
 * endpoints add brackets for IPv6 plus the port. debug_io_error sorts error codes into
 * operating-system errors (system or generic category), which show their errno value and a kind
 * name, and all others, which show their category name and message. A std::error_code outside
 * those categories is converted and rendered by the boost overload.
 */
#include "net/text.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <utility>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include "codec/text.hpp"

namespace lurk {

namespace {

// Dotted decimal as inet_ntop writes it, without its trip through sprintf: every DNS query
// renders its source twice.
void append_v4(std::string& out, const boost::asio::ip::address_v4& a) {
    // to_bytes is in network order, so the first octet is written first.
    const auto bytes = a.to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back('.');
        const unsigned b = bytes[i];
        // The digits carry no leading zeros: 7 gives "7", 42 gives "4" then "2", and 205 gives
        // "2", then 20 % 10 = "0", then "5".
        if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
        if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
        out.push_back(static_cast<char>('0' + b % 10));
    }
}

std::string v6_text(const boost::asio::ip::address& a) {
    // Scope ids are not part of the address text of an event or a log line.
    boost::asio::ip::address_v6 v6 = a.to_v6();
    // A nonzero scope id would add a "%" suffix to asio's text.
    v6.scope_id(0);
    return v6.to_string();
}

}  // namespace

std::string ip_text(const boost::asio::ip::address& a) {
    if (a.is_v6()) return v6_text(a);
    std::string out;
    append_v4(out, a.to_v4());
    return out;
}

std::string endpoint_text(const boost::asio::ip::address& a, unsigned short port) {
    std::string out;
    if (a.is_v6()) {
        out.push_back('[');
        out.append(v6_text(a));
        out.push_back(']');
    } else {
        append_v4(out, a.to_v4());
    }
    out.push_back(':');
    // Five digits hold the largest port, 65535. The do-while writes "0" for port 0. Digits come
    // out least significant first and are popped in reverse, so 443 is stored as 3, 4, 4 and
    // appended as "443".
    char digits[5];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + port % 10);
        port = static_cast<unsigned short>(port / 10);
    } while (port != 0);
    while (n) out.push_back(digits[--n]);
    return out;
}

namespace {
const char* errno_kind(int code) {
    // Errno values not listed here get "Uncategorized".
    switch (code) {
        case EPERM:
        case EACCES: return "PermissionDenied";
        case ENOENT: return "NotFound";
        case EINTR: return "Interrupted";
        case EAGAIN: return "WouldBlock";
        case ENOMEM: return "OutOfMemory";
        case EEXIST: return "AlreadyExists";
        case EINVAL: return "InvalidInput";
        case EPIPE: return "BrokenPipe";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ECONNRESET: return "ConnectionReset";
        case ENOTCONN: return "NotConnected";
        case ETIMEDOUT: return "TimedOut";
        case ECONNREFUSED: return "ConnectionRefused";
        case EHOSTUNREACH: return "HostUnreachable";
        case EMFILE:
        case ENFILE: return "Uncategorized";
        default: return "Uncategorized";
    }
}
}  // namespace

namespace {
std::string render_io_error(bool os, int value, std::string_view category, const std::string& message,
                            const char* kind) {
    std::string out;
    if (os) {
        // Operating-system form: the numeric errno, its kind name, then the message passed through
        // append_debug_quoted.
        out = "Os { code: " + std::to_string(value) + ", kind: " + errno_kind(value) + ", message: ";
        append_debug_quoted(out, message);
        out.append(" }");
        return out;
    }
    // For non-system categories, the quoted text is the category name, a colon and the message.
    out = std::string("Custom { kind: ") + kind + ", error: ";
    append_debug_quoted(out, std::string(category) + ": " + message);
    out.append(" }");
    return out;
}
}  // namespace

std::string debug_io_error(const boost::system::error_code& ec) {
    // Both the system and the generic category count as operating-system errors.
    const bool os = ec.category() == boost::system::system_category() ||
                    ec.category() == boost::system::generic_category();
    const char* kind = "Other";
    // The kind is shown only in the Custom form, so it matters only for codes outside the system
    // and generic categories, such as asio's end-of-file.
    if (ec == boost::asio::error::eof) kind = "UnexpectedEof";
    if (ec == boost::asio::error::timed_out) kind = "TimedOut";
    return render_io_error(os, ec.value(), ec.category().name(), ec.message(), kind);
}

std::string debug_io_error(const std::error_code& ec) {
    const bool os = ec.category() == std::system_category() || ec.category() == std::generic_category();
    // Errors of Asio's own categories keep their identity through boost's conversion.
    if (!os) return debug_io_error(boost::system::error_code(ec));
    return render_io_error(true, ec.value(), ec.category().name(), ec.message(), "Other");
}

}  // namespace lurk
