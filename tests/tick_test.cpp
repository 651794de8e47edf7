// The main tick: turning, moving, wrapping, gaps, collisions, deaths, scoring and round ends.
#include <gtest/gtest.h>

#include "internal.h"
#include "sim_host.h"

namespace tekervo {
namespace {

TEST(Tick, HeadingsWrapAndStayMultiplesOfFour) {
  struct Case {
    int angle, turn, expected;
  };
  for (Case c : {Case{356, -1, 0}, {0, 1, 356}, {180, -1, 184}, {4, 1, 0}, {88, 0, 88}}) {
    Sim s;
    PlayRound(s, kStandard, {{1, 300, 240, c.angle}, {2, 100, 100, 0}});
    s.P(1).Turn = int8_t(c.turn);
    Tick(s);
    EXPECT_EQ(s.P(1).Angle, c.expected) << c.angle << " turned " << c.turn;
  }
}

TEST(Tick, PhaseRunsFromOneAndWrapsAtSeventy) {
  Sim s;
  PlayRound(s, kStandard, {{1, 320, 240, 90}, {2, 100, 400, 90}});
  Tick(s);
  EXPECT_EQ(s.game.Timer1->Tag, 1);
  s.P(1).Turn = s.P(2).Turn = -1;  // circle, so nobody reaches a wall
  Tick(s, 68);
  EXPECT_EQ(s.game.Timer1->Tag, 69);
  Tick(s);
  EXPECT_EQ(s.game.Timer1->Tag, 0);
}

// Straight travel and turns never run into one's own line; a closed loop does.
TEST(Tick, OwnLineKillsOnlyWhenCrossed) {
  for (int angle = 0; angle < 360; angle += 4)
    for (int turn : {-1, 0, 1}) {
      Sim s(640, 480);
      PlayRound(s, kContinuous, {{1, 320, 240, angle}, {2, 30, 30, 0}});
      s.P(2).InRound = false;  // alone, so nothing else decides
      s.P(1).Turn = int8_t(turn);
      Tick(s, 40);
      ASSERT_TRUE(s.P(1).InRound) << "angle " << angle << " turn " << turn;
    }
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Sim s(640, 480, seed);
    PlayRound(s, kContinuous, {{1, 320, 240, 0}});
    RandomGenerator steer;
    steer.Seed(seed);
    for (int t = 0; t < 60; ++t) {
      if (t % 5 == 0) s.P(1).Turn = int8_t(steer.Next(3) - 1);
      Tick(s);
    }
    ASSERT_TRUE(s.P(1).InRound) << "seed " << seed;
  }
  Sim s(640, 480);
  PlayRound(s, kContinuous, {{1, 320, 240, 0}, {2, 30, 30, 0}});
  s.P(2).InRound = false;
  s.P(1).Turn = -1;  // a full circle takes 90 ticks
  Tick(s, 85);
  EXPECT_TRUE(s.P(1).InRound);
  Tick(s, 10);
  EXPECT_FALSE(s.P(1).InRound);
  EXPECT_EQ(s.P(1).MarkFrames, 49);  // set to 50 and shown in one frame since
}

// Phases 66 to 69 erase the squares of phases 65 to 68: a hole another head passes through.
TEST(Tick, StandardGapsLeaveAHole) {
  struct Case {
    double crossX;
    bool survives;
  };
  for (Case c : {Case{300, true}, {280, false}}) {
    Sim s(640, 480);
    PlayRound(s, kStandard, {{1, 100, 200, 0}, {2, 500, 440, 90}, {3, 600, 440, 90}});
    Tick(s, 65);
    EXPECT_EQ(FieldRead(s.game, 296, 201), PlayerColour(1));
    Tick(s, 4);
    for (int x = 295; x < 307; ++x) EXPECT_EQ(FieldRead(s.game, x, 201), clBlack) << x;
    EXPECT_EQ(FieldRead(s.game, 294, 201), PlayerColour(1));
    EXPECT_EQ(FieldRead(s.game, 307, 201), PlayerColour(1));
    // Player 2 comes down across player 1's line.
    s.P(2).X = c.crossX;
    s.P(2).Y = 170;
    s.P(2).Angle = 270;
    Tick(s, 15);
    EXPECT_EQ(s.P(2).InRound, c.survives) << c.crossX;
  }
}

// A head going straight: the tick erases the square it drew the tick before exactly from the
// mode's first gap phase on, up to phase 69; the continuous mode never erases.
TEST(Tick, GapPhasesOfEveryMode) {
  struct Case {
    int mode, firstGap;  // 0: none
  };
  for (Case c : {Case{kStandard, 66}, {kContinuous, 0}, {kInheriting, 26}, {kWallless, 66}}) {
    Sim s(640, 480);
    PlayRound(s, c.mode, {{1, 100, 240, 0}});
    std::vector<int> erasing;
    for (int t = 1; t <= kPhaseCycle; ++t) {
      const int before = RoundPos(s.P(1).X);
      Tick(s);
      if (before > 100 && FieldRead(s.game, before, 241) == clBlack)
        erasing.push_back(s.game.Timer1->Tag);
    }
    std::vector<int> expected;
    for (int phase = c.firstGap; c.firstGap > 0 && phase < kPhaseCycle; ++phase)
      expected.push_back(phase);
    EXPECT_EQ(erasing, expected) << "mode " << c.mode;
  }
}

TEST(Tick, WalllessModeWrapsExactly) {
  struct Case {
    double x, y;
    int angle;
    double ex, ey;
  };
  const double W = 640, H = 480;
  for (Case c : {Case{W - 1.5, 200, 0, 1.5, 200},
                 {2.5, 200, 180, W - 0.5, 200},
                 {W - 3, 200, 0, W, 200},
                 {3, 200, 180, W, 200},
                 {300, H - 3, 270, 300, H},
                 {300, 3, 90, 300, H}}) {
    Sim s(640, 480);
    PlayRound(s, kWallless, {{1, c.x, c.y, c.angle}, {2, 100, 100, 45}});
    Tick(s);
    EXPECT_NEAR(s.P(1).X, c.ex, 1e-9) << c.x << "," << c.y;
    EXPECT_NEAR(s.P(1).Y, c.ey, 1e-9) << c.x << "," << c.y;
    EXPECT_TRUE(s.P(1).InRound);
  }
  // A head at exactly FieldWidth shows at the left edge.
  Sim s(640, 480);
  PlayRound(s, kWallless, {{1, W - 3, 200, 0}, {2, 100, 100, 45}});
  Tick(s);
  EXPECT_EQ(FieldRead(s.game, 0, 200), PlayerColour(1));
  EXPECT_EQ(FieldRead(s.game, 3, 203), PlayerColour(1));
}

// A head moved onto a half pixel is taken to the even neighbour: drawn there, and probed there
// (a silver pixel just outside that square, on every side, does not kill it).
TEST(Tick, HalfPixelsRoundToEven) {
  struct Case {
    double x, y;
    int angle;
    int ex, ey;  // where the head lands
  };
  for (Case c : {Case{99.5, 200, 0, 102, 200},   // 102.5
                 {100.5, 200, 0, 104, 200},      // 103.5
                 {300, 203.5, 90, 300, 200},     // 200.5
                 {300, 204.5, 90, 300, 202}}) {  // 201.5
    Sim s(640, 480);
    PlayRound(s, kStandard, {{1, c.x, c.y, c.angle}, {2, 500, 400, 0}, {3, 500, 100, 0}});
    for (auto [dx, dy] : {std::pair{-1, 1}, {4, 1}, {1, -1}, {1, 4}})
      FieldWrite(s.game, c.ex + dx, c.ey + dy, clSilver);
    Tick(s);
    ASSERT_TRUE(s.P(1).InRound) << c.x << "," << c.y;
    for (int y = c.ey - 1; y <= c.ey + 4; ++y)
      for (int x = c.ex - 1; x <= c.ex + 4; ++x) {
        const bool inside = x >= c.ex && x < c.ex + 4 && y >= c.ey && y < c.ey + 4;
        if (inside) {
          EXPECT_EQ(FieldRead(s.game, x, y), PlayerColour(1)) << x << "," << y;
        } else {
          EXPECT_NE(FieldRead(s.game, x, y), PlayerColour(1)) << x << "," << y;
        }
      }
  }
}

TEST(Tick, WallsKillAtTheBorderEvenWhereCut) {
  struct Case {
    double x, y;
    int angle;
  };
  for (Case c : {Case{3, 200, 180}, {300, 3, 90}, {633, 200, 0}, {300, 473, 270}}) {
    Sim s(640, 480);
    PlayRound(s, kStandard, {{1, c.x, c.y, c.angle}, {2, 100, 100, 0}, {3, 500, 300, 180}});
    FieldFill(s.game, 0, 0, 640, 480, clBlack);  // a wall cut away by bullets still kills
    Tick(s);
    EXPECT_FALSE(s.P(1).InRound) << c.x << "," << c.y;
    EXPECT_EQ(s.P(1).MarkX, RoundPos(s.P(1).X) - 25);
  }
}

TEST(Tick, SameTickCollisionGoesToTheLowerNumber) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 100, 100, 0}, {2, 106, 100, 180}, {3, 400, 400, 0}});
  Tick(s);
  EXPECT_TRUE(s.P(1).InRound);
  EXPECT_FALSE(s.P(2).InRound);
  EXPECT_EQ(s.P(1).Score, 2);
  EXPECT_EQ(s.P(3).Score, 2);
  EXPECT_EQ(s.host.scoreShown[3], 2);
}

