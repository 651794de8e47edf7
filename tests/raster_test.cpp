// The field raster, its drawing operations, the edge rule and the colour probe.
#include <gtest/gtest.h>

#include "internal.h"
#include "sim_host.h"

namespace tekervo {
namespace {

int Count(const Bitmap8& b, uint8_t colour) {
  return int(std::count(b.Pixels.begin(), b.Pixels.end(), colour));
}

TEST(Raster, EveryFieldColourReadsBackExactly) {
  Sim s(64, 64);
  for (uint8_t c = 0; c < kFieldColours; ++c) {
    FieldWrite(s.game, c, 20, c);
    EXPECT_EQ(FieldRead(s.game, c, 20), c);
  }
  // Outside the raster: a value equal to no colour, and writes do nothing.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {64, 0}, {0, 64}}) {
    EXPECT_EQ(FieldRead(s.game, x, y), kNoColour);
    FieldWrite(s.game, x, y, clWhite);
  }
  EXPECT_EQ(Count(s.game.FieldBitmap, clWhite), 1);
}

TEST(Raster, FillRectClipsAndExcludesRightAndBottom) {
  Bitmap8 b(10, 10);
  EXPECT_EQ(FillRect(b, -5, -5, 3, 2, uint8_t(1)), (Rect{0, 0, 3, 2}));
  EXPECT_EQ(Count(b, 1), 6);
  EXPECT_TRUE(FillRect(b, 12, 0, 20, 5, uint8_t(1)).Empty());
}

TEST(Raster, TransparentSpriteSkipsItsBottomLeftColour) {
  Bitmap8 sprite(3, 2, 7);
  sprite.At(1, 0) = 5;
  sprite.Transparent = true;
  Bitmap8 dst(5, 5, 9);
  DrawSprite(dst, 1, 1, sprite);
  EXPECT_EQ(Count(dst, 5), 1);
  EXPECT_EQ(dst.At(2, 1), 5);
  EXPECT_EQ(Count(dst, 9), 24);
  sprite.Transparent = false;
  DrawSprite(dst, -1, 3, sprite);  // clipped on the left and bottom
  EXPECT_EQ(dst.At(0, 3), 5);
  EXPECT_EQ(dst.At(1, 4), 7);
}

TEST(Raster, EllipseWithoutFillLeavesTheInside) {
  Bitmap8 b(40, 40, 3);
  DrawEllipse(b, 0, 0, 40, 40, uint8_t(1), 2, std::nullopt);
  EXPECT_EQ(b.At(20, 20), 3);
  EXPECT_EQ(b.At(0, 20), 1);
  EXPECT_EQ(b.At(20, 39), 1);
  DrawEllipse(b, 0, 0, 40, 40, uint8_t(1), 2, std::optional<uint8_t>(2));
  EXPECT_EQ(b.At(20, 20), 2);
}

// A coloured ring is wholly covered by the black ring of twice the width: the countdown relies
// on it to leave no trace.
TEST(Raster, WidePenCoversNarrowPenAtEveryRadius) {
  for (int r = 2; r <= 80; ++r) {
    Bitmap8 b(200, 200);
    DrawEllipse(b, 100 - r, 97 - r, 100 + r, 97 + r, uint8_t(4), 2, std::nullopt);
    ASSERT_GT(Count(b, 4), 0) << r;
    DrawEllipse(b, 100 - r, 97 - r, 100 + r, 97 + r, uint8_t(0), 4, std::nullopt);
    ASSERT_EQ(Count(b, 4), 0) << "radius " << r;
  }
}

// The row spans that skip the inside and the outside agree with testing every pixel.
TEST(Raster, EllipseSpansMatchAPixelByPixelTest) {
  struct Box {
    int x1, y1, x2, y2, pen;
  };
  for (Box e : {Box{0, 0, 19, 19, 2},
                {3, 5, 40, 20, 1},
                {-10, -4, 30, 44, 4},
                {10, 10, 14, 13, 2},
                {0, 0, 160, 160, 4},
                {7, 2, 8, 50, 3}})
    for (bool filled : {false, true}) {
      Bitmap8 got(60, 60);
      DrawEllipse(got, e.x1, e.y1, e.x2, e.y2, uint8_t(1), e.pen,
                  filled ? std::optional<uint8_t>(2) : std::nullopt);
      const double cx = (e.x1 + e.x2) / 2.0, cy = (e.y1 + e.y2) / 2.0;
      const double a = (e.x2 - e.x1) / 2.0, b = (e.y2 - e.y1) / 2.0;
      for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
          const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
          const double len = std::sqrt(dx * dx + dy * dy);
          const double t = std::sqrt((dx / a) * (dx / a) + (dy / b) * (dy / b));
          const double dist = t == 0 ? -std::min(a, b) : len - len / t;
          const int want = std::abs(dist) <= e.pen / 2.0 ? 1 : (dist < 0 && filled ? 2 : 0);
          ASSERT_EQ(got.At(x, y), want) << e.x1 << "," << e.y1 << " " << x << "," << y;
        }
    }
}

