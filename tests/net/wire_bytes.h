// Bytes as the room protocol's decoders meet them from the network: the check the wire fuzzer
// runs on every input and `make test` replays on the fuzzer's seeds and findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tekervo {

// Decodes the bytes as a client message, and (after an 8-byte previous time) as a server
// message; what decodes must encode back to exactly the same bytes and keep the protocol's
// promises about times. Returns what was broken, or an empty string.
std::string CheckWireBytes(const uint8_t* data, size_t size);

}  // namespace tekervo
