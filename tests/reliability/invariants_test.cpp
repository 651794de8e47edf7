// The invariant checks themselves: a game in play passes, and each kind of damage is named.
#include <gtest/gtest.h>

#include "invariants.h"

namespace tekervo {
namespace {

struct Playing {
  Playing() {
    // Cleared before play starts, because a running Timer1 with newRace set counts as a fault.
    s.host.newRace = false;
    for (int key : {int('1'), int('M'), int(VK_SPACE)}) FormKeyDown(s.game, key);
    Settle(s);
  }
  Sim s{400, 600};
  ScoreHistory history;
};

TEST(Invariants, HoldThroughAGameStartedFreshAndAgain) {
  Playing p;
  ASSERT_TRUE(p.s.game.Timer1->Enabled());
  EXPECT_EQ(CheckInvariants(p.s, p.history), "");
  p.s.P(1).Score = p.s.P(4).Score = 40;  // as after a long game
  // Shown scores move with the real ones, since a visible score that differs from Score is a
  // fault. The check that follows stores 40 in the history.
  p.s.host.scoreShown[1] = p.s.host.scoreShown[4] = 40;
  EXPECT_EQ(CheckInvariants(p.s, p.history), "");
  // Dropping from 40 to the start score passes only because gamesStarted has changed since the
  // last check.
  for (int key : {int(VK_ESCAPE), int('1'), int('M'), int(VK_SPACE)}) FormKeyDown(p.s.game, key);
  Settle(p.s);
  EXPECT_EQ(CheckInvariants(p.s, p.history), "") << "scores back to the start score";
}

TEST(Invariants, EachFaultIsReported) {
  struct Case {
    const char* fault;
    void (*damage)(Playing&);
  };
  const Case cases[] = {
      {"Angle 2", [](Playing& p) { p.s.P(3).Angle = 2; }},
      {"Angle 360", [](Playing& p) { p.s.P(1).Angle = 360; }},
      {"Turn 2", [](Playing& p) { p.s.P(7).Turn = 2; }},
      {"Score fell from 254 to 3",
       [](Playing& p) {
         // The check in between puts 254 in the history. The next one then sees 3, which is
         // neither 253, the cost of a shot, nor a new game's reset.
         p.s.P(1).Score = 254;
         p.s.host.scoreShown[1] = 254;
         ASSERT_EQ(CheckInvariants(p.s, p.history), "");
         p.s.P(1).Score = 3;  // 254 + 5, wrapped
         p.s.host.scoreShown[1] = 3;
       }},
      {"shows 9 for Score 0", [](Playing& p) { p.s.host.scoreShown[4] = 9; }},
      {"HasBullet set without", [](Playing& p) { p.s.P(4).HasBullet = true; }},
      {"head off the field", [](Playing& p) { p.s.P(1).X = -4; }},
      {"Timer1 on under the menu", [](Playing& p) { p.s.host.panel2 = true; }},
      {"Timer1 on under the new-round prompt", [](Playing& p) { p.s.host.newRace = true; }},
      {"4 live timers for 0 bullets", [](Playing& p) { p.s.host.CreateTimer(24, [] {}); }},
  };
  for (const Case& c : cases) {
    // A fresh game for each case, as CheckInvariants stops at the first fault and earlier damage
    // would hide later ones.
    Playing p;
    ASSERT_EQ(CheckInvariants(p.s, p.history), "");
    c.damage(p);
    // A substring search, because player faults carry a "player N: " prefix.
    EXPECT_NE(CheckInvariants(p.s, p.history).find(c.fault), std::string::npos) << c.fault;
  }
}

}  // namespace
}  // namespace tekervo
