// Rooms across a cluster: servers sharing their rooms through a NATS server with JetStream, all
// on the loopback and started and stopped here. What is compared is the log every peer gets,
// never how fast it came: a slow machine makes these take longer, not fail.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "server_harness.h"

namespace tekervo::test {
namespace {

using wire::Event;
using wire::Input;

// A loopback port free a moment ago, for a server whose address others must know beforehand.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::make_address("127.0.0.1"), uint16_t(0)});
  return acceptor.local_endpoint().port();
}

// A nats-server with JetStream, its store in a folder of its own that outlives a restart; one
// of a cluster when given its routes.
class Nats {
 public:
  explicit Nats(std::vector<std::string> cluster = {}) : dir_(TempPath("nats-store")) {
    std::filesystem::remove(dir_);
    std::filesystem::create_directories(dir_);
    cluster_ = std::move(cluster);
    Start();
  }
  ~Nats() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // On the port it had before, once it has had one.
  void Start() {
    log_ = TempPath("nats-log");
    std::vector<std::string> args = {"/usr/sbin/nats-server",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     port_ ? std::to_string(port_) : "-1",
                                     "-js",
                                     "-sd",
                                     dir_};
    args.insert(args.end(), cluster_.begin(), cluster_.end());
    pid_ = test::Start(args, log_);
    ASSERT_GT(pid_, 0) << "cannot start nats-server";
    const std::string listening = "Listening for client connections on 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string text;
    while ((text = Log()).find(listening) == std::string::npos ||
           text.find(cluster_.empty() ? "Server is ready" : "Listening for route") ==
               std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "expected nats-server to say it is ready, its log: " << text;
      std::this_thread::sleep_for(10ms);
    }
    port_ = uint16_t(std::atoi(text.c_str() + text.find(listening) + listening.size()));
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitFor(pid_, 5s);
    pid_ = -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitFor(pid_, 10s)) {
      kill(pid_, SIGKILL);
      WaitFor(pid_, 5s);
    }
    pid_ = -1;
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string dir_, log_;
  std::vector<std::string> cluster_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

std::vector<std::string> Member(const Nats& nats) {
  return {"--nats", nats.Url(), "--seed", "77"};
}

bool Ready(const ServerProcess& server) {
  return server.WaitForLog("NATS: streams ready");
}

wire::Bytes Key(uint8_t key) {
  return wire::Encode(wire::InputMessage{Input::KeyDown, key});
}

bool IsKey(const Event& e, uint32_t peer, uint8_t key) {
  return e.peer == peer && e.kind == Input::KeyDown && e.arg == key;
}

// Every event of these steps, in order.
std::vector<Event> Events(const std::vector<wire::Step>& steps) {
  std::vector<Event> all;
  for (const wire::Step& s : steps) all.insert(all.end(), s.events.begin(), s.events.end());
  return all;
}

// Reads until `n` keys and buttons have come, in whatever order their peers' ways brought them.
bool ReadKeys(Client& client, std::vector<wire::Step>& seen, int n) {
  return ReadUntil(
      client, seen,
      [&n](const Event& e) {
        return (e.kind == Input::KeyDown || e.kind == Input::MouseDown) && --n == 0;
      },
      20s);
}

// Reads until the peer is told to go, or its connection ends; what it was told.
std::string ReadToTheEnd(Client& client, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const Got got = client.Next(within);
    if (std::holds_alternative<wire::Step>(got)) continue;
    return Describe(got);
  }
  return "nothing in time";
}

// A peer that comes (back) through `port` once its room has moved: the server it asks takes the
// room over from its log, after the lease of the server that held it has lapsed; until then it
// is told to try again. Bounded.
struct Arrived {
  std::unique_ptr<Client> client;
  std::optional<Entered> entered;
};
Arrived Arrive(uint16_t port, const wire::Hello& hello) {
  Arrived a;
  for (int round = 0; round < 6 && !a.entered; ++round) {
    a.client = std::make_unique<Client>(port);
    a.client->Send(wire::Encode(hello));
    Got got = a.client->Next(20s);
    const auto* w = std::get_if<wire::Welcome>(&got);
    if (!w) {
      const auto* refused = std::get_if<wire::Refuse>(&got);
      if (refused &&
          (refused->reason == wire::Refusal::ServerFull || refused->reason == wire::Refusal::Moved))
        continue;
      ADD_FAILURE() << "expected a Welcome, got " << Describe(got);
      return a;
    }
    Entered e{.welcome = *w, .ticket = 0, .history = {}, .firstLive = {}};
    got = a.client->Next(20s);
    if (const auto* t = std::get_if<wire::Ticket>(&got)) e.ticket = t->ticket;
    for (int i = 0; i < 100'000; ++i) {
      got = a.client->Next(20s);
      const auto* step = std::get_if<wire::Step>(&got);
      if (!step) {
        ADD_FAILURE() << "expected the history and a live step, got " << Describe(got);
        return a;
      }
      if (!step->history) {
        e.firstLive = *step;
        a.entered = e;
        break;
      }
      e.history.push_back(*step);
    }
  }
  return a;
}

TEST(Cluster, PeersOnDifferentServersPlayOneLog) {
  Nats nats;
  ServerProcess a(Member(nats)), b(Member(nats)), c(Member(nats));
  ASSERT_TRUE(Ready(a) && Ready(b) && Ready(c)) << a.Log() << b.Log() << c.Log();
  Client pa(a.Port()), pb(b.Port()), pc(c.Port());
  const auto made = Enter(pa, MakeHello(1800, 1080));
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  const auto joinedB = Enter(pb, JoinHello(code));
  const auto joinedC = Enter(pc, JoinHello(code));
  ASSERT_TRUE(joinedB && joinedC) << b.Log() << c.Log();
  EXPECT_EQ(joinedB->welcome.peer, 2u);
  EXPECT_EQ(joinedC->welcome.peer, 3u);
  EXPECT_EQ(joinedC->welcome.seed, 77u);
  EXPECT_EQ(joinedC->welcome.screenWidth, 1800);

  for (uint8_t k = 'A'; k < 'A' + 12; ++k) (k % 3 == 0 ? pa : k % 3 == 1 ? pb : pc).Send(Key(k));
  pb.Send(wire::Encode(wire::InputMessage{Input::MouseDown, 2}));
  std::map<char, std::vector<wire::Step>> seen;
  seen['a'].push_back(made->firstLive);
  seen['b'].push_back(joinedB->firstLive);
  seen['c'].push_back(joinedC->firstLive);
  // Each peer reads until it has every key and the button: they reach the holder by three
  // ways, in any order.
  for (auto& [name, client] : {std::pair<char, Client*>{'a', &pa}, {'b', &pb}, {'c', &pc}}) {
    ASSERT_TRUE(ReadKeys(*client, seen[name], 13)) << "peer " << name;
  }
  // From C's first live step on, every peer was told the same log, wherever it is connected:
  // a server may merge the steps of a peer that fell behind, never change what they say.
  const uint64_t from = joinedC->firstLive.through;
  uint64_t end = UINT64_MAX;
  for (const auto& [name, steps] : seen) end = std::min(end, steps.back().through);
  auto since = [&](char name) {
    std::vector<Event> events;
    for (const Event& e : Events(seen[name]))
      if (e.time > from && e.time <= end) events.push_back(e);
    return events;
  };
  for (char name : {'a', 'b'})
    EXPECT_EQ(since(name), since('c')) << "peer " << name << " was told another log than peer c";
  const auto events = Events(seen['a']);
  for (uint8_t k = 'A'; k < 'A' + 12; ++k) {
    const uint32_t peer = k % 3 == 0 ? 1 : k % 3 == 1 ? 2 : 3;
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const Event& e) { return IsKey(e, peer, k); }),
              1)
        << "key " << k;
  }
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(c.Stop(), 0);
}

