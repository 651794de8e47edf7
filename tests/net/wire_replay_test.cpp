// Replays every input the wire fuzzer was seeded with or found a fault with, under its check.
#include "fuzz_inputs.h"
#include "wire_bytes.h"

namespace tekervo {
namespace {

TEST(WireReplay, SeedCorpus) {
  const auto files = FuzzInputs("wire_corpus");
  ASSERT_FALSE(files.empty());
  ReplayFuzzInputs(files, CheckWireBytes);
}

TEST(WireReplay, Regressions) {
  const auto files = FuzzInputs("wire_regressions");
  if (files.empty()) GTEST_SKIP() << "the fuzzer has found nothing to keep";
  ReplayFuzzInputs(files, CheckWireBytes);
}

}  // namespace
}  // namespace tekervo
