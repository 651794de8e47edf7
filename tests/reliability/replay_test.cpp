// Replays every input the fuzzer was seeded with or found a fault with, under the same checks.
#include "byte_session.h"
#include "fuzz_inputs.h"

namespace tekervo {
namespace {

TEST(Replay, SeedCorpus) {
  const auto files = FuzzInputs("corpus");
  ASSERT_FALSE(files.empty());
  ReplayFuzzInputs(files, PlayBytes);
}

TEST(Replay, Regressions) {
  const auto files = FuzzInputs("regressions");
  if (files.empty()) GTEST_SKIP() << "the fuzzer has found nothing to keep";
  ReplayFuzzInputs(files, PlayBytes);
}

}  // namespace
}  // namespace tekervo