// The server holding a room dies: a peer that comes back through another server finds every
// event any peer was told of, in the same order at the same times, and plays on after it.
TEST(Cluster, AKilledHolderLosesNothingConfirmed) {
  Nats nats;
  ServerProcess a(Member(nats)), b(Member(nats));
  ASSERT_TRUE(Ready(a) && Ready(b));
  Client pa(a.Port()), pb(b.Port());
  const auto made = Enter(pa, MakeHello());
  ASSERT_TRUE(made);
  const auto joined = Enter(pb, JoinHello(made->welcome.code));
  ASSERT_TRUE(joined);
  for (uint8_t k = 'A'; k < 'A' + 6; ++k) (k % 2 ? pa : pb).Send(Key(k));
  std::vector<wire::Step> seenB{joined->firstLive};
  ASSERT_TRUE(ReadKeys(pb, seenB, 6));
  const uint64_t told = seenB.back().through;

  a.Kill();
  // a's peer lost its connection with its server: it comes back at once through b, which takes
  // the room over as soon as the lease has gone unrenewed for as long as a lease lasts.
  const auto killed = std::chrono::steady_clock::now();
  Arrived backA = Arrive(b.Port(), ResumeHello(made->welcome.code, 1, made->ticket));
  ASSERT_TRUE(backA.entered) << b.Log();
  std::printf("the room taken over %lld ms after its holder was killed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  EXPECT_EQ(backA.entered->welcome.peer, 1u);
  EXPECT_TRUE(b.WaitForLog("taken over")) << b.Log();
  // The peer piped through b is told to come back: its holder is gone.
  EXPECT_EQ(ReadToTheEnd(pb, 30s), "Refuse{16}");
  Arrived backB = Arrive(b.Port(), ResumeHello(made->welcome.code, 2, joined->ticket));
  ASSERT_TRUE(backB.entered) << b.Log();
  EXPECT_EQ(backB.entered->welcome.peer, 2u);
  // The history holds every event b's peer was told of, exactly, and neither peer left.
  const std::vector<Event> history = Events(backB.entered->history);
  for (const Event& e : Events(seenB))
    EXPECT_NE(std::find(history.begin(), history.end(), e), history.end())
        << "event of peer " << e.peer << " at " << e.time << " ms lost";
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const Event& e) { return e.kind == Input::Leave; }),
            0);
  EXPECT_GT(backB.entered->history.back().through, told);
  // And play goes on, the same for both.
  backA.client->Send(Key('Y'));
  backB.client->Send(Key('Z'));
  std::vector<wire::Step> afterA{backA.entered->firstLive}, afterB{backB.entered->firstLive};
  ASSERT_TRUE(ReadKeys(*backA.client, afterA, 2));
  ASSERT_TRUE(ReadKeys(*backB.client, afterB, 2));
  const auto keysA = Events(afterA), keysB = Events(afterB);
  const auto y = [](const Event& e) { return IsKey(e, 1, 'Y'); };
  ASSERT_NE(std::find_if(keysB.begin(), keysB.end(), y), keysB.end());
  EXPECT_EQ(*std::find_if(keysA.begin(), keysA.end(), y),
            *std::find_if(keysB.begin(), keysB.end(), y));
  EXPECT_EQ(b.Stop(), 0);
}

