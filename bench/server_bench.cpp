// How many rooms one tekervo-server holds on one core: rooms of four simulated peers, pressing
// keys and sending digests as players' games do, each level held a while on the loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trig_tables.h"
#include "wire.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace wire = tekervo::wire;

constexpr int kPeers = 4;
constexpr int kStepMs = 10;
// Keys a player presses a second (each a press and a release), as in a lively round.
constexpr double kKeysPerSecond = 3;

double Ms(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Lateness of live steps in tenths of a millisecond, beyond the earliest any step reached
// the same peer.
struct Histogram {
  std::array<uint64_t, 20'000> bins{};
  uint64_t count = 0;
  void Add(double ms) {
    const auto bin = size_t(std::clamp(ms * 10, 0.0, double(bins.size() - 1)));
    ++bins[bin];
    ++count;
  }
  double Percentile(double p) const {
    uint64_t seen = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
      seen += bins[i];
      if (seen >= p * double(count)) return double(i) / 10;
    }
    return double(bins.size()) / 10;
  }
  uint64_t Over(double ms) const {
    uint64_t n = 0;
    for (size_t i = size_t(ms * 10) + 1; i < bins.size(); ++i) n += bins[i];
    return n;
  }
};

struct Bench;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Bench& bench, int room) : bench_(bench), room_(room) {}
  int Room() const { return room_; }
  void Start(const tcp::endpoint& to, wire::Hello hello);
  void Press(uint8_t key);
  void SendDigest();
  bool welcomed = false;
  std::string code;

 private:
  void Read();
  void Queue(wire::Bytes bytes);
  void Write();

  Bench& bench_;
  int room_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer in_;
  std::deque<wire::Bytes> out_;
  bool writing_ = false;
  uint64_t confirmed_ = 0;
  double offset_ = 1e18;  // the least (arrival - through) seen
};

struct Bench {
  asio::io_context io{1};
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::string> codes;
  Histogram late;
  bool measuring = false;
  bool readNoMore = false;  // peers stop reading once welcomed
  uint64_t failures = 0;
  std::mt19937 random{7};
};

void Peer::Start(const tcp::endpoint& to, wire::Hello hello) {
  ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(bench_.io);
  beast::get_lowest_layer(*ws_).async_connect(
      to, [self = shared_from_this(), hello](beast::error_code ec) {
        if (ec) return void(++self->bench_.failures);
        beast::get_lowest_layer(*self->ws_).socket().set_option(tcp::no_delay(true));
        self->ws_->binary(true);
        self->ws_->async_handshake("127.0.0.1", "/room", [self, hello](beast::error_code ec) {
          if (ec) return void(++self->bench_.failures);
          self->Queue(wire::Encode(hello));
          self->Read();
        });
      });
}

void Peer::Read() {
  ws_->async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return void(++self->bench_.failures);
    const double now = Ms(Steady::now());
    const auto data = self->in_.cdata();
    const auto m = wire::DecodeServer({static_cast<const uint8_t*>(data.data()), data.size()},
                                      self->confirmed_);
    self->in_.clear();
    if (!m) return void(++self->bench_.failures);
    if (const auto* w = std::get_if<wire::Welcome>(&*m)) {
      self->welcomed = true;
      self->code = w->code;
      if (self->bench_.readNoMore) return;
    } else if (const auto* s = std::get_if<wire::Step>(&*m)) {
      self->confirmed_ = s->through;
      if (!s->history) {
        const double offset = now - double(s->through);
        self->offset_ = std::min(self->offset_, offset);
        if (self->bench_.measuring) self->bench_.late.Add(offset - self->offset_);
      }
    } else {
      ++self->bench_.failures;
      return;
    }
    self->Read();
  });
}

void Peer::Press(uint8_t key) {
  if (!welcomed) return;
  Queue(wire::Encode(wire::InputMessage{wire::Input::KeyDown, key}));
  Queue(wire::Encode(wire::InputMessage{wire::Input::KeyUp, key}));
}