// The lower-numbered of the last two crashes first and ends the round; the other is not moved.
TEST(Tick, RoundEndsWhenOneIsLeft) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 3, 100, 180}, {2, 3, 300, 180}});
  Tick(s);
  EXPECT_FALSE(s.P(1).InRound);
  EXPECT_TRUE(s.P(2).InRound);
  EXPECT_EQ(s.P(2).X, 3);
  EXPECT_EQ(s.P(2).Score, 2);
  EXPECT_FALSE(s.game.Timer1->Enabled());
  EXPECT_TRUE(s.host.newRace);
  EXPECT_FALSE(s.host.panel2);
  const int frames = s.host.framesPresented;
  Tick(s, 5);
  EXPECT_EQ(s.host.framesPresented, frames);
}

TEST(Tick, GameEndsAtTwentyFivePerOpponent) {
  struct Case {
    int activePlayers, scoreBefore;
    bool gameOver;
  };
  for (Case c : {Case{2, 22, false}, {2, 23, true}, {7, 147, false}, {7, 148, true}}) {
    Sim s(640, 480);
    PlayRound(s, kStandard, {{1, 3, 100, 180}, {2, 300, 300, 0}});
    s.game.ActivePlayerCount = uint8_t(c.activePlayers);
    s.P(2).Score = uint8_t(c.scoreBefore);
    Tick(s);
    EXPECT_FALSE(s.game.Timer1->Enabled());
    EXPECT_EQ(s.host.panel2, c.gameOver) << c.activePlayers << " " << c.scoreBefore;
    EXPECT_EQ(s.host.newRace, !c.gameOver);
    if (c.gameOver) {
      for (int i = 1; i <= kPlayers; ++i) EXPECT_FALSE(s.host.active[i]);
    }
  }
}

