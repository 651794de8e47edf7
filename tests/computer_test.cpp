// Computer players: a game of people alone unchanged to the frame, joining by the fire key, and
// firing only when a bullet saves the line.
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

}  // namespace
}  // namespace tekervo