// Every peer of a room digests the same game, so the value depends on the room and time only.
void Peer::SendDigest() {
  if (!welcomed || confirmed_ < 1000) return;
  const uint64_t at = confirmed_ / 1000 * 1000;
  Queue(wire::Encode(wire::DigestMessage{at, at * 2654435761u + uint64_t(room_)}));
}

void Peer::Queue(wire::Bytes bytes) {
  out_.push_back(std::move(bytes));
  Write();
}

void Peer::Write() {
  if (writing_ || out_.empty()) return;
  writing_ = true;
  ws_->async_write(asio::buffer(out_.front()),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->writing_ = false;
                     if (ec) return void(++self->bench_.failures);
                     self->out_.pop_front();
                     self->Write();
                   });
}

// Runs the loop for `span`, pressing keys and sending digests as players would.
void Play(Bench& bench, std::chrono::milliseconds span) {
  asio::steady_timer timer(bench.io);
  const auto end = Steady::now() + span;
  auto next = Steady::now();
  int tick = 0;
  std::function<void()> arm = [&] {
    next += 50ms;
    timer.expires_at(next);
    timer.async_wait([&](beast::error_code ec) {
      if (ec) return;
      // Presses spread over the peers; every second, each peer's digest.
      std::uniform_int_distribution<size_t> pick(0, bench.peers.size() - 1);
      const double presses = kKeysPerSecond * double(bench.peers.size()) * 0.05;
      for (int i = 0; i < int(presses + 0.5); ++i)
        bench.peers[pick(bench.random)]->Press(uint8_t('A' + i % 26));
      if (++tick % 20 == 0)
        for (auto& p : bench.peers) p->SendDigest();
      if (Steady::now() < end) arm();
    });
  };
  arm();
  bench.io.restart();
  bench.io.run_until(end + 100ms);
}

struct Usage {
  double cpuSeconds = 0;
  double rssMb = 0;
};

double SelfCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

Usage ServerUsage(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  u.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) u.rssMb = std::stod(line.substr(6)) / 1024;
  return u;
}