// The leader reached the target earlier in the round and then crashed: the round's end still
// counts its score, and the game is over.
TEST(Tick, GameEndsWhenTheLeaderIsAlreadyOut) {
  Sim s(640, 480);
  PlayRound(s, kStandard, {{1, 3, 100, 180}, {2, 3, 300, 180}, {3, 300, 200, 0}});
  s.P(1).Score = 50;  // three players: the target is 50
  Tick(s);
  ASSERT_FALSE(s.P(1).InRound || s.P(2).InRound);
  EXPECT_EQ(s.P(3).Score, 4);
  EXPECT_FALSE(s.game.Timer1->Enabled());
  EXPECT_TRUE(s.host.panel2);
  EXPECT_FALSE(s.host.newRace);
}

// A player that dies while the round goes on still draws its head square and, in the inheriting
// mode, records it: that square kills the next player coming onto it in the same tick.
TEST(Tick, DeadHeadStillDrawnWhileTheRoundGoesOn) {
  for (int mode : {kStandard, kInheriting}) {
    Sim s(640, 480);
    PlayRound(s, mode, {{1, 100, 100, 0}, {2, 103, 106, 90}, {3, 400, 300, 0}, {4, 400, 400, 0}});
    FieldWrite(s.game, 106, 101, clSilver);  // in player 1's next block, clear of player 2's
    Tick(s);
    EXPECT_FALSE(s.P(1).InRound);
    EXPECT_EQ(FieldRead(s.game, 103, 100), PlayerColour(1));
    EXPECT_FALSE(s.P(2).InRound) << "mode " << mode;  // its block overlaps row 103 of the square
    EXPECT_TRUE(s.game.Timer1->Enabled());
    if (mode == kInheriting) {
      ASSERT_FALSE(s.game.TrailPoints.empty());
      EXPECT_EQ(s.game.TrailPoints[0].X, 103);
      EXPECT_EQ(s.game.TrailPoints[0].Y, 100);
    }
  }
}

