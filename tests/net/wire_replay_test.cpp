// Replays every input the wire fuzzer was seeded with or found a fault with, under its check.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "wire_bytes.h"

namespace tekervo {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const char* dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(TEKERVO_FUZZ_DIR) / dir))
    if (e.is_regular_file() && e.path().filename().string().front() != '.')
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void ReplayAll(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(CheckWireBytes(bytes.data(), bytes.size()), "") << file.filename();
  }
}

TEST(WireReplay, SeedCorpus) {
  const auto files = Inputs("wire_corpus");
  ASSERT_FALSE(files.empty());
  ReplayAll(files);
}

TEST(WireReplay, Regressions) {
  const auto files = Inputs("wire_regressions");
  if (files.empty()) GTEST_SKIP() << "the fuzzer has found nothing to keep";
  ReplayAll(files);
}

}  // namespace
}  // namespace tekervo
