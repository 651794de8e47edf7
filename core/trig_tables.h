// The sine and cosine of every whole degree as constants: each the double nearest to the exact
// value, so every host steers with the same numbers whatever its C library computes.
#pragma once

#include <array>

namespace tekervo {

extern const std::array<double, 360> kSinDegrees;
extern const std::array<double, 360> kCosDegrees;

}  // namespace tekervo