// Player 1 crashes into the left wall at (headX, 200), rounded (0, 200); bullets of others lie
// near, measured from the unrounded head.
TEST(Tick, BulletBonusGoesToTheFirstQualifyingOwnerInTheRound) {
  const double near = std::sqrt(137.0), far = std::sqrt(138.0);
  struct Case {
    const char* name;
    double headX;
    double d1, d2, d3;  // bullet offsets along x, 0 for none
    bool twoOut;
    int s2, s3, s4;
  };
  for (Case c : {Case{"137 pays", 0, 0, near, 0, false, 5, 2, 2},
                 {"138 does not", 0, 0, far, 0, false, 2, 2, 2},
                 {"lowest number wins", 0, 0, near, near, false, 5, 2, 2},
                 {"owner out passes it on", 0, 0, near, near, true, 0, 5, 2},
                 {"dying player's own bullet", 0, near, 0, 0, false, 2, 2, 2},
                 // 137.8 from the head at 0.4, but 147.4 from its rounded pixel
                 {"unrounded head pays", 0.4, 0, 11.74, 0, false, 5, 2, 2},
                 // 139.2 from the head at 0.4, but 130.0 from its rounded pixel
                 {"unrounded head does not", 0.4, 0, -11.8, 0, false, 2, 2, 2}}) {
    Sim s(640, 480);
    PlayRound(s, kStandard,
              {{1, 3 + c.headX, 200, 180}, {2, 300, 100, 0}, {3, 300, 300, 0}, {4, 300, 400, 0}});
    const double d[] = {0, c.d1, c.d2, c.d3};
    for (int i = 1; i <= 3; ++i) {
      if (d[i] == 0) continue;
      s.P(i).Score = 1;
      NewFegyver(s.game, i);
      ASSERT_TRUE(s.P(i).HasBullet);
      s.P(i).Bullet->FTimer->SetEnabled(false);  // parked where we put it
      s.P(i).Bullet->X = c.headX + d[i];
      s.P(i).Bullet->Y = 200;
    }
    if (c.twoOut) s.P(2).InRound = false;
    Tick(s);
    ASSERT_FALSE(s.P(1).InRound) << c.name;
    EXPECT_EQ(s.P(2).Score, c.s2) << c.name;
    EXPECT_EQ(s.P(3).Score, c.s3) << c.name;
    EXPECT_EQ(s.P(4).Score, c.s4) << c.name;
  }
}

TEST(Tick, InheritingModeRecordsHeadPositions) {
  Sim s(640, 480);
  PlayRound(s, kInheriting, {{1, 100, 100, 0}, {2, 100, 300, 0}});
  Tick(s, 3);
  ASSERT_EQ(s.game.TrailPoints.size(), 6u);
  EXPECT_EQ(s.game.TrailPoints[0].X, 103);
  EXPECT_EQ(s.game.TrailPoints[5].Y, 300);
}

// Nothing in a tick touches the whole field: what it draws, and so what a frame copies, stays
// a few small rectangles on any field size.
TEST(Tick, TickChangesOnlyWhereItDraws) {
  Sim s(3840 - 120, 2160);
  PlayRound(s, kStandard,
            {{1, 200, 200, 0},
             {2, 3500, 200, 180},
             {3, 200, 2000, 0},
             {4, 3500, 2000, 180},
             {5, 1800, 1000, 90},
             {6, 1000, 1500, 45},
             {7, 2500, 600, 135}});
  s.P(1).Score = 1;
  NewFegyver(s.game, 1);
  long long worst = 0;
  s.host.onPresent = [&](const std::vector<Rect>& changed) {
    long long area = 0;
    for (const Rect& r : changed) area += r.Area();
    worst = std::max(worst, area);
  };
  Tick(s, 100);
  EXPECT_LT(worst, 20000);
}

}  // namespace
}  // namespace tekervo
