// The frames a peer's bytes hold, counted as they arrive, however the reads cut them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frames.h"

namespace tekervo::server {
namespace {

// A client's frame header (masked, as a client's must be) and `length` payload bytes.
std::vector<uint8_t> Frame(uint64_t length, bool masked = true) {
  std::vector<uint8_t> bytes = {0x82};
  const uint8_t mask = masked ? 0x80 : 0;
  if (length < 126) {
    bytes.push_back(uint8_t(mask | length));
  } else if (length <= 0xffff) {
    bytes.push_back(mask | 126);
    for (int shift = 8; shift >= 0; shift -= 8) bytes.push_back(uint8_t(length >> shift));
  } else {
    bytes.push_back(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t(length >> shift));
  }
  if (masked) bytes.insert(bytes.end(), {1, 2, 3, 4});
  bytes.insert(bytes.end(), size_t(std::min<uint64_t>(length, 70'000)), 0xaa);
  return bytes;
}

TEST(Frames, CountedWhereverTheReadsCut) {
  std::vector<uint8_t> bytes;
  const std::vector<uint64_t> lengths = {0, 12, 125, 126, 0xffff, 0x10000, 0, 3};
  for (const uint64_t n : lengths) {
    const auto frame = Frame(n, n != 3);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  for (const size_t cut : {size_t(1), size_t(2), size_t(7), size_t(4096), bytes.size()}) {
    FrameScanner scanner;
    std::vector<uint64_t> seen;
    for (size_t at = 0; at < bytes.size(); at += cut) {
      const size_t n = std::min(cut, bytes.size() - at);
      scanner.Scan({bytes.data() + at, n}, [&](uint64_t payload) { seen.push_back(payload); });
    }
    EXPECT_EQ(seen, lengths) << "reads of " << cut << " bytes";
  }
}

// A frame that says it is longer than anything sent is skipped to its end, never taken as
// frames within it.
TEST(Frames, APayloadIsNeverReadAsHeaders) {
  FrameScanner scanner;
  std::vector<uint64_t> seen;
  const auto count = [&](uint64_t payload) { seen.push_back(payload); };
  const auto huge = Frame(uint64_t(1) << 40);
  scanner.Scan({huge.data(), 14}, count);
  const auto inside = Frame(5);
  for (int i = 0; i < 100; ++i) scanner.Scan(inside, count);
  EXPECT_EQ(seen, std::vector<uint64_t>{uint64_t(1) << 40});
}

}  // namespace
}  // namespace tekervo::server
