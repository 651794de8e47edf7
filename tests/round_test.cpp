// Round preparation and frame composition: clearing, silver lines, walls, placement, the
// countdown, death marks and the dirty-rectangle frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "internal.h"
#include "sim_host.h"

namespace tekervo {
namespace {

void JoinAll(Sim& s) {
  for (int i = 1; i <= kPlayers; ++i) s.host.active[i] = true;
  for (int i = 1; i <= kPlayers; ++i) s.P(i).InRound = true;
}

// As the next round does it, without the flow: prepare, place, count down.
void PrepareRound(Sim& s) {
  s.host.panel2 = false;
  s.host.newRace = false;
  UresImage(s.game, s.game.CurrentMode.ClearField, s.game.CurrentMode.Walls);
  JatekosokatLerak(s.game);
  UjMenet(s.game);
  Settle(s);
}

int NonBlackInside(const Game& g, int border) {
  int n = 0;
  for (int y = border; y < g.FieldHeight - border; ++y)
    for (int x = border; x < g.FieldWidth - border; ++x) n += g.FieldBitmap.At(x, y) != clBlack;
  return n;
}

TEST(Round, UresImageClearsAndDrawsSevenPixelWalls) {
  Sim s(200, 100);
  FieldFill(s.game, 0, 0, 200, 100, PlayerColour(4));
  UresImage(s.game, true, true);
  EXPECT_EQ(NonBlackInside(s.game, 7), 0);
  for (auto [x, y] : {std::pair{6, 50}, {100, 6}, {193, 50}, {100, 93}, {0, 0}, {199, 99}})
    EXPECT_EQ(FieldRead(s.game, x, y), clWhite) << x << "," << y;
  for (auto [x, y] : {std::pair{7, 50}, {100, 7}, {192, 50}, {100, 92}})
    EXPECT_EQ(FieldRead(s.game, x, y), clBlack) << x << "," << y;
  UresImage(s.game, true, false);
  EXPECT_EQ(NonBlackInside(s.game, 0), 0);
}

// After a countdown every start disc is black and no ring pixel is left anywhere.
TEST(Round, CountdownLeavesNoRingAndStartsTheRound) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Sim s(1246, 768, seed);
    s.game.CurrentMode = GameModes[kStandard];
    JoinAll(s);
    PrepareRound(s);
    EXPECT_TRUE(s.game.Timer1->Enabled());
    EXPECT_EQ(s.game.Timer1->Tag, 0);
    EXPECT_EQ(NonBlackInside(s.game, 7), 0) << seed;
    EXPECT_EQ(s.host.Now(), 79 * 11);  // 79 steps of 11 ms
  }
}

// Over a field full of old lines the countdown leaves a black disc round every start point, as
// wide as its widest black ring (about 82 pixels), and the walls whole.
TEST(Round, CountdownDiscsReachTheirFullRadius) {
  Sim s(1246, 768, 4);
  s.game.CurrentMode = GameModes[kInheriting];
  JoinAll(s);
  UresImage(s.game, true, true);
  FieldFill(s.game, 7, 7, 1246 - 7, 768 - 7, clSilver);
  JatekosokatLerak(s.game);
  s.host.panel2 = false;
  s.host.newRace = false;
  UjMenet(s.game);
  Settle(s);
  ASSERT_TRUE(s.game.Timer1->Enabled());
  for (int i = 1; i <= kPlayers; ++i) {
    const int cx = int(s.P(i).X), cy = int(s.P(i).Y);
    for (int y = cy - 90; y <= cy + 90; ++y)
      for (int x = cx - 90; x <= cx + 90; ++x) {
        const double d = std::hypot(x + 0.5 - s.P(i).X, y + 0.5 - s.P(i).Y);
        if (d < 81.5) {
          ASSERT_EQ(FieldRead(s.game, x, y), clBlack) << i << ": " << x << "," << y;
        } else if (d > 82.5) {
          ASSERT_EQ(FieldRead(s.game, x, y), clSilver) << i << ": " << x << "," << y;
        }
      }
  }
  EXPECT_EQ(CountColour(s.game, clWhite), 1246 * 768 - (1246 - 14) * (768 - 14));
}

