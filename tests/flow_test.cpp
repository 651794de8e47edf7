// The flow of a game driven by keys and buttons, read from the controls' own visibility.
#include <gtest/gtest.h>

#include "internal.h"
#include "sim_host.h"

namespace tekervo {
namespace {

void Press(Sim& s, int key) {
  FormKeyDown(s.game, key);
  Settle(s);
}

// From the menu (the start-up prompt already gone), players 1 and 4 join and start a game.
void StartGameOfOneAndFour(Sim& s) {
  s.host.newRace = false;
  Press(s, '1');
  Press(s, 'M');
  Press(s, VK_SPACE);
}

// The first Space after start-up finds the prompt visible under the menu: it places the players
// and runs one countdown step, then starts the game if two have joined.
TEST(Flow, FirstSpaceAfterStartUp) {
  Sim one(1246, 768);
  Press(one, '4');  // player 3 alone
  Press(one, VK_SPACE);
  EXPECT_TRUE(one.host.panel2);
  EXPECT_FALSE(one.host.newRace);
  EXPECT_FALSE(one.game.Timer1->Enabled());
  EXPECT_GT(CountColour(one.game, PlayerColour(3)), 0);  // the first ring stays in the field

  Sim two(1246, 768);
  Press(two, '4');
  FormMouseDown(two.game, MouseButton::Left);
  Press(two, VK_SPACE);
  EXPECT_FALSE(two.host.panel2);
  EXPECT_TRUE(two.game.Timer1->Enabled());
  EXPECT_EQ(two.game.ActivePlayerCount, 2);
  EXPECT_EQ(CountColour(two.game, PlayerColour(3)), 0);  // the game started on a cleared field
  for (int i = 1; i <= kPlayers; ++i) EXPECT_EQ(two.host.scoreVisible[i], i == 3 || i == 7);
}

TEST(Flow, JoiningLeavingAndModesOnlyInTheMenu) {
  Sim s;
  s.host.newRace = false;
  Press(s, VK_CONTROL);
  Press(s, VK_LEFT);
  Press(s, VK_DIVIDE);
  FormMouseDown(s.game, MouseButton::Left);
  Press(s, VK_DOWN);  // player 5 leaves again
  FormMouseDown(s.game, MouseButton::Right);
  Press(s, 0);  // no key: must not touch the mouse player's empty bindings
  EXPECT_EQ(s.host.active,
            (std::array<bool, 8>{false, false, true, false, false, false, true, false}));
  Press(s, VK_F1 + 1);
  EXPECT_EQ(s.host.modeTag, 2);

  Press(s, VK_SPACE);  // continuous mode: everybody starts at 3
  EXPECT_EQ(s.game.CurrentMode.GapStart, 70);
  EXPECT_EQ(s.P(2).Score, 3);
  EXPECT_EQ(s.host.scoreShown[6], 3);
  Press(s, VK_F1 + 3);  // no effect while playing
  EXPECT_EQ(s.host.modeTag, 2);
  Press(s, 'Q');  // a leave key in play turns right instead
  EXPECT_EQ(s.host.active[1], false);
}

TEST(Flow, SteeringPressesAndReleases) {
  Sim s;
  StartGameOfOneAndFour(s);
  ASSERT_TRUE(s.game.Timer1->Enabled());
  Press(s, '1');
  Press(s, 'Q');  // the later press wins
  EXPECT_EQ(s.P(1).Turn, 1);
  FormKeyUp(s.game, '1');  // releasing the earlier one changes nothing
  EXPECT_EQ(s.P(1).Turn, 1);
  FormKeyUp(s.game, 'Q');
  EXPECT_EQ(s.P(1).Turn, 0);
  FormMouseDown(s.game, MouseButton::Left);  // not joined: steers nothing that moves
  EXPECT_EQ(s.P(7).Turn, -1);
  FormMouseUp(s.game, MouseButton::Right);
  EXPECT_EQ(s.P(7).Turn, -1);
  FormMouseUp(s.game, MouseButton::Left);
  EXPECT_EQ(s.P(7).Turn, 0);
}

// Losing the focus releases every turn, the mouse player's too; the keys work again at once.
TEST(Flow, FocusLostReleasesEveryTurn) {
  Sim s;
  StartGameOfOneAndFour(s);
  Press(s, '1');
  Press(s, VK_OEM_COMMA);
  FormMouseDown(s.game, MouseButton::Right);
  FormDeactivate(s.game);
  for (int i = 1; i <= kPlayers; ++i) EXPECT_EQ(s.P(i).Turn, 0) << i;
  Tick(s, 1);
  Press(s, 'Q');
  EXPECT_EQ(s.P(1).Turn, 1);
}

// F10 stops Timer1 while the box is open: flying bullets freeze for the rest of the round, a
// turn key released meanwhile keeps turning, and the timer comes back as it was.
TEST(Flow, RulesBoxFreezesBulletsAndKeepsTurns) {
  Sim s;
  StartGameOfOneAndFour(s);
  s.P(1).Score = 2;
  Press(s, '2');
  ASSERT_TRUE(s.P(1).HasBullet);
  Press(s, '1');
  s.host.At(s.host.Now() + 100, [&] { FormKeyUp(s.game, '1'); });  // while the box is open
  Tick(s, 2);
  Press(s, VK_F10);
  EXPECT_EQ(s.host.rulesShown, 1);
  EXPECT_TRUE(s.game.Timer1->Enabled());
  s.host.RunFor(200);  // the release arrives now: Turn stays
  EXPECT_EQ(s.P(1).Turn, -1);
  const double x = s.P(1).Bullet->X;
  Tick(s, 5);
  EXPECT_EQ(s.P(1).Bullet->X, x);
  Press(s, '2');
  EXPECT_EQ(s.P(1).Score, 1);

  Press(s, VK_ESCAPE);  // to the menu; F10 there leaves the timer off
  Press(s, VK_F10);
  EXPECT_FALSE(s.game.Timer1->Enabled());
}

TEST(Flow, GameOverBringsTheMenuBackWithTheScores) {
  Sim s(640, 480);
  StartGameOfOneAndFour(s);
  s.P(4).Score = 24;
  s.P(1).X = 3;
  s.P(1).Angle = 180;  // into the wall
  Tick(s);
  EXPECT_TRUE(s.host.panel2);
  EXPECT_FALSE(s.host.active[1] || s.host.active[4]);
  EXPECT_EQ(s.host.scoreShown[4], 26);
  EXPECT_TRUE(s.host.scoreVisible[4]);
  Press(s, VK_SPACE);  // nobody joined: nothing starts
  EXPECT_TRUE(s.host.panel2);
  EXPECT_FALSE(s.game.Timer1->Enabled());
}

TEST(Flow, NextRoundOnSpaceAndEscFromEveryState) {
  Sim s(640, 480);
  StartGameOfOneAndFour(s);
  s.P(1).X = 3;
  s.P(1).Angle = 180;
  Tick(s);
  ASSERT_TRUE(s.host.newRace);
  Press(s, '1');  // steering does nothing between rounds
  EXPECT_EQ(s.P(1).Turn, 0);
  Press(s, VK_SPACE);
  EXPECT_FALSE(s.host.newRace);
  EXPECT_TRUE(s.game.Timer1->Enabled());
  EXPECT_TRUE(s.P(1).InRound && s.P(4).InRound);

  Press(s, VK_ESCAPE);  // playing: to the menu, field and scores kept
  EXPECT_TRUE(s.host.panel2);
  EXPECT_FALSE(s.game.Timer1->Enabled());
  EXPECT_FALSE(s.host.active[1]);
  EXPECT_FALSE(s.host.closing);
  Press(s, VK_ESCAPE);  // in the menu: the program closes
  EXPECT_TRUE(s.host.closing);
  EXPECT_TRUE(s.game.Released);
  Press(s, VK_SPACE);  // a late key after closing does nothing
}

}  // namespace
}  // namespace tekervo
