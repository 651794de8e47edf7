// Who owns which row, as every peer computes it from the same log: phones' claims, releases,
// steering and Back against keyboards, the computer, Esc, leaving and coming back.
#include <gtest/gtest.h>

#include "lockstep_host.h"
#include "sim_host.h"

namespace tekervo {
namespace {

using wire::Event;
using wire::Input;

struct Quiet : RoomConnection, RoomView {
  double NowMs() override { return 0; }
  void Send(std::span<const uint8_t>) override {}
  void Pump(double) override {}
  void Reconnect() override {}
  void ShowField(const Game*) override {}
  void Present(const std::vector<Rect>&) override {}
  void ShowStatus(const std::string&) override {}
  void ShowInvite(const std::string&, size_t) override {}
  void ShowMenu(bool) override {}
  void ShowNewRoundPrompt(bool) override {}
  void ShowMode(int) override {}
  void ShowJoined(int, const ShownRow&) override {}
  void ShowWhoPlays(int, const ShownRow&) override {}
  void ShowInGame(int, const ShownRow&) override {}
  void ShowScore(int, const ShownRow&) override {}
  void OpenRules() override {}
  void CloseRules() override {}
};

// Peer 1 is a keyboard (the big screen), peers 2 and 3 phones.
constexpr uint8_t kEsc = 27, kSpace = 32, kRow1Second = 'Q', kRow2Fire = 'X';
Event Claim(uint64_t t, uint32_t peer, int row) {
  return {t, peer, Input::Claim, uint8_t(row)};
}
Event Let(uint64_t t, uint32_t peer, int row) {
  return {t, peer, Input::Release, uint8_t(row)};
}
Event Key(uint64_t t, uint32_t peer, uint8_t key) {
  return {t, peer, Input::KeyDown, key};
}
Event Back(uint64_t t, uint32_t peer, int row) {
  return {t, peer, Input::Back, uint8_t(row)};
}
Event Steer(uint64_t t, uint32_t peer, int row, int control, bool down = true) {
  return {t, peer, Input::Steer, wire::SteerArg(row, control, down)};
}
// The first round is under way from about 1.1 s to 3 s after Space.
constexpr uint64_t kInRound = 1500;

struct Case {
  const char* what;
  std::vector<Event> log;
  // Rows 1 to 3: who owns each, whether it is joined; the rows peers 2 and 3 were refused.
  std::array<uint32_t, 3> owners;
  std::array<bool, 3> joined;
  std::array<int, 2> refused = {0, 0};
  size_t peers = 3;
};

class Room {
 public:
  Room() {
    host_.Start(760, 600, TestSkull());
    for (uint32_t p = 1; p <= 3; ++p) Play(Event{1, p, Input::Join, 0});
  }
  void Play(const Event& e) {
    host_.Append(e);
    while (host_.StepOnce(e.time)) {
    }
  }
  LockstepHost& host() { return host_; }

