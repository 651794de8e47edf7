// The inputs a fuzzer was seeded with or kept as regressions, replayed under a normal build's
// checks: every `make test` runs them, and `make fuzz` only adds to them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tekervo {

// The files of fuzz/<dir>, in name order.
inline std::vector<std::filesystem::path> FuzzInputs(const char* dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(TEKERVO_FUZZ_DIR) / dir))
    if (e.is_regular_file() && e.path().filename().string().front() != '.')
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// `check` returns what went wrong with one input, or nothing.
inline void ReplayFuzzInputs(const std::vector<std::filesystem::path>& files,
                             const std::function<std::string(const uint8_t*, size_t)>& check) {
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(check(bytes.data(), bytes.size()), "") << file.filename();
  }
}

}  // namespace tekervo