// NATS goes away and comes back: the server says so, the room's peers are sent to come back,
// and the room goes on from its log.
TEST(Cluster, NatsAwayAndBack) {
  Nats nats;
  ServerProcess a(Member(nats));
  ASSERT_TRUE(Ready(a));
  Client pa(a.Port());
  const auto made = Enter(pa, MakeHello());
  ASSERT_TRUE(made);
  pa.Send(Key('K'));
  std::vector<wire::Step> seen{made->firstLive};
  ASSERT_TRUE(ReadUntil(
      pa, seen, [](const Event& e) { return IsKey(e, 1, 'K'); }, 20s));

  nats.Stop();
  EXPECT_TRUE(a.WaitForLog("NATS: unreachable")) << a.Log();
  EXPECT_EQ(ReadToTheEnd(pa, 30s), "Refuse{16}");
  nats.Start();
  EXPECT_TRUE(a.WaitForLog("NATS: reachable again")) << a.Log();

  Arrived back = Arrive(a.Port(), ResumeHello(made->welcome.code, 1, made->ticket));
  ASSERT_TRUE(back.entered) << a.Log();
  EXPECT_EQ(back.entered->welcome.peer, 1u);
  const auto history = Events(back.entered->history);
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const Event& e) { return IsKey(e, 1, 'K'); }),
            1);
  back.client->Send(Key('L'));
  std::vector<wire::Step> after{back.entered->firstLive};
  EXPECT_TRUE(ReadUntil(
      *back.client, after, [](const Event& e) { return IsKey(e, 1, 'L'); }, 20s));
  EXPECT_EQ(a.Stop(), 0);
}

