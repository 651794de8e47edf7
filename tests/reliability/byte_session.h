// Bytes read as a session at the keyboard and mouse on the simulated host, with the invariants
// checked after every event and tick. The fuzzer feeds it; a test replays the inputs it kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tekervo {

// Empty when the session ran clean, else the first broken invariant and where it broke.
//
// Each byte is one step: its top three bits the kind, the low five an argument.
//   0 press, 1 release a player's key (argument mod 18: players 1 to 6, left, right, fire)
//   2 press Space (argument 0 to 5), Esc (6), F10 (7), F1 to F4 (8 to 11), Space (12 to 31)
//   3 press, 4 release a mouse button (argument mod 3: left, right, middle)
//   5 press (even argument) or release (odd) the key whose code is the next byte
//   6 let (argument + 1) ticks of 24 ms pass before the next step
//   7 let argument milliseconds pass
// Steps are scheduled on the virtual clock, so those that fall inside a countdown act at its
// next step, as real input does.
std::string PlayBytes(const uint8_t* data, size_t size);

}  // namespace tekervo
