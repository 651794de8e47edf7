// Computer players: a game of people alone unchanged to the frame, joining by the fire key, how
// the computer steers, and firing only when a bullet saves the line.
#include <gtest/gtest.h>

#include "internal.h"
#include "sim_host.h"

namespace tekervo {
namespace {

// FNV-1a over every presented frame's field and the scores shown: a whole game in one number.
struct GameDigest {
  uint64_t value = 0xcbf29ce484222325ULL;
  int frames = 0;
  void Add(uint64_t byte) {
    value ^= byte;
    value *= 0x100000001b3ULL;
  }
  void Frame(const Sim& s) {
    for (uint8_t px : s.game.FieldBitmap.Pixels) Add(px);
    for (int i = 1; i <= kPlayers; ++i) Add(uint64_t(s.host.scoreShown[i]));
    ++frames;
  }
};

// A seeded game of people in `mode`: players 1, 2 and the mouse join and start from the
// start-up state, then steer, fire and start rounds on a fixed script for 25 seconds.
GameDigest ScriptedGame(int mode, uint32_t seed) {
  Sim s(400, 300, seed);
  GameDigest d;
  s.host.onPresent = [&](const std::vector<Rect>&) { d.Frame(s); };
  FormKeyDown(s.game, VK_F1 + mode - 1);
  FormKeyDown(s.game, '1');
  FormKeyDown(s.game, VK_CONTROL);
  FormMouseDown(s.game, MouseButton::Left);
  FormMouseUp(s.game, MouseButton::Left);
  FormKeyDown(s.game, VK_SPACE);
  Settle(s);  // the script begins once the game's countdown is over
  // Turns held and let go, shots, and Space for the next round, in an order of the script's own.
  static constexpr void (*kActs[])(Game&) = {
      [](Game& g) { FormKeyDown(g, '1'); },
      [](Game& g) { FormKeyDown(g, 'Q'); },
      [](Game& g) {
        FormKeyUp(g, '1');
        FormKeyUp(g, 'Q');
      },
      [](Game& g) { FormKeyDown(g, VK_MENU); },
      [](Game& g) { FormKeyUp(g, VK_MENU); },
      [](Game& g) { FormMouseDown(g, MouseButton::Right); },
      [](Game& g) { FormMouseUp(g, MouseButton::Right); },
      [](Game& g) { FormKeyDown(g, '2'); },
      [](Game& g) { FormMouseDown(g, MouseButton::Middle); },
      [](Game& g) { FormKeyDown(g, VK_SPACE); },
  };
  uint32_t lcg = seed;
  for (int64_t t = 100; t < 25000; t += 70) {
    lcg = lcg * 1664525u + 1013904223u;
    const auto act = kActs[(lcg >> 24) % std::size(kActs)];
    s.host.At(t, [&s, act] { act(s.game); });
  }
  s.host.RunFor(25000);
  return d;
}

// Pinned from the game as it was before computer players existed: a game of people alone must
// stay frame for frame what it was, so the computer may never draw from the game's generator.
TEST(Computer, AGameOfPeopleAloneIsUnchanged) {
  struct Case {
    int mode;
    uint64_t digest;
    int frames;
  };
  const Case cases[] = {
      {kStandard, 4917938473252018259u, 1276},
      {kContinuous, 15406245805367910405u, 1244},
      {kInheriting, 9399460177530282156u, 1192},
      {kWallless, 2024830807825577531u, 1043},
  };
  for (const Case& c : cases) {
    const GameDigest d = ScriptedGame(c.mode, 20261216u + uint32_t(c.mode));
    EXPECT_EQ(d.frames, c.frames) << "mode " << c.mode;
    EXPECT_EQ(d.value, c.digest) << std::hex << "mode " << c.mode;
  }
}

// In the menu a row's third key gives it to the computer at its first level, then at each next
// one, and after the strongest frees it; the first key hands it to a person, the second leaves.
// The mouse's row does the same with its buttons.
TEST(Computer, JoinsStepsThroughTheLevelsAndLeavesByTheThirdKey) {
  struct Case {
    const char* what;
    std::vector<int> keys;  // negative: a mouse button
    int row;
    bool joined;
    int level;
  };
  constexpr int kLeft = -1, kRight = -2, kMiddle = -3;
  const Case cases[] = {
      {"fire", {'2'}, 1, true, 1},
      {"fire twice", {'2', '2'}, 1, true, 2},
      {"fire four times", {'2', '2', '2', '2'}, 1, true, kComputerLevels},
      {"fire five times: free again", {'2', '2', '2', '2', '2'}, 1, false, 0},
      {"fire six times: the first level again", {'2', '2', '2', '2', '2', '2'}, 1, true, 1},
      {"a person joins, then fire", {VK_CONTROL, 'X'}, 2, true, 1},
      {"fire, then the first key", {'R', '4'}, 3, true, 0},
      {"fire three times, then the first key", {'R', 'R', 'R', '4'}, 3, true, 0},
      {"fire, then the second key", {VK_UP, VK_DOWN}, 5, false, 0},
      {"middle button", {kMiddle}, 7, true, 1},
      {"middle button thrice", {kMiddle, kMiddle, kMiddle}, 7, true, 3},
      {"middle button five times", {kMiddle, kMiddle, kMiddle, kMiddle, kMiddle}, 7, false, 0},
      {"middle button, then left", {kMiddle, kLeft}, 7, true, 0},
      {"middle button, then right", {kMiddle, kRight}, 7, false, 0},
  };
  for (const Case& c : cases) {
    Sim s;
    s.host.newRace = false;
    for (int key : c.keys) {
      if (key >= 0)
        FormKeyDown(s.game, key);
      else
        FormMouseDown(s.game, key == kLeft    ? MouseButton::Left
                              : key == kRight ? MouseButton::Right
                                              : MouseButton::Middle);
    }
    EXPECT_EQ(s.host.active[c.row], c.joined) << c.what;
    EXPECT_EQ(s.game.Computer[c.row], c.level) << c.what;
    EXPECT_EQ(s.host.computerShown[c.row], c.level) << c.what;
    for (int i = 1; i <= kPlayers; ++i)
      EXPECT_FALSE(i != c.row && (s.host.active[i] || s.game.Computer[i])) << c.what;
  }
}

// One person and one computer make a game; in play the computer's row takes no keys, and Esc
// gives every row back.
TEST(Computer, OnePersonAndTheComputerPlayAGame) {
  Sim s;
  s.host.newRace = false;
  FormKeyDown(s.game, '1');
  FormMouseDown(s.game, MouseButton::Middle);
  FormKeyDown(s.game, VK_SPACE);
  Settle(s);
  ASSERT_TRUE(s.game.Timer1->Enabled());
  EXPECT_EQ(s.game.ActivePlayerCount, 2);
  EXPECT_TRUE(s.P(1).InRound && s.P(7).InRound);

  s.P(7).Turn = 0;
  s.P(7).Score = 5;
  FormMouseDown(s.game, MouseButton::Left);
  FormMouseDown(s.game, MouseButton::Middle);
  EXPECT_EQ(s.P(7).Turn, 0);
  EXPECT_FALSE(s.P(7).HasBullet);
  FormKeyDown(s.game, 'Q');  // the person's row still steers
  EXPECT_EQ(s.P(1).Turn, 1);

  Tick(s, 20);
  FormKeyDown(s.game, VK_ESCAPE);
  EXPECT_FALSE(s.game.Computer[7]);
  EXPECT_FALSE(s.host.computerShown[7]);
}

// A line of player 2's colour from (x1, y1) to (x2, y2), 4 pixels thick.
void Line(Sim& s, int x1, int y1, int x2, int y2) {
  FieldFill(s.game, x1, y1, x2, y2, PlayerColour(2));
}

// Player 1 alone in the round, played by the computer: the round lasts as long as its line,
// watched tick by tick.
void ComputerRound(Sim& s, int mode, double x, double y, int angle) {
  s.game.QuickRounds = false;
  PlayRound(s, mode, {{1, x, y, angle}});
  s.game.Computer[1] = kComputerLevels;
}

// Left alone, it keeps its line alive in every mode; without walls it goes through the border.
TEST(Computer, LivesLongOnItsOwn) {
  for (int mode : {kStandard, kContinuous, kInheriting, kWallless}) {
    Sim s(640, 480, 7);
    ComputerRound(s, mode, 100, 240, 180);
    int wraps = 0;
    for (int t = 0; t < 1200 && s.P(1).InRound; ++t) {
      const double x = s.P(1).X;
      Tick(s);
      wraps += std::abs(s.P(1).X - x) > 320;
    }
    EXPECT_TRUE(s.P(1).InRound) << "mode " << mode;
    if (mode == kWallless) {
      EXPECT_GT(wraps, 0);
    }
  }
}

// Walled into a strip narrower than its turning circle, with no point to shoot its way out, it
// finds the one gap in the line ahead.
TEST(Computer, SteersThroughAGap) {
  Sim s(640, 480, 3);
  ComputerRound(s, kStandard, 30, 222, 0);
  Line(s, 80, 0, 84, 232);
  Line(s, 80, 248, 84, 480);
  for (int t = 0; t < 60 && s.P(1).InRound; ++t) Tick(s);
  EXPECT_TRUE(s.P(1).InRound);
  EXPECT_GT(s.P(1).X, 84);
}

// Boxed in between lines it fires once when it has a point and the bullet opens a way; it keeps
// its point where the way out would end in a wall, and in the open.
TEST(Computer, FiresOnlyWhenBoxedInAndABulletSavesIt) {
  struct Case {
    const char* what;
    double x;
    int score;
    bool box;
    bool fires;
  };
  const Case cases[] = {
      {"boxed in by lines", 250, 1, true, true},
      {"boxed in, no point to spend", 250, 0, true, false},
      {"boxed in against the wall", 560, 3, true, false},
      {"in the open", 250, 3, false, false},
  };
  for (const Case& c : cases) {
    Sim s(640, 480, 5);
    ComputerRound(s, kStandard, c.x, 240, 0);
    s.P(1).Score = uint8_t(c.score);
    const int left = int(c.x) - 50, right = std::min(640, int(c.x) + 70);
    if (c.box) {
      Line(s, left, 220, right, 224);
      Line(s, left, 258, right, 262);
      Line(s, left, 220, left + 4, 262);
      Line(s, right - 4, 220, right, 262);
    }
    int shots = 0;
    for (int t = 0; t < 30 && s.P(1).InRound; ++t) {
      const bool had = s.P(1).HasBullet;
      Tick(s);
      shots += !had && s.P(1).HasBullet;
    }
    EXPECT_EQ(shots, c.fires ? 1 : 0) << c.what;
    if (c.fires) {
      EXPECT_TRUE(s.P(1).InRound) << c.what << ": the bullet opened the way";
    }
  }
}

// A seeded round of two computers at one level, given their rows by the third key from the
// start-up state: its field, scores and length in firings of Timer1, a tick each unless it is
// played out quickly. The page plays the same round from the same keys (tests/web), so both pin
// the same figures.
struct LevelRound {
  int level;
  uint32_t field;
  int score1, score2, ticks;
};

LevelRound PlayLevelRound(int level, bool quick = false) {
  Sim s(520, 480, 38);  // the page's field at 640 x 480
  s.game.QuickRounds = quick;
  for (int k = 0; k < level; ++k) {
    FormKeyDown(s.game, '2');
    FormKeyDown(s.game, 'X');
  }
  FormKeyDown(s.game, VK_SPACE);
  Settle(s);
  int ticks = 0;
  while (s.game.Timer1->Enabled() && ticks < 20000) {
    Tick(s);
    ++ticks;
  }
  return {level, FieldDigest(s.game), s.P(1).Score, s.P(2).Score, ticks};
}

TEST(Computer, SeededRoundsOfEachLevelAreUnchanged) {
  const LevelRound pinned[] = {
      {1, 1020350690u, 2, 0, 81},
      {2, 1006910215u, 0, 2, 229},
      {3, 976970339u, 2, 0, 391},
      {4, 1881042374u, 0, 2, 534},
  };
  for (const LevelRound& want : pinned) {
    const LevelRound got = PlayLevelRound(want.level);
    EXPECT_EQ(got.field, want.field) << "level " << want.level;
    EXPECT_EQ(got.score1, want.score1) << "level " << want.level;
    EXPECT_EQ(got.score2, want.score2) << "level " << want.level;
    EXPECT_EQ(got.ticks, want.ticks) << "level " << want.level;
    // Played out quickly, as the game plays it: the same round in fewer firings.
    const LevelRound quick = PlayLevelRound(want.level, true);
    EXPECT_EQ(quick.field, want.field) << "level " << want.level << ", quickly";
    EXPECT_EQ(quick.score1, want.score1) << "level " << want.level << ", quickly";
    EXPECT_EQ(quick.score2, want.score2) << "level " << want.level << ", quickly";
    EXPECT_LT(quick.ticks * 4, want.ticks) << "level " << want.level << ", quickly";
  }
}

// Below the top level a turn is held as a thumb holds a key: never for fewer ticks than the
// level's shortest turn, at least 3, over whole games in every mode.
TEST(Computer, BelowTheTopNoTurnIsShorterThanAThumbs) {
  for (int level = 1; level < kComputerLevels; ++level)
    for (int mode : {kStandard, kContinuous, kInheriting, kWallless}) {
      Sim s(800, 480, uint32_t(90 + 10 * level + mode));
      s.game.QuickRounds = false;  // watched tick by tick
      std::array<int, kPlayers + 1> turn{}, held{};
      int taps = 0, shortest = 1 << 30;
      static_cast<SimHost::Timer*>(s.game.Timer1)->onTick = [&] {
        Timer1Timer(s.game);
        for (int i = 1; i <= 3; ++i) {
          const TPlayer& p = s.P(i);
          if (!p.InRound) continue;
          if (s.game.Minds[i].Age > 1 && p.Turn != turn[i] && turn[i] != 0) {
            shortest = std::min(shortest, held[i]);
            ++taps;
          }
          held[i] = s.game.Minds[i].Age > 1 && p.Turn == turn[i] ? held[i] + 1 : 1;
          turn[i] = p.Turn;
        }
      };
      PlayWholeGame(s, mode, {level, level, level}, 10);
      EXPECT_GT(taps, 10) << "level " << level << ", mode " << mode;
      EXPECT_GE(shortest, std::max(3, LevelLimits(level).MinTap))
          << "level " << level << ", mode " << mode;
    }
}

// Computers alone finish their games: every level spends its points on bullets sparingly enough
// that the best score reaches the target, in every mode and for two to seven of them. A field
// this size has room enough for a bullet a round to keep two strong ones going for ever.
TEST(Computer, GamesOfComputersAloneEnd) {
  struct Case {
    int mode, computers, level;
    uint32_t seed;
  };
  const Case cases[] = {
      {kStandard, 2, 1, 11},   {kStandard, 5, 2, 12},   {kStandard, 7, 4, 13},
      {kStandard, 3, 3, 14},   {kContinuous, 2, 4, 21}, {kContinuous, 4, 1, 22},
      {kContinuous, 6, 3, 23}, {kContinuous, 2, 2, 24}, {kInheriting, 2, 4, 31},
      {kInheriting, 2, 1, 32}, {kInheriting, 3, 2, 33}, {kInheriting, 7, 3, 34},
      {kWallless, 2, 4, 41},   {kWallless, 2, 3, 42},   {kWallless, 4, 2, 43},
      {kWallless, 7, 1, 44},
  };
  for (const Case& c : cases) {
    Sim s(800, 480, c.seed);
    s.game.QuickRounds = false;  // a round's bound in ticks
    const WholeGame r = PlayWholeGame(s, c.mode, std::vector<int>(c.computers, c.level), 100);
    EXPECT_TRUE(r.finished) << "mode " << c.mode << ", " << c.computers << " at level " << c.level
                            << ": " << r.rounds << " rounds played";
  }
}

}  // namespace
}  // namespace tekervo
