// Bullets: cost, firing conditions, the channel they cut, freezing, and self-destruction.
#include <gtest/gtest.h>

#include "internal.h"
#include "sim_host.h"

namespace tekervo {
namespace {

int BulletPixels(const Game& g) {
  return CountColour(g, clMaroon);
}

TEST(Bullet, EraserCoversEveryPixelAnyBulletPictureColours) {
  Sim s;
  const Bitmap8& eraser = s.game.BulletEraser;
  ASSERT_EQ(eraser.KeyColour(), clWhite);
  for (int i = 1; i <= kPlayers; ++i) {
    const Bitmap8& b = s.P(i).BulletBitmap;
    ASSERT_EQ(b.KeyColour(), clBlack);
    int painted = 0;
    for (int y = 0; y < 19; ++y)
      for (int x = 0; x < 19; ++x)
        if (b.At(x, y) != clBlack) {
          ++painted;
          EXPECT_EQ(eraser.At(x, y), clBlack) << x << "," << y;
        }
    EXPECT_GT(painted, 200);
  }
  // The picture: a body in the player's colour with a maroon rim.
  EXPECT_EQ(s.P(3).BulletBitmap.At(9, 9), PlayerColour(3));
  EXPECT_EQ(s.P(3).BulletBitmap.At(0, 9), clMaroon);
}

TEST(Bullet, FiringCostsAPointAndNeedsOne) {
  Sim s;
  PlayRound(s, kStandard, {{1, 200, 200, 0}, {2, 200, 400, 0}});
  NewFegyver(s.game, 1);  // score 0: nothing
  EXPECT_FALSE(s.P(1).HasBullet);
  EXPECT_EQ(s.host.LiveTimers(), kGameTimers);

  s.P(1).Score = 1;
  NewFegyver(s.game, 1);
  EXPECT_TRUE(s.P(1).HasBullet);
  EXPECT_EQ(s.P(1).Score, 0);
  EXPECT_EQ(s.host.scoreShown[1], 0);
  EXPECT_NEAR(s.P(1).Bullet->X, 218, 1e-9);  // 18 pixels ahead of the head

  s.P(1).Score = 5;
  NewFegyver(s.game, 1);  // the bullet still exists: free, and nothing new
  EXPECT_EQ(s.P(1).Score, 5);
  EXPECT_EQ(s.host.LiveTimers(), kGameTimers + 1);

  s.P(2).Score = 5;
  s.P(2).InRound = false;
  NewFegyver(s.game, 2);  // out of the round
  EXPECT_FALSE(s.P(2).HasBullet);
  EXPECT_EQ(s.P(2).Score, 5);
}

// Firing draws nothing; the first tick erases a disc round the start point, 18 pixels ahead of
// the head, before the bullet moves on and draws its picture.
TEST(Bullet, FirstTickErasesAtTheStartBeforeDrawing) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 200, 240, 0}});
  FieldFill(s.game, 210, 220, 260, 260, clSilver);
  s.P(1).Score = 1;
  NewFegyver(s.game, 1);
  s.P(1).InRound = false;  // only the bullet moves
  EXPECT_EQ(CountColour(s.game, clSilver), 50 * 40);
  EXPECT_EQ(BulletPixels(s.game), 0);

  s.host.RunFor(24);
  ASSERT_NEAR(s.P(1).Bullet->X, 218 + 3.9, 1e-9);
  // The start disc spans x 209 to 227, the new picture 213 to 231.
  for (auto [x, y] : {std::pair{209, 240}, {212, 240}, {211, 236}, {211, 244}})
    EXPECT_EQ(FieldRead(s.game, x, y), clBlack) << x << "," << y;
  EXPECT_EQ(FieldRead(s.game, 222, 240), PlayerColour(1));
  EXPECT_GT(BulletPixels(s.game), 0);
  EXPECT_EQ(FieldRead(s.game, 218, 229), clSilver);  // beyond the disc
}

