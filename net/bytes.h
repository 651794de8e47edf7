// The fields every binary message here is made of: the room protocol's and those the servers of
// a cluster send one another. One encoding for each value, so that a reader refuses any other.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace tekervo::wire {

using Bytes = std::vector<uint8_t>;

class Writer {
 public:
  Writer() = default;
  // A message that starts with its kind.
  template <typename Kind>
  requires std::is_enum_v<Kind> && std::same_as<std::underlying_type_t<Kind>, uint8_t>
  explicit Writer(Kind kind) { out_.push_back(uint8_t(kind)); }
  Writer& U8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // LEB128: seven bits a byte, low first.
  Writer& Var(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    out_.push_back(uint8_t(v));
    return *this;
  }
  Writer& Raw(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Writer& Text(const std::string& s) {
    return Raw({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  Bytes Done() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads fields until the first fault; after that every read fails and Ok() is false.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == in_.size(); }
  size_t Left() const { return ok_ ? in_.size() - pos_ : 0; }
  uint8_t U8() {
    if (!Need(1)) return 0;
    return in_[pos_++];
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(in_[pos_++]) << (8 * i);
    return v;
  }
  uint64_t U64() {
    if (!Need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(in_[pos_++]) << (8 * i);
    return v;
  }
  // At most `max`, in the shortest form: one value has one encoding.
  uint64_t Var(uint64_t max) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (!Need(1)) return 0;
      const uint8_t b = in_[pos_++];
      if (shift == 63 && b > 1) break;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        if ((b == 0 && shift > 0) || v > max) break;
        return v;
      }
    }
    ok_ = false;
    return 0;
  }
  std::string Text(size_t n) {
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  // Exactly these bytes next, or a fault.
  bool Expect(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
      if (U8() != b) ok_ = false;
    return ok_;
  }
  // Whatever is left, which is then read.
  std::span<const uint8_t> Rest() {
    const auto rest = in_.subspan(ok_ ? pos_ : in_.size());
    pos_ = in_.size();
    return rest;
  }
  void Fail() { ok_ = false; }

 private:
  bool Need(size_t n) {
    if (ok_ && in_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace tekervo::wire
