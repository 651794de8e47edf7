// Rounds in which only computers still move are played out several ticks a firing: the same
// deaths, field and scores as at one tick a firing, never for a person still moving, and within
// a bound of firings.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"
#include "sim_host.h"

namespace tekervo {
namespace {

// A whole game of computers and, on the last row, a person who turns left all the time and so
// circles into their own line soon; with a point to spend, the person fires once between two
// ticks first.
struct Played {
  std::vector<uint32_t> fields;  // each round's field once its bullets have settled
  std::vector<std::array<int, kPlayers + 1>> scores;
  int longestQuickRound = 0;  // in firings, from the first one that played several ticks
  int slowFiringsWithPersonOut = 0;
  int quickFiringsWithPersonIn = 0;
};

struct Case {
  int mode, computers, level;
  uint32_t seed;
  bool person;
};

std::string Name(const Case& c) {
  return "mode " + std::to_string(c.mode) + ", " + std::to_string(c.computers) + " at level " +
         std::to_string(c.level) + ", seed " + std::to_string(c.seed) +
         (c.person ? ", with a person" : "");
}

Played PlayGame(const Case& c, bool quick, int width, int height, int rounds) {
  Sim s(width, height, c.seed);
  Game& g = s.game;
  g.QuickRounds = quick;
  const int person = c.person ? c.computers + 1 : 0;
  Played r;
  int quickFirings = 0;
  static_cast<SimHost::Timer*>(g.Timer1)->onTick = [&] {
    const bool personIn = person && g.Players[person].InRound;
    if (personIn) g.Players[person].Turn = 1;
    const int before = g.Timer1->Tag;
    Timer1Timer(g);
    const int ticks = (g.Timer1->Tag - before + kPhaseCycle) % kPhaseCycle;
    if (personIn && ticks != 1) ++r.quickFiringsWithPersonIn;
    if (!personIn && g.Timer1->Enabled() && ticks == 1) ++r.slowFiringsWithPersonOut;
    if (ticks != 1 || quickFirings > 0) ++quickFirings;
  };
  std::vector<int> levels(size_t(c.computers), c.level);
  if (person) levels.push_back(0);
  SimHost& h = s.host;
  h.newRace = false;
  h.modeTag = c.mode;
  for (size_t k = 0; k < levels.size(); ++k) {
    h.active[k + 1] = true;
    SetComputer(g, int(k) + 1, levels[k]);
  }
  FormKeyDown(g, VK_SPACE);
  Settle(s);
  for (int round = 0; round < rounds && g.Timer1->Enabled(); ++round) {
    if (person && g.Players[person].Score >= kShotCost)
      h.At(h.Now() + 5, [&g, person] { NewFegyver(g, person); });
    quickFirings = 0;
    for (int t = 0; t < 200000 && g.Timer1->Enabled(); ++t) h.RunFor(kTickMs);
    h.RunFor(10 * kTickMs);  // bullets flying on their own timers freeze
    r.fields.push_back(FieldDigest(g));
    std::array<int, kPlayers + 1> scores{};
    for (int i = 1; i <= kPlayers; ++i) scores[i] = g.Players[i].Score;
    r.scores.push_back(scores);
    r.longestQuickRound = std::max(r.longestQuickRound, quickFirings);
    if (h.panel2) break;
    FormKeyDown(g, VK_SPACE);
    Settle(s);
  }
  return r;
}

// Played quickly or at one tick a firing, every round of a game ends with the same field and
// scores: the bullets step between the ticks exactly as their own timers did.
TEST(QuickRound, PlaysTheSameGameAsAtOneTickAFiring) {
  const Case cases[] = {
      {kStandard, 2, 4, 1, false},   {kStandard, 3, 2, 2, true},   {kContinuous, 2, 3, 3, true},
      {kContinuous, 5, 4, 4, false}, {kInheriting, 2, 4, 5, true}, {kInheriting, 4, 1, 6, true},
      {kWallless, 2, 4, 7, true},    {kWallless, 6, 3, 8, false},  {kStandard, 7, 4, 9, false},
  };
  for (const Case& c : cases) {
    const Played slow = PlayGame(c, false, 800, 480, 6);
    const Played quick = PlayGame(c, true, 800, 480, 6);
    EXPECT_EQ(quick.fields, slow.fields) << Name(c);
    EXPECT_EQ(quick.scores, slow.scores) << Name(c);
    EXPECT_EQ(slow.longestQuickRound, 0) << Name(c);
    EXPECT_EQ(quick.quickFiringsWithPersonIn, 0) << Name(c) << ": a person moves at one a firing";
    EXPECT_EQ(quick.slowFiringsWithPersonOut, 0) << Name(c) << ": only computers move";
  }
}

// Any round of computers alone, from its start or from a person's death, ends within 15 s of
// firings every 24 ms, on a large field with the strongest computers, whose rounds are longest.
TEST(QuickRound, EndsWithinTheBound) {
  constexpr int kBoundFirings = 15000 / kTickMs;
  const Case cases[] = {
      {kStandard, 2, 4, 21, false},  {kStandard, 4, 4, 22, true},   {kStandard, 7, 4, 23, false},
      {kContinuous, 2, 4, 24, true}, {kContinuous, 6, 3, 25, true}, {kInheriting, 2, 4, 26, false},
      {kInheriting, 3, 4, 27, true}, {kWallless, 2, 4, 28, false},  {kWallless, 2, 4, 29, true},
      {kWallless, 5, 4, 30, false},  {kWallless, 6, 4, 31, true},
  };
  for (const Case& c : cases) {
    const Played r = PlayGame(c, true, 1800, 1080, 2);
    EXPECT_EQ(r.fields.size(), 2u) << Name(c) << ": both rounds ended";
    EXPECT_LE(r.longestQuickRound, kBoundFirings) << Name(c);
    EXPECT_EQ(r.quickFiringsWithPersonIn, 0) << Name(c);
  }
}

}  // namespace
}  // namespace tekervo