// Esc while the countdown handles messages shows the menu: the countdown ends at player 1's
// black ring, so the rings of players 2 to 7 of that step stay, and no round starts.
TEST(Round, EscDuringCountdownEndsItAtPlayerOne) {
  Sim s(1246, 768);
  s.game.CurrentMode = GameModes[kStandard];
  JoinAll(s);
  s.host.At(11 * 30, [&] { FormKeyDown(s.game, VK_ESCAPE); });
  PrepareRound(s);
  EXPECT_FALSE(s.game.Timer1->Enabled());
  EXPECT_TRUE(s.host.panel2);
  EXPECT_EQ(CountColour(s.game, PlayerColour(1)), 0);
  for (int i = 2; i <= kPlayers; ++i) EXPECT_GT(CountColour(s.game, PlayerColour(i)), 0) << i;
  EXPECT_LT(s.host.Now(), 79 * 11);
}

// The rings a countdown cut short by Esc leaves are gone once the next game has started: its
// clearing wipes the field whatever the mode (the inheriting one keeps old lines only between
// rounds).
TEST(Round, NewGameAfterEscInCountdownClearsTheRings) {
  Sim s(1246, 768);
  s.host.newRace = false;
  FormKeyDown(s.game, VK_F1 + kInheriting - 1);
  FormKeyDown(s.game, '1');
  FormKeyDown(s.game, 'M');
  s.host.At(11 * 30, [&] { FormKeyDown(s.game, VK_ESCAPE); });
  FormKeyDown(s.game, VK_SPACE);
  Settle(s);
  ASSERT_TRUE(s.host.panel2);
  ASSERT_GT(CountColour(s.game, PlayerColour(4)), 0);

  FormKeyDown(s.game, '1');
  FormKeyDown(s.game, 'M');
  FormKeyDown(s.game, VK_SPACE);
  Settle(s);
  ASSERT_TRUE(s.game.Timer1->Enabled());
  EXPECT_EQ(NonBlackInside(s.game, 7), 0);
}

// Esc between any two steps acts after the next step's frame, as when the countdown waited
// there; the step after it ends the countdown at player 1's black ring, and the other players'
// rings of that step stay. Esc after the last ring comes once the round has begun.
TEST(Round, EscBetweenAnyTwoStepsEndsTheCountdownAfterTheNextStep) {
  for (int step = 0; step <= 78; ++step) {
    Sim s(1246, 768);
    s.game.CurrentMode = GameModes[kStandard];
    for (int i : {1, 2}) s.host.active[i] = s.P(i).InRound = true;
    s.host.At(11 * step + 5, [&] { FormKeyDown(s.game, VK_ESCAPE); });
    PrepareRound(s);
    const int shown = 80 - (step + 1);  // the ring of the step that took the Esc
    ASSERT_TRUE(s.host.panel2) << step;
    EXPECT_FALSE(s.game.Timer1->Enabled()) << step;
    EXPECT_FALSE(CountdownWaits(s.game)) << step;
    EXPECT_EQ(s.host.Now(), step < 78 ? 11 * (step + 2) : 79 * 11) << step;
    EXPECT_EQ(CountColour(s.game, PlayerColour(1)), 0) << step;
    int ring = 0;
    for (int y = 0; y < 768; ++y)
      for (int x = 0; x < 1246; ++x)
        if (FieldRead(s.game, x, y) == PlayerColour(2)) {
          ++ring;
          const double d = std::hypot(x + 0.5 - s.P(2).X, y + 0.5 - s.P(2).Y);
          ASSERT_NEAR(d, shown, 2.5) << step << ": " << x << "," << y;
        }
    EXPECT_EQ(ring > 0, step < 78) << step;
    const int frames = s.host.framesPresented;
    s.host.RunFor(1000);
    EXPECT_EQ(s.host.framesPresented, frames) << step;
  }
}

