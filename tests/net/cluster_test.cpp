// Rooms across a cluster: servers sharing their rooms through a NATS server with JetStream, all
// on the loopback and started and stopped here. What is compared is the log every peer gets,
// never how fast it came: a slow machine makes these take longer, not fail.
#include <signal.h>
#include <unistd.h>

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

// A nats-server with JetStream, its store in a folder of its own that outlives a restart.
class Nats {
 public:
  Nats() : dir_(TempPath("nats-store")) {
    std::filesystem::remove(dir_);
    std::filesystem::create_directories(dir_);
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
    pid_ = test::Start({"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p",
                        port_ ? std::to_string(port_) : "-1", "-js", "-sd", dir_},
                       log_);
    ASSERT_GT(pid_, 0) << "cannot start nats-server";
    const std::string listening = "Listening for client connections on 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string text;
    while ((text = Log()).find(listening) == std::string::npos ||
           text.find("Server is ready") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "expected nats-server to say it is ready, its log: " << text;
      std::this_thread::sleep_for(10ms);
    }
    port_ = uint16_t(std::atoi(text.c_str() + text.find(listening) + listening.size()));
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

// A joiner through `port` once the room has moved: the server it asks takes the room over from
// its log, within the lease's lapse and the time to read the log.
std::optional<Entered> JoinAfterTakeover(uint16_t port, const std::string& code,
                                         std::unique_ptr<Client>& client) {
  client = std::make_unique<Client>(port);
  return Enter(*client, JoinHello(code));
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
  // From C's first live step on, every peer was told the same, wherever it is connected.
  const uint64_t from = joinedC->firstLive.through;
  auto since = [&](char name) {
    std::vector<wire::Step> steps;
    for (const wire::Step& s : seen[name])
      if (s.through >= from) steps.push_back(s);
    return steps;
  };
  const auto stepsC = since('c');
  for (char name : {'a', 'b'}) {
    const auto steps = since(name);
    ASSERT_GE(steps.size(), stepsC.size()) << "peer " << name;
    EXPECT_TRUE(std::equal(stepsC.begin(), stepsC.end(), steps.begin()))
        << "peer " << name << " saw other steps than peer c";
  }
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
  // The peer piped through b is told to come back when the holder has gone silent.
  EXPECT_EQ(ReadToTheEnd(pb, 30s), "Refuse{16}");

  std::unique_ptr<Client> again;
  const auto rejoined = JoinAfterTakeover(b.Port(), made->welcome.code, again);
  ASSERT_TRUE(rejoined) << b.Log();
  EXPECT_EQ(rejoined->welcome.peer, 3u);
  EXPECT_EQ(rejoined->welcome.seed, 77u);
  EXPECT_TRUE(b.WaitForLog("taken over")) << b.Log();
  // The history holds every event b's peer was told of, exactly; the room went on after it.
  std::vector<Event> history;
  for (const wire::Step& s : rejoined->history)
    history.insert(history.end(), s.events.begin(), s.events.end());
  const std::vector<Event> before = Events(seenB);
  for (const Event& e : before)
    EXPECT_NE(std::find(history.begin(), history.end(), e), history.end())
        << "event of peer " << e.peer << " at " << e.time << " ms lost";
  EXPECT_GT(rejoined->history.back().through, told);
  again->Send(Key('Z'));
  std::vector<wire::Step> seen{rejoined->firstLive};
  EXPECT_TRUE(ReadUntil(*again, seen, [](const Event& e) { return IsKey(e, 3, 'Z'); }, 20s));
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
  ASSERT_TRUE(ReadUntil(pa, seen, [](const Event& e) { return IsKey(e, 1, 'K'); }, 20s));

  nats.Stop();
  EXPECT_TRUE(a.WaitForLog("NATS: unreachable")) << a.Log();
  EXPECT_EQ(ReadToTheEnd(pa, 30s), "Refuse{16}");
  nats.Start();
  EXPECT_TRUE(a.WaitForLog("NATS: reachable again")) << a.Log();

  std::unique_ptr<Client> again;
  std::optional<Entered> rejoined;
  // Until the lease of the room has lapsed in the restarted NATS, the server answers that it
  // is busy; bounded.
  for (int i = 0; i < 10 && !rejoined; ++i) {
    again = std::make_unique<Client>(a.Port(), Dial{});
    again->Send(wire::Encode(JoinHello(made->welcome.code)));
    const Got got = again->Next(15s);
    if (const auto* w = std::get_if<wire::Welcome>(&got)) {
      Entered e{.welcome = *w, .history = {}, .firstLive = {}};
      for (int n = 0; n < 1000; ++n) {
        const Got next = again->Next(15s);
        const auto* step = std::get_if<wire::Step>(&next);
        ASSERT_TRUE(step) << Describe(next);
        if (!step->history) {
          e.firstLive = *step;
          break;
        }
        e.history.push_back(*step);
      }
      rejoined = e;
    }
  }
  ASSERT_TRUE(rejoined) << a.Log();
  const auto history = Events(rejoined->history);
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const Event& e) { return IsKey(e, 1, 'K'); }),
            1);
  EXPECT_EQ(a.Stop(), 0);
}

}  // namespace
}  // namespace tekervo::test
