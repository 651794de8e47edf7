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

// In the menu a row's third key makes the computer play it, or stops it; the first key hands it
// to a person, the second leaves. The mouse's row does the same with its buttons.
TEST(Computer, JoinsAndLeavesByTheThirdKey) {
  struct Case {
    const char* what;
    std::vector<int> keys;  // negative: a mouse button
    int row;
    bool joined, computer;
  };
  constexpr int kLeft = -1, kRight = -2, kMiddle = -3;
  const Case cases[] = {
      {"fire", {'2'}, 1, true, true},
      {"fire twice", {'2', '2'}, 1, false, false},
      {"a person joins, then fire", {VK_CONTROL, 'X'}, 2, true, true},
      {"fire, then the first key", {'R', '4'}, 3, true, false},
      {"fire, then the second key", {VK_UP, VK_DOWN}, 5, false, false},
      {"middle button", {kMiddle}, 7, true, true},
      {"middle button, then left", {kMiddle, kLeft}, 7, true, false},
      {"middle button, then right", {kMiddle, kRight}, 7, false, false},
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
    EXPECT_EQ(s.game.Computer[c.row], c.computer) << c.what;
    EXPECT_EQ(s.host.computerShown[c.row], c.computer) << c.what;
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

// Player 1 alone in the round, played by the computer: the round lasts as long as its line.
void ComputerRound(Sim& s, int mode, double x, double y, int angle) {
  PlayRound(s, mode, {{1, x, y, angle}});
  s.game.Computer[1] = true;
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

}  // namespace
}  // namespace tekervo
