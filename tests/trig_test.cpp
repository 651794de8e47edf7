// The steering tables: every entry the double nearest to the exact sine or cosine, so that
// every host computes the same moves.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>

#include "game.h"
#include "sim_host.h"
#include "trig_tables.h"

namespace tekervo {
namespace {

// The double nearest to a 113-bit reference, refusing where the reference cannot tell (a value
// too close to the midpoint between two doubles).
double Nearest(__float128 exact, int degrees) {
  const double d = double(exact);
  const double other = exact > __float128(d) ? std::nextafter(d, 2.0) : std::nextafter(d, -2.0);
  const __float128 mid = (__float128(d) + __float128(other)) / 2;
  const __float128 margin = fabsq(mid - exact) / fabsq(exact);
  EXPECT_GT(double(margin), 0x1p-100) << degrees << " degrees is too close to a midpoint";
  return d;
}

TEST(Trig, EveryEntryIsTheNearestDouble) {
  const __float128 pi = acosq(__float128(-1));
  for (int i = 0; i < 360; ++i) {
    const __float128 x = i * pi / 180;
    // The quad-precision pi is not exact, so the zeros of the sine and cosine are checked as
    // exact values below.
    if (i % 90 != 0) {
      EXPECT_EQ(kSinDegrees[i], Nearest(sinq(x), i)) << "sin " << i;
      EXPECT_EQ(kCosDegrees[i], Nearest(cosq(x), i)) << "cos " << i;
    }
  }
}

TEST(Trig, ExactValuesAndSymmetries) {
  const struct {
    int degrees;
    double sin, cos;
  } exact[] = {{0, 0, 1},
               {30, 0.5, kCosDegrees[30]},
               {60, kSinDegrees[60], 0.5},
               {90, 1, 0},
               {150, 0.5, kCosDegrees[150]},
               {180, 0, -1},
               {210, -0.5, kCosDegrees[210]},
               {270, -1, 0},
               {300, kSinDegrees[300], 0.5}};
  for (const auto& e : exact) {
    EXPECT_EQ(kSinDegrees[e.degrees], e.sin) << e.degrees;
    EXPECT_EQ(kCosDegrees[e.degrees], e.cos) << e.degrees;
  }
  // Rounding to nearest is symmetric, so the tables keep every symmetry exactly.
  for (int i = 0; i < 360; ++i) {
    EXPECT_EQ(kSinDegrees[i], kCosDegrees[(450 - i) % 360]) << i;
    EXPECT_EQ(kSinDegrees[i], kSinDegrees[(540 - i) % 360]) << i;
    EXPECT_EQ(kSinDegrees[i], -kSinDegrees[(360 - i) % 360] + 0.0) << i;
    EXPECT_EQ(kCosDegrees[i], kCosDegrees[(360 - i) % 360]) << i;
  }
}

TEST(Trig, TheGameSteersWithTheTables) {
  Sim s;
  EXPECT_EQ(s.game.SinTable, kSinDegrees);
  EXPECT_EQ(s.game.CosTable, kCosDegrees);
}

}  // namespace
}  // namespace tekervo
