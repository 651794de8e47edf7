// The frames of a WebSocket as a client sends them, counted from its bytes as they are read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tekervo::server {

// Finds the frame headers in what a client sends, before Beast joins frames into messages:
// a message split into many frames, or empty frames that never end one, must cost as many
// messages as it has frames.
class FrameScanner {
 public:
  // Calls `frame(payload bytes)` for each frame header that `bytes` completes.
  template <typename Frame>
  void Scan(std::span<const uint8_t> bytes, Frame frame) {
    size_t i = 0;
    while (i < bytes.size()) {
      if (skip_ > 0) {
        const size_t n = size_t(std::min<uint64_t>(skip_, bytes.size() - i));
        skip_ -= n;
        i += n;
        continue;
      }
      head_[have_++] = bytes[i++];
      if (have_ < 2) continue;
      const uint8_t short_length = head_[1] & 0x7f;
      const size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
      const size_t mask = (head_[1] & 0x80) ? 4 : 0;
      if (have_ < 2 + extended + mask) continue;
      uint64_t length = short_length;
      if (extended) {
        length = 0;
        for (size_t b = 0; b < extended; ++b) length = length << 8 | head_[2 + b];
      }
      have_ = 0;
      skip_ = length;
      frame(length);
    }
  }

 private:
  uint8_t head_[14] = {};
  size_t have_ = 0;
  uint64_t skip_ = 0;  // payload bytes of the current frame still to come
};

}  // namespace tekervo::server
