// libFuzzer's entry: every input is a session at the keyboard and mouse; a broken invariant
// aborts with its message, so the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "byte_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = tekervo::PlayBytes(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
