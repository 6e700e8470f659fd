#pragma once
// A latched, bounds-checked reader over a byte span: after the first short read every further read
// yields zero/empty and ok() stays false, so a parser reads a whole structure and checks once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lurk {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class ByteReader {
public:
    explicit ByteReader(Bytes data) : data_(data) {}

    bool ok() const { return ok_; }
    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    bool empty() const { return remaining() == 0; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(take_uint(1, false)); }
    std::uint16_t u16be() { return static_cast<std::uint16_t>(take_uint(2, true)); }
    std::uint16_t u16le() { return static_cast<std::uint16_t>(take_uint(2, false)); }
    std::uint32_t u24be() { return static_cast<std::uint32_t>(take_uint(3, true)); }
    std::uint32_t u32be() { return static_cast<std::uint32_t>(take_uint(4, true)); }
    std::uint32_t u32le() { return static_cast<std::uint32_t>(take_uint(4, false)); }
    std::uint64_t u64le() { return take_uint(8, false); }
    std::int32_t i32le() { return static_cast<std::int32_t>(u32le()); }

    // Next n bytes, or an empty span (and the latch) when fewer remain.
    Bytes bytes(std::size_t n) {
        if (!need(n)) return {};
        Bytes out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    void skip(std::size_t n) { (void)bytes(n); }
    Bytes rest() { return bytes(remaining()); }
    Bytes peek_rest() const { return ok_ ? data_.subspan(pos_) : Bytes{}; }

    // Bytes up to (not including) the next `stop` byte, which is consumed. Latches when absent.
    Bytes until(std::uint8_t stop) {
        if (!ok_) return {};
        for (std::size_t i = pos_; i < data_.size(); ++i) {
            if (data_[i] == stop) {
                Bytes out = data_.subspan(pos_, i - pos_);
                pos_ = i + 1;
                return out;
            }
        }
        ok_ = false;
        return {};
    }

    // Marks the reader failed; for parsers that find a structural fault mid-way.
    void fail() { ok_ = false; }

private:
    bool need(std::size_t n) {
        if (!ok_ || data_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    std::uint64_t take_uint(std::size_t n, bool big_endian) {
        if (!need(n)) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t b = data_[pos_ + i];
            v |= big_endian ? b << (8 * (n - 1 - i)) : b << (8 * i);
        }
        pos_ += n;
        return v;
    }

    Bytes data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace lurk