 private:
  Quiet quiet_;
  Session session_{quiet_, quiet_, TestSkull()};
  LockstepHost host_{session_, 5};
};

TEST(RowOwners, FollowTheLog) {
  const Case cases[] = {
      {"the first claim in the log wins, at the same millisecond too",
       {Claim(10, 2, 1), Claim(10, 3, 1)},
       {2, 0, 0},
       {true, false, false},
       {0, 1}},
      {"a row joined by a keyboard is taken",
       {Key(10, 1, '1'), Claim(20, 2, 1)},
       {0, 0, 0},
       {true, false, false},
       {1, 0}},
      {"a row given to the computer is taken",
       {Key(10, 1, kRow2Fire), Claim(20, 3, 2)},
       {0, 0, 0},
       {false, true, false},
       {0, 2}},
      {"released, the row is left", {Claim(10, 2, 1), Let(20, 2, 1)}, {0, 0, 0}, {}},
      {"only its owner releases a row",
       {Claim(10, 2, 1), Let(20, 3, 1)},
       {2, 0, 0},
       {true, false, false}},
      {"a claim of another row lets the first go",
       {Claim(10, 2, 1), Claim(20, 2, 3)},
       {0, 0, 2},
       {false, false, true}},
      {"a refused phone may choose another row",
       {Claim(10, 2, 1), Claim(20, 3, 1), Claim(30, 3, 2)},
       {2, 3, 0},
       {true, true, false}},
      {"a row given to the computer is nobody's",
       {Claim(10, 3, 2), Key(20, 1, kRow2Fire)},
       {0, 0, 0},
       {false, true, false}},
      {"a row left by its keys is nobody's",
       {Claim(10, 2, 1), Key(20, 1, kRow1Second)},
       {0, 0, 0},
       {}},
      {"a phone's steering in the menu is no menu key",
       {Claim(10, 2, 1), Steer(20, 2, 1, 1)},
       {2, 0, 0},
       {true, false, false}},
      {"leaving in the menu leaves the row",
       {Claim(10, 2, 1), {20, 2, Input::Leave, 0}},
       {0, 0, 0},
       {},
       {0, 0},
       2},
      {"leaving in a round: the row plays on, nobody's",
       {Claim(10, 2, 1), Claim(10, 3, 2), Key(20, 1, kSpace), {kInRound, 2, Input::Leave, 0}},
       {0, 3, 0},
       {true, true, false},
       {0, 0},
       2},
      {"away and back, the rows are still its own",
       {Claim(10, 2, 1), {20, 2, Input::Deactivate, 0}, {900, 2, Input::Deactivate, 0}},
       {2, 0, 0},
       {true, false, false}},
      {"Esc to the menu: every row nobody's, taps in flight change nothing",
       {Claim(10, 2, 1), Claim(10, 3, 2), Key(20, 1, kSpace), Key(kInRound, 2, kEsc),
        Claim(kInRound + 100, 2, 3), Let(kInRound + 400, 3, 2)},
       {0, 0, 0},
       {false, false, false}},
      {"after the dead time, claims count again",
       {Claim(10, 2, 1), Claim(10, 3, 2), Key(20, 1, kSpace), Key(kInRound, 2, kEsc),
        Claim(kInRound + 600, 2, 3)},
       {0, 0, 2},
       {false, false, true}},
      {"a phone's Back ends the game for everybody",
       {Claim(10, 2, 1), Claim(10, 3, 2), Key(20, 1, kSpace), Back(kInRound, 3, 2)},
       {0, 0, 0},
       {false, false, false}},
      {"only the row's owner's Back counts",
       {Claim(10, 2, 1), Claim(10, 3, 2), Key(20, 1, kSpace), Back(kInRound, 3, 1)},
       {2, 3, 0},
       {true, true, false}},
      {"a Back in flight as the menu came back takes nobody out of the room",
       {Claim(10, 2, 1), Claim(10, 3, 2), Key(20, 1, kSpace), Key(kInRound, 1, kEsc),
        Back(kInRound + 100, 2, 1), Back(kInRound + 100, 3, 2)},
       {0, 0, 0},
       {false, false, false},
       {0, 0},
       3},
  };
  for (const Case& c : cases) {
    Room room;
    for (const Event& e : c.log) room.Play(e);
    const LockstepHost& h = room.host();
    for (int row = 1; row <= 3; ++row) {
      EXPECT_EQ(h.Owner(row), c.owners[row - 1]) << c.what << ": row " << row << "'s owner";
      EXPECT_EQ(h.shown().rows[row].joined, c.joined[row - 1])
          << c.what << ": row " << row << " joined";
    }
    for (uint32_t p = 2; p <= 3; ++p)
      EXPECT_EQ(h.Refused(p), c.refused[p - 2]) << c.what << ": peer " << p << " refused";
    EXPECT_EQ(h.Peers(), c.peers) << c.what << ": peers in the room";
  }
}

// In a round a row answers its owner's steering only; a steering press let go after the round
// is over leaves nothing held.
TEST(RowOwners, SteeringIsTheOwners) {
  Room room;
  for (const Event& e : {Claim(10, 2, 1), Claim(10, 3, 7), Key(20, 1, kSpace)}) room.Play(e);
  room.Play(Steer(kInRound, 3, 1, 0));
  const Game& g = room.host().game;
  ASSERT_TRUE(g.Timer1->Enabled()) << "the round under way";
  EXPECT_EQ(g.Players[1].Turn, 0) << "another phone steers nothing of row 1";
  room.Play(Steer(kInRound + 1, 2, 1, 0));
  EXPECT_EQ(g.Players[1].Turn, -1) << "its owner turns it";
  room.Play(Steer(kInRound + 2, 3, 7, 1));
  EXPECT_EQ(g.Players[7].Turn, 1) << "the mouse row's second button";
  room.Play(Steer(kInRound + 3, 2, 1, 0, false));
  EXPECT_EQ(g.Players[1].Turn, 0) << "let go";
}

}  // namespace
}  // namespace tekervo
