// The lobby without the network: a peer that comes back with its ticket takes its own place in
// the room again, whether its old connection is still seated or it was away; anything else is
// one answer, and counts as a wrong code. With a cluster's store, input is confirmed once held.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "lobby.h"

namespace tekervo::server {
namespace {

using wire::Input;
using wire::Refusal;

// A member that keeps what it was sent, decoded as a client reads it.
struct FakeMember : Member {
  void Tell(const Shared& bytes, bool) override { Take(*bytes); }
  void Live(const Shared& bytes, const wire::Step&, uint64_t) override { Take(*bytes); }
  size_t Queued() const override { return 0; }
  void Removed(Refusal why) override { removed.push_back(why); }

  void Take(const wire::Bytes& bytes) {
    const auto m = wire::DecodeServer(bytes, through);
    ASSERT_TRUE(m) << "a message that does not decode";
    if (const auto* w = std::get_if<wire::Welcome>(&*m)) welcomes.push_back(*w);
    if (const auto* t = std::get_if<wire::Ticket>(&*m)) tickets.push_back(t->ticket);
    if (const auto* s = std::get_if<wire::Step>(&*m)) {
      through = s->through;
      (s->history ? history : live)
          .insert(s->history ? history.end() : live.end(), s->events.begin(), s->events.end());
    }
  }
  int Count(uint32_t peer, Input kind) const {
    int n = 0;
    for (const auto* events : {&history, &live})
      n += int(std::count_if(events->begin(), events->end(), [&](const wire::Event& e) {
        return e.peer == peer && e.kind == kind;
      }));
    return n;
  }

  uint64_t through = 0;
  std::vector<wire::Welcome> welcomes;
  std::vector<uint64_t> tickets;
  std::vector<wire::Event> history, live;
  std::vector<Refusal> removed;
};

constexpr const char* kHome = "10.0.0.1";
constexpr const char* kStranger = "10.0.0.2";

struct Room {
  Room() {
    settings.manualClock = true;
    settings.wrongCodesPerMinute = 3;
    wire::Hello make;
    make.make = true;
    make.screenWidth = 800;
    make.screenHeight = 600;
    const auto made = lobby.Enter(make, a, now, kHome);
    code = a.welcomes.at(0).code;
    seatA = std::get<Seat>(made);
    seatB = std::get<Seat>(lobby.Enter(Join(), b, now, kHome));
    Tick();
    lobby.Input(seatA, {Input::KeyDown, 'Q'}, now);
    Tick();
  }
  wire::Hello Join() const {
    wire::Hello join;
    join.code = code;
    return join;
  }
  wire::Hello Resume(uint32_t peer, uint64_t ticket) const {
    wire::Hello resume = Join();
    resume.resume = true;
    resume.peer = peer;
    resume.ticket = ticket;
    return resume;
  }
  void Tick() {
    now += std::chrono::milliseconds(24);
    lobby.Step(now);
  }
  uint64_t ByPeer(uint32_t peer) const { return lobby.States().at(0).byPeer.at(peer); }