// Starts the server on a free loopback port with these options besides the page's and the
// port's; its pid and port, or a pid of -1.
std::pair<pid_t, uint16_t> StartServer(const std::string& server, std::vector<std::string> extra) {
  // The server takes only a page that carries its policy.
  const std::string page = "/tmp/tekervo-server-bench-page.html";
  std::ofstream(page) << "<!doctype html>\n<meta http-equiv=\"Content-Security-Policy\" "
                         "content=\"default-src 'none'; script-src 'none'\">\n";
  int out[2];
  if (pipe(out) != 0) return {-1, 0};
  std::vector<std::string> args = {server, "--page", page, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argvs;
  for (auto& a : args) argvs.push_back(a.data());
  argvs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argvs[0], &actions, nullptr, argvs.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c;
  while (pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (pid <= 0 || line.rfind(':') == std::string::npos) return {-1, 0};
  return {pid, uint16_t(std::atoi(line.c_str() + line.rfind(':') + 1))};
}

// A peer that joined and then stopped reading, but goes on pressing keys: what the server has
// for it piles up in its socket and then in the server, until the server drops it.
class SlowPeer : public std::enable_shared_from_this<SlowPeer> {
 public:
  explicit SlowPeer(asio::io_context& io) : ws_(io) {}
  void Start(const tcp::endpoint& to, const wire::Hello& hello) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.open(to.protocol(), ec);
    if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    beast::get_lowest_layer(ws_).async_connect(
        to, [self = shared_from_this(), hello](beast::error_code ec) {
          if (ec) return;
          self->ws_.binary(true);
          self->ws_.async_handshake("127.0.0.1", "/room", [self, hello](beast::error_code ec) {
            if (ec) return;
            self->open = true;
            self->Queue(wire::Encode(hello));
          });
        });
  }
  void Press(uint8_t key) {
    if (!open) return;
    Queue(wire::Encode(wire::InputMessage{wire::Input::KeyDown, key}));
    Queue(wire::Encode(wire::InputMessage{wire::Input::KeyUp, key}));
  }
  bool open = false;  // until a write fails: the server has dropped it
  bool dropped = false;

 private:
  void Queue(wire::Bytes bytes) {
    if (out_.size() < 64) out_.push_back(std::move(bytes));
    Write();
  }
  void Write() {
    if (writing_ || out_.empty() || dropped) return;
    writing_ = true;
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->dropped = true;
                        self->open = false;
                        return;
                      }
                      self->out_.pop_front();
                      self->Write();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<wire::Bytes> out_;
  bool writing_ = false;
};

// 1,000 peers in rooms of four that stop reading and keep pressing keys, for `span`: the
// server's RSS at the end, and the most it had on the way.
void SlowPeers(const std::string& server, std::chrono::seconds span) {
  constexpr int kRooms = 250;
  constexpr double kSlowKeysPerSecond = 10;
  const auto [pid, port] =
      StartServer(server, {"--max-connections-per-address", "2000", "--max-rooms-per-address",
                           "1000", "--rooms-per-minute", "1000", "--max-rate", "1000"});
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return;
  }
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  asio::io_context io{1};
  const double rssEmpty = ServerUsage(pid).rssMb;

  // The makers read until they are welcomed, to learn their rooms' codes; then stop.
  Bench bench;
  bench.readNoMore = true;
  wire::Hello make;
  make.tables = wire::TablesDigest(tekervo::kSinDegrees, tekervo::kCosDegrees);
  make.make = true;
  make.screenWidth = 1800;
  make.screenHeight = 1080;
  std::vector<std::shared_ptr<Peer>> makers;
  for (int r = 0; r < kRooms; ++r) {
    makers.push_back(std::make_shared<Peer>(bench, r));
    makers.back()->Start(to, make);
  }
  for (int i = 0; i < 200 && std::any_of(makers.begin(), makers.end(),
                                         [](const auto& m) { return !m->welcomed; });
       ++i)
    bench.io.run_for(50ms);
  std::vector<std::shared_ptr<SlowPeer>> slow;
  for (const auto& m : makers) {
    if (!m->welcomed) continue;
    wire::Hello join = make;
    join.make = false;
    join.code = m->code;
    for (int i = 1; i < kPeers; ++i) {
      slow.push_back(std::make_shared<SlowPeer>(bench.io));
      slow.back()->Start(to, join);
    }
  }
  double rssMost = 0;
  std::mt19937 random(11);
  const auto end = Steady::now() + span;
  auto nextSecond = Steady::now() + 1s;
  while (Steady::now() < end) {
    const size_t all = slow.size() + makers.size();
    const auto presses = int(kSlowKeysPerSecond * double(all) * 0.05);
    std::uniform_int_distribution<size_t> pick(0, all - 1);
    for (int i = 0; i < presses; ++i) {
      const size_t p = pick(random);
      if (p < slow.size()) {
        slow[p]->Press(uint8_t('A' + i % 26));
      } else {
        makers[p - slow.size()]->Press(uint8_t('A' + i % 26));
      }
    }
    bench.io.run_for(50ms);
    if (Steady::now() >= nextSecond) {
      rssMost = std::max(rssMost, ServerUsage(pid).rssMb);
      nextSecond += 1s;
    }
  }
  const double rss = ServerUsage(pid).rssMb;
  const auto dropped = std::count_if(slow.begin(), slow.end(), [](auto& p) { return p->dropped; }) +
                       int64_t(bench.failures);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf(
      "slow peers: %zu that stopped reading, in %zu rooms, %lld s: server rss %.1f MB (%.1f MB "
      "empty, at most %.1f MB), %lld dropped\n",
      slow.size() + makers.size(), makers.size(), (long long)span.count(), rss, rssEmpty, rssMost,
      (long long)dropped);
  std::printf("server_rss_mb_1000_slow_peers_60s: %.1f MB\n", rss);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : TEKERVO_SERVER;
  const int holdS =
      std::getenv("TEKERVO_SERVER_BENCH_S") ? std::atoi(std::getenv("TEKERVO_SERVER_BENCH_S")) : 30;
  // The slow peers' phase lasts 60 s unless the levels' time is set (for a shorter run).
  const int slowS = std::getenv("TEKERVO_SERVER_BENCH_S") ? holdS : 60;
  if (std::getenv("TEKERVO_SERVER_BENCH_SLOW_ONLY")) {
    SlowPeers(server, std::chrono::seconds(slowS));
    return 0;
  }
  const auto [pid, port] =
      StartServer(server, {"--max-rooms", "10000", "--step-ms", std::to_string(kStepMs),
                           // Every simulated peer comes from the one loopback address.
                           "--max-connections-per-address", "100000", "--max-rooms-per-address",
                           "100000", "--rooms-per-minute", "100000"});
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);

  wire::Hello make;
  make.tables = wire::TablesDigest(tekervo::kSinDegrees, tekervo::kCosDegrees);
  make.make = true;
  make.screenWidth = 1800;
  make.screenHeight = 1080;

  Bench bench;
  const double rssEmpty = ServerUsage(pid).rssMb;
  int held = 0;
  double heldCpu = 0, heldRssPer100 = 0, heldP99 = 0, heldMax = 0;
  for (int rooms : {100, 250, 500, 750, 1000, 1500}) {
    // Makers first, then the rest join each room by its code.
    std::vector<std::shared_ptr<Peer>> makers;
    const int first = int(bench.peers.size()) / kPeers;
    for (int r = first; r < rooms; ++r) {
      auto p = std::make_shared<Peer>(bench, r);
      p->Start(to, make);
      makers.push_back(p);
      bench.peers.push_back(p);
    }
    Play(bench, 2s);
    for (auto& m : makers) {
      if (!m->welcomed) continue;
      wire::Hello join = make;
      join.make = false;
      join.code = m->code;
      for (int i = 1; i < kPeers; ++i) {
        auto p = std::make_shared<Peer>(bench, m->Room());
        p->Start(to, join);
        bench.peers.push_back(p);
      }
    }
    Play(bench, 3s);

    bench.late = {};
    bench.measuring = true;
    const Usage before = ServerUsage(pid);
    const double selfBefore = SelfCpuSeconds();
    const auto start = Steady::now();
    Play(bench, std::chrono::seconds(holdS));
    const double wall = std::chrono::duration<double>(Steady::now() - start).count();
    const Usage after = ServerUsage(pid);
    const double clients = 100 * (SelfCpuSeconds() - selfBefore) / wall;
    bench.measuring = false;

    const double cpu = 100 * (after.cpuSeconds - before.cpuSeconds) / wall;
    const double expected = double(rooms) * kPeers * wall * 1000 / kStepMs;
    const double p99 = bench.late.Percentile(0.99), max = bench.late.Percentile(1.0);
    std::printf(
        "rooms %d: server cpu %.1f %%, rss %.1f MB; steps %.1f%% of %.0f, late p50 %.1f p99 %.1f "
        "max %.1f ms, %llu over one step; failures %llu; the simulated peers' cpu %.1f %%\n",
        rooms, cpu, after.rssMb, 100 * double(bench.late.count) / expected, expected,
        bench.late.Percentile(0.5), p99, max, (unsigned long long)bench.late.Over(kStepMs),
        (unsigned long long)bench.failures, clients);
    std::fflush(stdout);
    // Held: every step came, 99% of them within one step of the earliest, and the server kept
    // within one core. (The simulated peers share the machine: a late one may be theirs.)
    const bool ok =
        bench.failures == 0 && bench.late.count >= 0.98 * expected && p99 <= kStepMs && cpu < 100;
    if (!ok) break;
    held = rooms;
    heldCpu = cpu;
    heldRssPer100 = (after.rssMb - rssEmpty) * 100 / rooms;
    heldP99 = p99;
    heldMax = max;
  }

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("\nSummary\n");
  std::printf("server_rooms_held: %d rooms\n", held);
  std::printf("server_cpu_pct: %.1f %%\n", heldCpu);
  std::printf("server_rss_mb_per_100_rooms: %.2f MB\n", heldRssPer100);
  std::printf("server_step_late_ms_p99: %.1f ms\n", heldP99);
  std::printf("server_step_late_ms_max: %.1f ms\n", heldMax);
  std::printf("budget_server_rooms_held: %s\n", held >= 1000 ? "ok" : "MISSED");
  SlowPeers(server, std::chrono::seconds(slowS));
  return 0;
}