// The rules box opened in the countdown holds it where it is: no step and no frame while it is
// open, and the steps go on 11 ms after it closes; the round then starts as usual.
TEST(Round, RulesBoxHoldsTheCountdown) {
  Sim s(1246, 768);
  s.game.CurrentMode = GameModes[kStandard];
  JoinAll(s);
  s.host.rulesOpenMs = 500;
  std::vector<std::pair<int64_t, int>> frames;  // time and ring of each frame
  s.host.onPresent = [&](const std::vector<Rect>&) {
    frames.emplace_back(s.host.Now(), s.game.CountdownRing);
  };
  constexpr int64_t kOpen = 11 * 20;
  s.host.At(kOpen, [&] { FormKeyDown(s.game, VK_F10); });
  PrepareRound(s);
  EXPECT_EQ(s.host.rulesShown, 1);
  EXPECT_TRUE(s.game.Timer1->Enabled());
  EXPECT_EQ(s.host.Now(), 79 * 11 + 500);
  EXPECT_EQ(NonBlackInside(s.game, 7), 0);
  const auto after =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.first > kOpen; });
  ASSERT_NE(after, frames.end());
  EXPECT_EQ(*after, std::make_pair(kOpen + 500 + 11, 80 - 21));
  EXPECT_EQ(std::prev(after)->second, 80 - 20);
}

TEST(Round, CountdownBegunInTheMenuDrawsOneStep) {
  Sim s(1246, 768);
  JoinAll(s);
  JatekosokatLerak(s.game);
  s.host.panel2 = true;
  UjMenet(s.game);
  Settle(s);
  EXPECT_EQ(s.host.Now(), 11);
  EXPECT_FALSE(s.game.Timer1->Enabled());
  EXPECT_EQ(CountColour(s.game, PlayerColour(1)), 0);
  EXPECT_GT(CountColour(s.game, PlayerColour(7)), 0);
}

// Closing the window while the countdown handles messages: nothing more is drawn or shown.
TEST(Round, CloseDuringCountdownEndsItWithoutATrace) {
  Sim s(1246, 768);
  JoinAll(s);
  s.host.At(11 * 10, [&] {
    s.host.panel2 = true;  // Esc twice: the menu, then the window closes
    s.host.CloseWindow();
  });
  PrepareRound(s);
  const int frames = s.host.framesPresented;
  EXPECT_TRUE(s.game.Released);
  EXPECT_EQ(s.game.Timer1, nullptr);
  EXPECT_EQ(s.host.LiveTimers(), 0u);
  s.host.RunFor(1000);
  EXPECT_EQ(s.host.framesPresented, frames);
}

// A countdown overtaken by a newer one (Esc, joins and Space between its steps) must not start
// a round of its own afterwards.
TEST(Round, OvertakenCountdownStops) {
  Sim s(1246, 768);
  s.host.panel2 = true;
  s.host.newRace = false;
  FormKeyDown(s.game, '1');
  FormKeyDown(s.game, 'M');
  s.host.At(11 * 5, [&] {
    FormKeyDown(s.game, VK_ESCAPE);
    FormKeyDown(s.game, '1');
    FormKeyDown(s.game, 'M');
    FormKeyDown(s.game, VK_SPACE);  // a countdown of its own, which starts a round
  });
  FormKeyDown(s.game, VK_SPACE);
  Settle(s);
  ASSERT_EQ(s.host.Now(), 11 * 5 + 79 * 11);
  ASSERT_TRUE(s.game.Timer1->Enabled());
  s.game.Timer1->SetEnabled(false);
  s.host.newRace = true;  // as if that round had ended already
  s.host.RunFor(2000);
  EXPECT_FALSE(s.game.Timer1->Enabled());
  EXPECT_TRUE(s.host.newRace);
}

