// libFuzzer's entry for the room protocol: every input is a message as the server or a client
// would receive it; a broken promise of the decoders aborts with its message.
#include <cstdio>
#include <cstdlib>

#include "wire_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = tekervo::CheckWireBytes(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "wire check broken: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
