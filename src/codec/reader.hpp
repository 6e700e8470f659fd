#pragma once
// A bounds-checked reader over a byte span with one latched error. The first read that cannot be
// served (or an explicit fail()) sets the error; every read after that is a no-op that yields zero
// or an empty run, so a parser reads a whole structure and looks at the error once at the end.
// The error tells "needs more bytes" (a later read may complete the input) from "malformed" (no
// later bytes can help), the latter with the parser's own diagnostic.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.hpp"

namespace lurk::codec {

enum class ReadError : std::uint8_t { None, NeedMore, Malformed };

class Reader {
public:
    explicit Reader(Bytes data) : data_(data) {}

    [[nodiscard]] bool ok() const { return error_ == ReadError::None; }
    [[nodiscard]] ReadError error() const { return error_; }
    [[nodiscard]] bool needs_more() const { return error_ == ReadError::NeedMore; }
    [[nodiscard]] bool malformed() const { return error_ == ReadError::Malformed; }
    // The diagnostic given to fail(); empty for any other error.
    [[nodiscard]] const std::string& message() const { return message_; }

    [[nodiscard]] std::size_t offset() const { return pos_; }
    [[nodiscard]] std::size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
    [[nodiscard]] bool empty() const { return remaining() == 0; }

    [[nodiscard]] std::uint8_t u8() { return static_cast<std::uint8_t>(take_uint(1, Order::Big)); }
    [[nodiscard]] std::uint16_t u16be() { return static_cast<std::uint16_t>(take_uint(2, Order::Big)); }
    [[nodiscard]] std::uint16_t u16le() { return static_cast<std::uint16_t>(take_uint(2, Order::Little)); }
    [[nodiscard]] std::uint32_t u24be() { return static_cast<std::uint32_t>(take_uint(3, Order::Big)); }
    [[nodiscard]] std::uint32_t u24le() { return static_cast<std::uint32_t>(take_uint(3, Order::Little)); }
    [[nodiscard]] std::uint32_t u32be() { return static_cast<std::uint32_t>(take_uint(4, Order::Big)); }
    [[nodiscard]] std::uint32_t u32le() { return static_cast<std::uint32_t>(take_uint(4, Order::Little)); }
    [[nodiscard]] std::uint64_t u64be() { return take_uint(8, Order::Big); }
    [[nodiscard]] std::uint64_t u64le() { return take_uint(8, Order::Little); }
    [[nodiscard]] std::int32_t i32le() { return static_cast<std::int32_t>(u32le()); }

    // The next byte without consuming it; nothing at the end or after an error (no latch).
    [[nodiscard]] std::optional<std::uint8_t> peek() const {
        if (empty()) return std::nullopt;
        return data_[pos_];
    }
    // Whether the next byte is b; false at the end or after an error (no latch).
    [[nodiscard]] bool next_is(std::uint8_t b) const { return peek() == b; }

    // The next n bytes, or an empty run (and NeedMore) when fewer remain.
    [[nodiscard]] Bytes bytes(std::size_t n) {
        if (!need(n)) return {};
        Bytes out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    [[nodiscard]] std::string_view text(std::size_t n) { return as_text(bytes(n)); }
    void skip(std::size_t n) { (void)bytes(n); }
    [[nodiscard]] Bytes rest() { return bytes(remaining()); }
    [[nodiscard]] Bytes peek_rest() const { return ok() ? data_.subspan(pos_) : Bytes{}; }

    // A reader over the next n bytes, which this one steps past; the two fail independently after.
    [[nodiscard]] Reader sub(std::size_t n) {
        const Bytes run = bytes(n);
        return Reader(run, error_);
    }

    // Whether a `stop` byte lies ahead (no latch).
    [[nodiscard]] bool has(std::uint8_t stop) const {
        const Bytes ahead = peek_rest();
        return std::find(ahead.begin(), ahead.end(), stop) != ahead.end();
    }
    // The bytes up to (not including) the next `stop` byte, which is consumed; NeedMore when absent.
    [[nodiscard]] Bytes until(std::uint8_t stop) {
        const Bytes ahead = peek_rest();
        const auto it = std::find(ahead.begin(), ahead.end(), stop);
        if (!ok() || it == ahead.end()) {
            latch(ReadError::NeedMore);
            return {};
        }
        const auto n = static_cast<std::size_t>(it - ahead.begin());
        pos_ += n + 1;
        return ahead.first(n);
    }
    // A NUL-terminated string, the NUL consumed.
    [[nodiscard]] Bytes cstring() { return until(0); }
    // Up to the next `stop` byte, consumed, or everything left when there is none.
    [[nodiscard]] Bytes until_or_rest(std::uint8_t stop) { return has(stop) ? until(stop) : rest(); }
    // A run preceded by its length in one byte.
    [[nodiscard]] Bytes prefixed8() { return bytes(u8()); }
    // A run preceded by its 16-bit little-endian length.
    [[nodiscard]] Bytes prefixed16le() { return bytes(u16le()); }

    // Marks the input malformed with the diagnostic the caller reports; the first error stays.
    void fail(std::string message) {
        if (!ok()) return;
        error_ = ReadError::Malformed;
        message_ = std::move(message);
    }
    // Marks the input as cut short: more bytes are needed before it can be read.
    void need_more() { latch(ReadError::NeedMore); }

private:
    enum class Order : std::uint8_t { Big, Little };

    Reader(Bytes data, ReadError error) : data_(data), error_(error) {}

    void latch(ReadError e) {
        if (ok()) error_ = e;
    }
    [[nodiscard]] bool need(std::size_t n) {
        if (!ok()) return false;
        if (data_.size() - pos_ < n) {
            latch(ReadError::NeedMore);
            return false;
        }
        return true;
    }
    [[nodiscard]] std::uint64_t take_uint(std::size_t n, Order order) {
        if (!need(n)) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t b = data_[pos_ + i];
            v |= order == Order::Big ? b << (8 * (n - 1 - i)) : b << (8 * i);
        }
        pos_ += n;
        return v;
    }

    Bytes data_;
    std::size_t pos_ = 0;
    ReadError error_ = ReadError::None;
    std::string message_;
};

}  // namespace lurk::codec