// The next round's countdown overtaken by a game started meanwhile: its menu step comes once
// that game's countdown is over, after the input that came with the end, as it did when it
// waited for the nested countdown to return. Here two join after an Esc that ended the newer
// countdown, and the old Space then starts a game with them.
TEST(Round, OvertakenNextRoundTakesItsMenuStepAfterTheInputOfTheEnd) {
  Sim s(1246, 768);
  s.game.CurrentMode = GameModes[kStandard];
  s.host.panel2 = false;  // between rounds of a game of players 1 and 4
  for (int i : {1, 4}) s.host.active[i] = true;
  auto keys = [&](std::initializer_list<int> ks) {
    return [&s, ks = std::vector<int>(ks)] {
      for (int k : ks) FormKeyDown(s.game, k);
    };
  };
  s.host.At(5, keys({VK_ESCAPE, '1', 'M', VK_SPACE}));  // a game of its own at 11 ms
  s.host.At(11 + 11 * 3 + 5, keys({VK_ESCAPE}));        // ends it at its step 5
  s.host.At(11 + 11 * 4 + 5, keys({'1', 'M'}));         // with the end
  FormKeyDown(s.game, VK_SPACE);
  Settle(s);
  EXPECT_FALSE(s.host.panel2);
  EXPECT_TRUE(s.game.Timer1->Enabled());
  EXPECT_EQ(s.host.gamesStarted, 2);
  EXPECT_EQ(s.host.Now(), 11 + 11 * 5 + 79 * 11);
}

TEST(Round, InheritedLinesTurnSilverAndStayDeadlyOutsideStartDiscs) {
  Sim s(1246, 768, 5);
  s.game.CurrentMode = GameModes[kInheriting];
  for (int i : {1, 2, 3}) s.host.active[i] = s.P(i).InRound = true;
  s.game.ActivePlayerCount = 3;
  PrepareRound(s);
  Tick(s, 60);
  const int lines = CountColour(s.game, PlayerColour(1)) + CountColour(s.game, PlayerColour(2));
  ASSERT_GT(lines, 0);
  ASSERT_FALSE(s.game.TrailPoints.empty());
  s.game.Timer1->SetEnabled(false);

  for (int i : {1, 2, 3}) s.P(i).InRound = true;
  PrepareRound(s);
  EXPECT_EQ(CountColour(s.game, PlayerColour(1)), 0);
  EXPECT_EQ(CountColour(s.game, PlayerColour(2)), 0);
  EXPECT_GT(CountColour(s.game, clSilver), 0);
  EXPECT_TRUE(s.game.TrailPoints.empty());
  for (int i : {1, 2, 3})
    for (int dy = -80; dy <= 80; dy += 4)
      for (int dx = -80; dx <= 80; dx += 4)
        if (dx * dx + dy * dy <= 80 * 80) {
          EXPECT_EQ(FieldRead(s.game, int(s.P(i).X) + dx, int(s.P(i).Y) + dy), clBlack);
        }
  // Silver counts as another colour for every player: deadly.
  for (int y = 0; y < 768; ++y)
    for (int x = 0; x < 1246; ++x)
      if (FieldRead(s.game, x, y) == clSilver) {
        EXPECT_GT(SzineketSzamol(s.game, uint16_t(x), uint16_t(y), 1).Other, 0);
        return;
      }
}

// Super-wide screens (3840 x 1080, 5120 x 1440) have room for the spacing, though a joint draw
// of all seven finds it only about once in a million.
TEST(Placement, EveryPlayerInsideAndSpacedWhereThereIsRoom) {
  struct Case {
    int w, h;
    bool roomy;
  };
  for (Case c : {Case{1366 - 120, 768, true},
                 {3840 - 120, 2160, true},
                 {3840 - 120, 1080, true},
                 {5120 - 120, 1440, true},
                 {300, 200, false},
                 {100, 60, false},
                 {1, 1, false}}) {
    // Placement reads only the field's size: a small raster spares making a large one.
    Sim s(1, 1);
    s.game.FieldWidth = c.w;
    s.game.FieldHeight = c.h;
    JoinAll(s);
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      s.game.Rng.Seed(seed);
      JatekosokatLerak(s.game);
      for (int i = 1; i <= kPlayers; ++i) {
        const TPlayer& p = s.P(i);
        EXPECT_TRUE(p.X >= 0 && p.X < c.w && p.Y >= 0 && p.Y < c.h) << c.w << "x" << c.h;
        EXPECT_EQ(p.Angle % 4, 0);
        if (c.roomy) {
          EXPECT_TRUE(p.X >= 120 && p.X < c.w - 120 && p.Y >= 120 && p.Y < c.h - 120);
        }
      }
      if (c.roomy) {
        double closest = 1e9;
        for (int i = 1; i <= kPlayers; ++i)
          for (int j = i + 1; j <= kPlayers; ++j)
            closest = std::min(closest, std::hypot(s.P(i).X - s.P(j).X, s.P(i).Y - s.P(j).Y));
        EXPECT_GE(closest, c.w / 5) << c.w << "x" << c.h << " seed " << seed;
        EXPECT_TRUE(JatekosPozicioRendben(s.game));
      }
    }
  }
}