TEST(Raster, DirtyRectsCoverEveryDrawingAndStayFew) {
  DirtyRects d;
  d.Add({0, 0, 4, 4});
  d.Add({3, 3, 7, 7});  // overlapping: merged
  EXPECT_EQ(d.Rects().size(), 1u);
  d.Add({1000, 1000, 1004, 1004});  // far away: kept apart
  EXPECT_EQ(d.Rects().size(), 2u);
  for (int i = 0; i < 500; ++i) d.Add({i * 37 % 3000, i * 91 % 2000, i * 37 % 3000 + 4, 0});
  for (int i = 0; i < 500; ++i)
    d.Add({i * 37 % 3000, i * 91 % 2000, i * 37 % 3000 + 4, i * 91 % 2000 + 4});
  EXPECT_LE(d.Rects().size(), 48u);
  for (int i = 0; i < 500; ++i) {
    const Rect r{i * 37 % 3000, i * 91 % 2000, i * 37 % 3000 + 4, i * 91 % 2000 + 4};
    EXPECT_TRUE(std::any_of(d.Rects().begin(), d.Rects().end(),
                            [&](const Rect& c) { return Intersect(c, r) == r; }));
  }
}

// Which of the nine copies of a head square show, near and away from each border.
TEST(EdgeRule, NearTheBorderTheSquareWrapsRound) {
  Sim s(200, 100);
  Game& g = s.game;
  const Bitmap8& head = s.P(1).HeadBitmap;
  const uint8_t red = PlayerColour(1);

  DrawSquare(g, 10, 50, head);  // not near
  EXPECT_EQ(Count(g.FieldBitmap, red), 16);
  FillRect(g.FieldBitmap, 0, 0, 200, 100, uint8_t(clBlack));
  DrawSquare(g, 190, 50, head);  // FieldWidth - 10: not near
  EXPECT_EQ(Count(g.FieldBitmap, red), 16);
  FillRect(g.FieldBitmap, 0, 0, 200, 100, uint8_t(clBlack));

  DrawSquare(g, 198, 50, head);  // FieldWidth - 2: two columns show on the left edge
  EXPECT_EQ(Count(g.FieldBitmap, red), 16);
  EXPECT_EQ(FieldRead(g, 0, 50), red);
  EXPECT_EQ(FieldRead(g, 1, 53), red);
  EXPECT_EQ(FieldRead(g, 2, 50), clBlack);
  FillRect(g.FieldBitmap, 0, 0, 200, 100, uint8_t(clBlack));

  DrawSquare(g, -2, -2, head);  // a corner shows in all four corners
  EXPECT_EQ(Count(g.FieldBitmap, red), 16);
  for (auto [x, y] : {std::pair{0, 0}, {198, 0}, {0, 98}, {199, 99}})
    EXPECT_EQ(FieldRead(g, x, y), red) << x << "," << y;
}

TEST(EdgeRule, NearnessThresholds) {
  Sim s(200, 100);
  struct Case {
    int x, y;
    bool near;
  };
  for (Case c : {Case{10, 50, false},
                 {9, 50, true},
                 {190, 50, false},
                 {191, 50, true},
                 {50, 10, false},
                 {50, 9, true},
                 {50, 90, false},
                 {50, 91, true}})
    EXPECT_EQ(NearBorder(s.game, c.x, c.y), c.near) << c.x << "," << c.y;
}

TEST(Probe, CountsOwnOtherAndIgnoresBlackAndOutside) {
  Sim s(100, 80);
  Game& g = s.game;
  FieldFill(g, 20, 20, 24, 22, PlayerColour(3));  // 8 own pixels
  FieldWrite(g, 23, 23, clSilver);
  FieldWrite(g, 22, 23, clWhite);
  FieldWrite(g, 21, 23, clMaroon);
  FieldWrite(g, 20, 23, PlayerColour(4));
  ProbeCounts c = SzineketSzamol(g, 20, 20, 3);
  EXPECT_EQ(c.Own, 8);
  EXPECT_EQ(c.Other, 4);
  c = SzineketSzamol(g, 20, 20, 4);
  EXPECT_EQ(c.Own, 1);
  EXPECT_EQ(c.Other, 11);

  // Near the right and bottom edges only the columns and rows inside count.
  FieldFill(g, 0, 0, 100, 80, PlayerColour(1));
  EXPECT_EQ(SzineketSzamol(g, 98, 10, 1).Own, 8);
  EXPECT_EQ(SzineketSzamol(g, 10, 77, 1).Own, 12);
  EXPECT_EQ(SzineketSzamol(g, 99, 79, 1).Own, 1);
  // Negative coordinates, taken as 16-bit unsigned, lie far outside: nothing counts.
  for (auto [x, y] : {std::pair{-1, 10}, {10, -3}, {-2, -2}}) {
    c = SzineketSzamol(g, uint16_t(x), uint16_t(y), 2);
    EXPECT_EQ(c.Own + c.Other, 0);
  }
}

}  // namespace
}  // namespace tekervo