// Three NATS servers keeping three copies of every room's log: one of them killed in the middle
// of a game, the game goes on, through the servers that are left, from its log.
TEST(Cluster, ANatsServerOfThreeKilled) {
  const uint16_t routes[3] = {FreePort(), FreePort(), FreePort()};
  std::string all;
  for (uint16_t r : routes)
    all += (all.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(r);
  const uint16_t monitor = FreePort();
  std::vector<std::unique_ptr<Nats>> nats;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args = {
        "--server_name",  "n" + std::to_string(i),
        "--cluster_name", "tekervo",
        "--cluster",      "nats://127.0.0.1:" + std::to_string(routes[i]),
        "--routes",       all};
    if (i == 0) args.insert(args.end(), {"-m", std::to_string(monitor)});
    nats.push_back(std::make_unique<Nats>(args));
  }
  const std::string urls = nats[0]->Url() + "," + nats[1]->Url() + "," + nats[2]->Url();
  const std::vector<std::string> options = {"--nats", urls, "--nats-replicas", "3", "--seed", "77"};
  ServerProcess a(options), b(options);
  // The three elect a leader for JetStream before the streams can be made.
  ASSERT_TRUE(a.WaitForLog("NATS: streams ready", 60s) && b.WaitForLog("NATS: streams ready", 60s))
      << a.Log() << b.Log();
  Client pa(a.Port()), pb(b.Port());
  const auto made = Enter(pa, MakeHello());
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  const auto joined = Enter(pb, JoinHello(code));
  ASSERT_TRUE(joined);
  pa.Send(Key('A'));
  pb.Send(Key('B'));
  std::vector<wire::Step> seen{joined->firstLive};
  ASSERT_TRUE(ReadKeys(pb, seen, 2));

  // The one that leads the logs' copies goes: the others must choose another first.
  const std::string streams =
      Http(monitor, boost::beast::http::verb::get, "/jsz?accounts=true&streams=true").body();
  const size_t logs = streams.find("\"TEKERVO_LOGS\"");
  const size_t leader = streams.find("\"leader\": \"n", logs);
  ASSERT_TRUE(logs != std::string::npos && leader != std::string::npos) << streams;
  const int lead = streams[leader + 12] - '0';
  ASSERT_TRUE(lead >= 0 && lead < 3) << streams;
  const auto killed = std::chrono::steady_clock::now();
  nats[size_t(lead)]->Kill();
  // Play goes on: on the connections the peers have, or, when the room had to move while
  // JetStream chose a new leader, through the servers after it has. Bounded.
  std::unique_ptr<Client> again;
  bool confirmed = false;
  for (int round = 0; round < 6 && !confirmed; ++round) {
    Client& peer = again ? *again : pb;
    const uint8_t key = uint8_t('C' + round);
    peer.Send(Key(key));
    // The key confirmed, or the peer sent away (the room moving while NATS chose a leader).
    bool sentAway = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!confirmed && !sentAway && std::chrono::steady_clock::now() < deadline) {
      const Got got = peer.Next(20s);
      const auto* step = std::get_if<wire::Step>(&got);
      sentAway = !step;
      if (step)
        for (const Event& e : step->events) confirmed |= IsKey(e, 2, key);
    }
    // A key the room goes on without is lost: a message NATS lost must be sent again.
    ASSERT_TRUE(confirmed || sentAway) << "key " << key << " lost: the steps went on without it";
    if (confirmed) continue;
    // Sent away while the room moved: back as itself, through either server.
    Arrived back = Arrive(round % 2 ? a.Port() : b.Port(), ResumeHello(code, 2, joined->ticket));
    if (!back.entered) continue;
    again = std::move(back.client);
    const auto history = Events(back.entered->history);
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [](const Event& e) { return IsKey(e, 1, 'A') || IsKey(e, 2, 'B'); }),
              2)
        << "keys confirmed before the kill";
  }
  EXPECT_TRUE(confirmed) << a.Log() << b.Log();
  std::printf("play went on %lld ms after the NATS server leading the logs (of three) was killed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

}  // namespace
}  // namespace tekervo::test