// Three 1920-wide screens side by side: seven players fit only on a tight zigzag, which the
// search does not find; the placement then keeps them as far apart as it found.
TEST(Placement, WidestWhereNoSpacedPlacementTurnsUp) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    Sim s(1, 1, seed);
    s.game.FieldWidth = 5760 - 120;  // placement reads only the field's size
    s.game.FieldHeight = 1080;
    JoinAll(s);
    JatekosokatLerak(s.game);
    double closest = 1e9;
    for (int i = 1; i <= kPlayers; ++i)
      for (int j = i + 1; j <= kPlayers; ++j)
        closest = std::min(closest, std::hypot(s.P(i).X - s.P(j).X, s.P(i).Y - s.P(j).Y));
    // Farthest candidates reach about 0.85 of the spacing here; the widest of random joint
    // draws about 0.66.
    EXPECT_GE(closest, 0.75 * (5640 / 5)) << "seed " << seed;
  }
}

TEST(Frames, MarksShowFiftyFramesAndOverlapInPlayerOrder) {
  Sim s(400, 300);
  Game& g = s.game;
  for (int i : {2, 5}) {
    g.Players[i].MarkX = 100 + i;
    g.Players[i].MarkY = 100;
    g.Players[i].MarkFrames = 50;
  }
  const uint32_t colour2 = 0xff000000 | PlayerColors[2], colour5 = 0xff000000 | PlayerColors[5];
  for (int frame = 1; frame <= 50; ++frame) {
    PaintBoxRajzol(g);
    ASSERT_EQ(s.host.backBuffer.At(100 + 5 + 25, 100 + 8), colour5) << frame;  // 5 above 2
    ASSERT_EQ(s.host.backBuffer.At(100 + 2 + 6, 100 + 20), colour2) << frame;
  }
  PaintBoxRajzol(g);
  for (int y = 90; y < 160; ++y)
    for (int x = 90; x < 170; ++x) ASSERT_EQ(s.host.backBuffer.At(x, y), 0xff000000u);
}

size_t Hash(const Bitmap32& b) {
  return std::hash<std::string_view>{}(std::string_view(
      reinterpret_cast<const char*>(b.Pixels.data()), b.Pixels.size() * sizeof(uint32_t)));
}