  Settings settings;
  std::ostringstream log;
  Lobby lobby{settings, log};
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  FakeMember a, b;
  std::string code;
  Seat seatA, seatB;
};

TEST(Resume, ASeatedPeerComesBackOnItsNewConnection) {
  Room room;
  FakeMember again;
  const auto entered =
      room.lobby.Enter(room.Resume(2, room.b.tickets.at(0)), again, room.now, kStranger);
  ASSERT_TRUE(std::holds_alternative<Seat>(entered));
  EXPECT_EQ(std::get<Seat>(entered).peer, 2u);
  EXPECT_EQ(room.b.removed, std::vector{Refusal::Moved}) << "the old connection is put out";
  ASSERT_EQ(again.welcomes.size(), 1u);
  EXPECT_EQ(again.welcomes[0].peer, 2u);
  ASSERT_EQ(again.tickets.size(), 1u);
  EXPECT_NE(again.tickets[0], room.b.tickets[0]);
  // The whole log as a joiner gets it, and no Join for the return.
  EXPECT_EQ(again.Count(1, Input::KeyDown), 1);
  EXPECT_EQ(again.Count(2, Input::Join), 1);
  room.Tick();
  EXPECT_EQ(room.a.Count(2, Input::Join), 1);
  EXPECT_EQ(room.a.Count(2, Input::Leave), 0);
  EXPECT_EQ(room.ByPeer(2), 1u);
  EXPECT_NE(room.log.str().find("room 1: peer 2 came back, 2 peers"), std::string::npos)
      << room.log.str();
  // It plays on from the new connection; the old ticket is spent.
  room.lobby.Input(std::get<Seat>(entered), {Input::KeyDown, 'W'}, room.now);
  room.Tick();
  EXPECT_EQ(room.a.Count(2, Input::KeyDown), 1);
  EXPECT_EQ(again.Count(2, Input::KeyDown), 1);
  FakeMember stale;
  const auto refused = room.lobby.Enter(room.Resume(2, room.b.tickets[0]), stale, room.now, kHome);
  ASSERT_TRUE(std::holds_alternative<wire::Refuse>(refused));
  EXPECT_EQ(std::get<wire::Refuse>(refused).reason, Refusal::Gone);
  EXPECT_EQ(room.log.str().find(std::to_string(room.b.tickets[0])), std::string::npos)
      << "a ticket in the log";
}

TEST(Resume, AnAwayPeerComesBackOrLeavesAfterItsGrace) {
  Room room;
  // As a server taking the room over would: peers of the log, without connections.
  const uint64_t ticket3 = 0x1234, ticket4 = 0x5678;
  ASSERT_TRUE(room.lobby.PutAway(room.code, 3, HashTicket(ticket3), room.now));
  ASSERT_TRUE(
      room.lobby.PutAway(room.code, 4, HashTicket(ticket4), room.now + std::chrono::seconds(1)));
  EXPECT_FALSE(room.lobby.PutAway(room.code, 1, HashTicket(1), room.now)) << "peer 1 sits in it";
  EXPECT_FALSE(room.lobby.PutAway("ZZZZZZ", 3, HashTicket(1), room.now));
  ASSERT_EQ(room.lobby.Away().size(), 2u);
  EXPECT_EQ(room.lobby.Away()[0].peer, 3u);

  FakeMember back;
  const auto entered = room.lobby.Enter(room.Resume(3, ticket3), back, room.now, kHome);
  ASSERT_TRUE(std::holds_alternative<Seat>(entered));
  ASSERT_EQ(back.welcomes.size(), 1u);
  EXPECT_EQ(back.welcomes[0].peer, 3u);
  EXPECT_EQ(room.lobby.States().at(0).peers, 3u);
  ASSERT_EQ(room.lobby.Away().size(), 1u);

  // Peer 4 does not come back within its grace: its Leave is logged, and its ticket is spent.
  room.lobby.ExpireAway(room.now, room.now);
  EXPECT_EQ(room.lobby.Away().size(), 1u) << "away for less than the grace";
  room.lobby.ExpireAway(room.now + std::chrono::seconds(1), room.now);
  EXPECT_TRUE(room.lobby.Away().empty());
  room.Tick();
  EXPECT_EQ(room.a.Count(4, Input::Leave), 1);
  EXPECT_EQ(room.a.Count(3, Input::Join), 0);
  FakeMember late;
  const auto refused = room.lobby.Enter(room.Resume(4, ticket4), late, room.now, kHome);
  EXPECT_EQ(std::get<wire::Refuse>(refused).reason, Refusal::Gone);
  // A joiner takes a number none of them had.
  FakeMember joiner;
  room.lobby.Enter(room.Join(), joiner, room.now, kHome);
  EXPECT_EQ(joiner.welcomes.at(0).peer, 5u);
}

// Whatever is wrong, one answer, and a wrong code for the address; once the address waits, even
// a right ticket is told only to wait.
TEST(Resume, WrongTicketsLeftAndUnknownPeersAreGoneAndCountAsWrongCodes) {
  Room room;
  room.lobby.Leave(room.seatB, room.now);
  const uint64_t ticketA = room.a.tickets.at(0), ticketB = room.b.tickets.at(0);
  const struct {
    const char* what;
    uint32_t peer;
    uint64_t ticket;
  } cases[] = {
      {"a wrong ticket", 1, ticketA ^ 1},
      {"a peer that left", 2, ticketB},
      {"no such peer", 9, ticketA},
  };
  for (const auto& c : cases) {
    FakeMember m;
    const auto entered = room.lobby.Enter(room.Resume(c.peer, c.ticket), m, room.now, kStranger);
    ASSERT_TRUE(std::holds_alternative<wire::Refuse>(entered)) << c.what;
    EXPECT_EQ(std::get<wire::Refuse>(entered).reason, Refusal::Gone) << c.what;
    EXPECT_TRUE(m.welcomes.empty() && m.tickets.empty()) << c.what;
  }
  EXPECT_TRUE(room.a.removed.empty());
  // Three wrong tries were the minute's: the right ticket now waits, before it is looked at.
  FakeMember right;
  const auto waiting = room.lobby.Enter(room.Resume(1, ticketA), right, room.now, kStranger);
  ASSERT_TRUE(std::holds_alternative<wire::Refuse>(waiting));
  EXPECT_EQ(std::get<wire::Refuse>(waiting).reason, Refusal::TooManyGuesses);
  EXPECT_GT(std::get<wire::Refuse>(waiting).waitS, 0u);
  EXPECT_TRUE(room.a.removed.empty()) << "a refused resume put the seated peer out";
  // Another address with the right ticket is not held up by it.
  FakeMember home;
  EXPECT_TRUE(std::holds_alternative<Seat>(
      room.lobby.Enter(room.Resume(1, ticketA), home, room.now, kHome)));
  EXPECT_EQ(room.a.removed, std::vector{Refusal::Moved});
}

// A cluster's store that holds what it is handed only when the test answers for it.
struct FakeStore : Store {
  void Keep(const std::string&, std::span<const wire::Event> events) override {
    handed += events.size();
  }
  void Promise(const std::string&, uint64_t) override {}
  void Closed(const std::string&) override {}
  void Ticket(const std::string&, uint32_t, const TicketHash&) override {}
  size_t handed = 0;
};

// Input reaches the store as it comes, so that the grid's step finds it held: a round's input
// then goes with that step, as on one server, and input in the menu once it is held.
TEST(Store, InputIsHandedOnAsItComesAndGoesWithItsStep) {
  using std::chrono::milliseconds;
  Settings settings;
  settings.manualClock = true;
  std::ostringstream log;
  Lobby lobby{settings, log};
  FakeStore store;
  lobby.SetStore(&store);
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  wire::Hello make;
  make.make = true;
  make.screenWidth = 800;
  make.screenHeight = 600;
  FakeMember a;
  const std::string code = "K7Q2XM";
  const Seat seat = std::get<Seat>(lobby.Make(make, code, 1, a, now, kHome));
  lobby.Promised(code, 1'000'000, now);
  size_t kept = 0;
  const auto keep = [&] {
    lobby.Kept(code, store.handed - kept, now);
    kept = store.handed;
  };
  const auto tick = [&] {
    now += milliseconds(24);
    lobby.Step(now);
  };
  keep();
  tick();
  ASSERT_EQ(a.through, 24u);

  lobby.Input(seat, {Input::KeyDown, 'Q', true}, now + milliseconds(5));
  EXPECT_EQ(store.handed, kept + 1) << "a round's input waited for the grid to reach the store";
  keep();
  EXPECT_EQ(a.through, 24u) << "a round's input went off the grid";
  tick();
  EXPECT_EQ(a.Count(1, Input::KeyDown), 1);
  EXPECT_EQ(a.through, 48u) << "the grid's step was held back for input the store held";

  lobby.Input(seat, {Input::KeyDown, 'W', false}, now + milliseconds(3));
  lobby.Flush();
  EXPECT_EQ(a.Count(1, Input::KeyDown), 1) << "sent before the store held it";
  keep();
  EXPECT_EQ(a.Count(1, Input::KeyDown), 2) << "menu input waited for the grid";
  EXPECT_EQ(a.through, 51u);

  // A grid's step that the store held back goes as far as the grid once the store answers.
  lobby.Input(seat, {Input::KeyUp, 'W', true}, now + milliseconds(10));
  tick();
  EXPECT_EQ(a.through, 57u) << "confirmed an event the store did not hold";
  keep();
  EXPECT_EQ(a.Count(1, Input::KeyUp), 1);
  EXPECT_EQ(a.through, 72u);
}

}  // namespace
}  // namespace tekervo::server