// A bullet flies right through a line, an old silver line and the wall, and leaves nothing
// behind once it has left the field.
TEST(Bullet, CutsAChannelAndLeavesNoPicture) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 200, 240, 0}});
  FieldFill(s.game, 300, 100, 304, 400, PlayerColour(2));
  FieldFill(s.game, 400, 100, 404, 400, clSilver);
  s.P(1).Score = 1;
  NewFegyver(s.game, 1);
  s.P(1).InRound = false;  // only the bullet moves
  ASSERT_TRUE(s.host.RunUntil([&] { return !s.P(1).HasBullet; }, 10000));
  EXPECT_EQ(s.host.LiveTimers(), kGameTimers);
  EXPECT_EQ(BulletPixels(s.game), 0);
  EXPECT_EQ(CountColour(s.game, PlayerColour(1)), 0);
  for (int x : {300, 303, 400, 403, 633, 639}) {
    EXPECT_EQ(FieldRead(s.game, x, 240), clBlack) << x;
    EXPECT_EQ(FieldRead(s.game, x, 232), clBlack) << x;
    EXPECT_NE(FieldRead(s.game, x, 225), clBlack) << x;  // beyond the channel
  }
}

TEST(Bullet, DoesNotWrapWithoutWalls) {
  Sim s(640, 480);
  PlayRound(s, kWallless, {{1, 560, 240, 0}});
  s.P(1).Score = 1;
  NewFegyver(s.game, 1);
  s.P(1).InRound = false;
  ASSERT_TRUE(s.host.RunUntil([&] { return !s.P(1).HasBullet; }, 5000));
  EXPECT_EQ(CountColour(s.game, PlayerColour(1)) + BulletPixels(s.game), 0);
}

TEST(Bullet, OwnerFollowingStraightBehindIsNotHit) {
  for (int angle : {0, 32, 92, 180, 228, 300}) {
    Sim s(1000, 1000);
    PlayRound(s, kStandard, {{1, 500, 500, angle}});
    s.P(1).Score = 1;
    NewFegyver(s.game, 1);
    ASSERT_TRUE(s.host.RunUntil([&] { return !s.P(1).HasBullet; }, 10000));
    EXPECT_TRUE(s.P(1).InRound) << angle;
  }
}

TEST(Bullet, HeadRunningIntoABulletDies) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 100, 240, 0}, {2, 220, 240, 180}, {3, 500, 100, 90}});
  s.P(1).Score = 1;
  NewFegyver(s.game, 1);
  Tick(s, 20);
  EXPECT_FALSE(s.P(2).InRound);
  EXPECT_TRUE(s.P(1).InRound);
}

// With Timer1 off the bullet stops where it is, invisible, keeps its owner from firing, still
// pays the bonus there, and the next countdown destroys it.
TEST(Bullet, FreezesWhenTheRoundStops) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 100, 240, 0}, {2, 300, 400, 0}, {3, 500, 100, 90}});
  s.P(1).Score = 3;
  NewFegyver(s.game, 1);
  Tick(s, 3);
  s.game.Timer1->SetEnabled(false);  // as F10 or Esc do
  Tick(s, 2);
  const double x = s.P(1).Bullet->X;
  EXPECT_EQ(BulletPixels(s.game), 0);
  s.game.Timer1->SetEnabled(true);
  Tick(s, 5);
  EXPECT_EQ(s.P(1).Bullet->X, x);  // never resumes
  EXPECT_EQ(BulletPixels(s.game), 0);
  NewFegyver(s.game, 1);
  EXPECT_EQ(s.P(1).Score, 2);

  // Player 2 crashes next to where it stopped: the owner, still in the round, earns the bonus.
  s.P(2).X = x;
  s.P(2).Y = 240;
  s.P(2).Angle = 270;
  FieldFill(s.game, RoundPos(x) - 5, 244, RoundPos(x) + 5, 250, clWhite);
  const int before = s.P(1).Score;
  Tick(s);
  EXPECT_FALSE(s.P(2).InRound);
  EXPECT_EQ(s.P(1).Score, before + 5);

  s.host.newRace = false;
  s.host.panel2 = false;
  s.game.Timer1->SetEnabled(false);
  UjMenet(s.game);
  Settle(s);
  EXPECT_FALSE(s.P(1).HasBullet);
  EXPECT_EQ(s.host.LiveTimers(), kGameTimers);
}

TEST(Bullet, KeepsCuttingAfterItsOwnerCrashedButEarnsNothing) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 100, 240, 0}, {2, 500, 100, 270}, {3, 500, 400, 90}});
  s.P(1).Score = 1;
  NewFegyver(s.game, 1);
  s.P(1).Angle = 180;  // turn back into the wall: out
  Tick(s, 40);
  EXPECT_FALSE(s.P(1).InRound);
  ASSERT_TRUE(s.P(1).HasBullet);
  EXPECT_GT(s.P(1).Bullet->X, 118 + 3.9 * 39);
  EXPECT_EQ(s.P(1).Score, 0);
}

}  // namespace
}  // namespace tekervo