// Random games: steering, firing, deaths, rounds, Esc, every mode.
void ScriptRandomGame(Sim& s, uint32_t seed) {
  RandomGenerator r;
  r.Seed(seed);
  Game& g = s.game;
  const int mode = 1 + int(seed % 4);
  s.host.At(0, [&g, mode] {
    FormKeyDown(g, VK_F1 + mode - 1);
    FormKeyDown(g, VK_SPACE);  // the first Space after start-up
    for (int i = 1; i <= 6; ++i) FormKeyDown(g, g.Players[i].KeyLeft);
    FormMouseDown(g, MouseButton::Left);
    FormKeyDown(g, VK_SPACE);
  });
  for (int64_t t = 1000; t < 12000; t += 7 + r.Next(40)) {
    const int i = 1 + r.Next(7), what = r.Next(10);
    s.host.At(t, [&g, i, what] {
      TPlayer& p = g.Players[i];
      if (i == kMousePlayer) {
        const MouseButton b[] = {MouseButton::Left, MouseButton::Right, MouseButton::Middle};
        what < 6 ? FormMouseDown(g, b[what % 3]) : FormMouseUp(g, b[what % 2]);
      } else if (what < 3) {
        FormKeyDown(g, p.KeyLeft);
      } else if (what < 6) {
        FormKeyDown(g, p.KeyRight);
      } else if (what < 8) {
        FormKeyUp(g, what == 6 ? p.KeyLeft : p.KeyRight);
      } else {
        FormKeyDown(g, p.KeyFire);
      }
      if (g.host.NewRaceLabelVisible()) FormKeyDown(g, VK_SPACE);
      if (g.host.Panel2Visible()) {
        for (int j = 1; j <= 6; ++j) FormKeyDown(g, g.Players[j].KeyLeft);
        FormKeyDown(g, VK_SPACE);
      }
    });
  }
  s.host.At(6000, [&g] { FormKeyDown(g, VK_ESCAPE); });
}

// Composing only what changed gives, every frame, exactly what copying the whole field and
// drawing the marks on top gives.
TEST(Frames, DirtyCompositionEqualsFullComposition) {
  // Every frame's back buffer of a seeded game; `whole` makes each frame copy the whole field.
  auto frames = [](uint32_t seed, bool whole) {
    std::vector<size_t> hashes;
    Sim s(400, 300, seed);
    s.host.onPresent = [&](const std::vector<Rect>&) {
      hashes.push_back(Hash(s.host.backBuffer));
      if (whole) s.game.FieldDirty.Add(s.game.FieldBitmap.Bounds());  // for the next frame
    };
    if (whole) s.game.FieldDirty.Add(s.game.FieldBitmap.Bounds());
    ScriptRandomGame(s, seed);
    s.host.RunFor(12000);
    return hashes;
  };
  for (uint32_t seed : {11u, 12u, 13u, 14u}) {
    const std::vector<size_t> dirtyFrames = frames(seed, false), fullFrames = frames(seed, true);
    ASSERT_GT(dirtyFrames.size(), 300u);
    ASSERT_EQ(dirtyFrames.size(), fullFrames.size());
    for (size_t f = 0; f < dirtyFrames.size(); ++f)
      ASSERT_EQ(dirtyFrames[f], fullFrames[f]) << "seed " << seed << " frame " << f;
  }
}

// A repaint puts back what the window system lost, shows the marks and counts them down; the
// rest of the screen already shows the last frame and is not sent again.
TEST(Frames, RepaintPutsBackTheLostPartAndCountsMarksDown) {
  struct Case {
    Rect lost;
    bool wholeField;
  };
  for (const Case& c : {Case{{0, 0, 400, 300}, true}, Case{{100, 120, 220, 160}, false},
                        Case{{350, 250, 900, 900}, false}}) {
    Sim s(400, 300);
    s.P(3).MarkFrames = 2;
    s.P(3).MarkX = 20;
    s.P(3).MarkY = 30;
    FieldFill(s.game, 0, 0, 400, 300, 5);
    PaintBoxRajzol(s.game);
    FillRect(s.host.backBuffer, c.lost.Left, c.lost.Top, c.lost.Right, c.lost.Bottom,
             0xff123456u);  // what the window system lost
    if (c.wholeField)
      PaintBoxOnPaint(s.game);
    else
      PaintBoxOnPaint(s.game, c.lost);

    long long sent = 0;
    for (const Rect& r : s.host.lastChanged) sent += r.Area();
    EXPECT_EQ(sent >= 400 * 300, c.wholeField);
    Bitmap32 full(400, 300);
    ComposeFrame(s.game, s.game.FieldBitmap.Bounds(), full, 0, 0);
    EXPECT_EQ(Hash(s.host.backBuffer), Hash(full));
    EXPECT_EQ(s.P(3).MarkFrames, 0);
  }
}

}  // namespace
}  // namespace tekervo
