// How many rooms one tekervo-server holds on one core: rooms of four simulated peers, pressing
// keys and sending digests as players' games do, each level held a while on the loopback, the
// ladder climbed twice. The peers are raw sockets on one epoll with their frames encoded once,
// so that the server, not they, runs out first. Beside the server's cpu a message, the floor
// under it (bench/send_floor.cpp) from the same run; then a cluster of two, how many wrong room
// codes one address gets answered a minute, and what 1,000 peers that stopped reading leave the
// server holding.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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
// A level is held while 99% of the live steps reach their peers within this of the earliest.
constexpr double kOnTimeMs = 10;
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

struct Usage {
  double cpuSeconds = 0;
  double rssMb = 0;
  double peakMb = 0;  // the most it has held resident since it started
};

double SelfCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A size in /proc/<pid>/status ("self" for this process), in MB.
double StatusMb(const std::string& pid, const char* field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024;
  return 0;
}

// This process's resident memory now, and the most it has been seen at.
std::pair<double, double> OwnRssMb() {
  static double most = 0;
  const double now = StatusMb("self", "VmRSS:");
  most = std::max({most, now, StatusMb("self", "VmHWM:")});
  return {now, most};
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
  u.rssMb = StatusMb(std::to_string(pid), "VmRSS:");
  u.peakMb = StatusMb(std::to_string(pid), "VmHWM:");
  return u;
}

// Starts `args` with its output to `out` and its errors to `errors` (-1: this process's own);
// its pid, or -1.
pid_t Spawn(std::vector<std::string> args, int out, int errors) {
  std::vector<char*> argvs;
  for (auto& a : args) argvs.push_back(a.data());
  argvs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argvs[0], &actions, nullptr, argvs.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// What `fd` gives within `span`, up to its end or up to `until` (kept), at most 64 KiB.
std::string ReadWithin(int fd, std::chrono::seconds span, char until = '\0') {
  const auto deadline = Steady::now() + span;
  std::string text;
  char buffer[4096];
  while (text.size() < 65536 && (until == '\0' || text.find(until) == std::string::npos)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    const ssize_t n = read(fd, buffer, until == '\0' ? sizeof buffer : 1);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

// Starts the server on a free loopback port with these options besides the page's and the
// port's, what it logs going to `log`; its pid and port, or a pid of -1.
std::pair<pid_t, uint16_t> StartServer(const std::string& server, std::vector<std::string> extra,
                                       const std::string& log = "/dev/null") {
  // The server takes only a page that carries its policy.
  const std::string page = "/tmp/tekervo-server-bench-page.html";
  std::ofstream(page) << "<!doctype html>\n<meta http-equiv=\"Content-Security-Policy\" "
                         "content=\"default-src 'none'; script-src 'none'\">\n";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, 0};
  std::vector<std::string> args = {server, "--page", page, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  const int errors = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = Spawn(args, out[1], errors);
  close(errors);
  close(out[1]);
  // It names its port in its first line.
  const std::string line = pid > 0 ? ReadWithin(out[0], 20s, '\n') : "";
  close(out[0]);
  if (pid <= 0 || line.rfind(':') == std::string::npos) {
    if (pid > 0) kill(pid, SIGKILL);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return {-1, 0};
  }
  return {pid, uint16_t(std::atoi(line.c_str() + line.rfind(':') + 1))};
}

// A simulated peer on a raw socket: the upgrade and the frames written as bytes, what comes back
// read only as far as the lateness of each step needs.
struct RawPeer {
  int fd = -1;
  int room = 0;
  bool open = false;  // upgraded
  bool dead = false;
  bool welcomed = false;
  std::string code;
  std::string in, out;
  size_t pos = 0;     // what of `in` is read
  size_t index = 0;   // in the driver's peers, as epoll names it
  std::string hello;  // sent once upgraded: the server reads nothing before it answers
  uint64_t confirmed = 0;
  double offset = 1e18;  // the least (arrival - through) seen
};

// A client's frame: masked, as a client's must be, with a mask of zeros so that the payload is
// the message as it is.
std::string Frame(const wire::Bytes& message, uint8_t opcode = 0x2) {
  std::string f;
  f += char(0x80 | opcode);
  f += char(0x80 | message.size());
  f.append(4, '\0');
  f.append(message.begin(), message.end());
  return f;
}

class Driver {
  static constexpr size_t kMostUnsent = 1 << 20;

 public:
  Driver(std::vector<uint16_t> ports, int stepMs) : ports_(std::move(ports)), stepMs_(stepMs) {
    epoll_ = epoll_create1(0);
    // Keys pressed in a round, as players' are; unmarked for a server from before the mark.
    const bool inRound = !std::getenv("TEKERVO_SERVER_BENCH_UNMARKED");
    for (int k = 0; k < 26; ++k)
      keys_[k] =
          Frame(wire::Encode(wire::InputMessage{wire::Input::KeyDown, uint8_t('A' + k), inRound})) +
          Frame(wire::Encode(wire::InputMessage{wire::Input::KeyUp, uint8_t('A' + k), inRound}));
  }
  ~Driver() {
    for (RawPeer& p : peers)
      if (p.fd >= 0) close(p.fd);
    close(epoll_);
  }

  std::deque<RawPeer> peers;
  Histogram late;
  bool measuring = false;
  uint64_t failures = 0;
  uint64_t received = 0;   // messages, while measuring
  uint64_t lateTicks = 0;  // presses' ticks that began a tick or more behind

  // A peer of `room` on the `server`th of the ports.
  void Add(int room, const wire::Hello& hello, size_t server = 0) {
    RawPeer& p = peers.emplace_back();
    p.room = room;
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ports_[server % ports_.size()]);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      Fail(p);
      return;
    }
    p.out =
        "GET /room HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    p.hello = Frame(wire::Encode(hello));
    p.index = peers.size() - 1;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = p.index;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, p.fd, &ev);
  }

  // Runs for `span`, pressing keys and sending digests as players would.
  void Play(std::chrono::milliseconds span) {
    const auto end = Steady::now() + span;
    auto next = Steady::now();
    int tick = 0;
    std::vector<epoll_event> events(1024);
    while (Steady::now() < end) {
      if (Steady::now() >= next) {
        if (Steady::now() >= next + 50ms) ++lateTicks;
        next += 50ms;
        // Presses spread over the peers; every second, each peer's digest.
        std::uniform_int_distribution<size_t> pick(0, peers.size() - 1);
        const double presses = kKeysPerSecond * double(peers.size()) * 0.05;
        for (int i = 0; i < int(presses + 0.5); ++i) {
          RawPeer& p = peers[pick(random_)];
          if (p.welcomed) Write(p, keys_[size_t(i % 26)]);
        }
        if (++tick % 20 == 0)
          for (RawPeer& p : peers)
            if (p.welcomed && p.confirmed >= 1000) {
              const uint64_t at = p.confirmed / 1000 * 1000;
              Write(p, Frame(wire::Encode(
                           wire::DigestMessage{at, at * 2654435761u + uint64_t(p.room)})));
            }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next, end) -
                                                                              Steady::now());
      const int n = epoll_wait(epoll_, events.data(), int(events.size()),
                               int(std::max<int64_t>(0, wait.count() + 1)));
      const double now = Ms(Steady::now());
      for (int i = 0; i < n; ++i) {
        RawPeer& p = peers[events[size_t(i)].data.u64];
        if (p.dead) continue;
        if (events[size_t(i)].events & EPOLLOUT) Flush(p);
        if (events[size_t(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(p, now);
      }
    }
  }

 private:
  void Fail(RawPeer& p) {
    if (p.dead) return;
    p.dead = true;
    ++failures;
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
  }

  void Write(RawPeer& p, const std::string& bytes) {
    if (p.dead) return;
    // A server that no longer reads a peer fails it rather than have its bytes pile up here.
    if (p.out.size() > kMostUnsent) return Fail(p);
    const bool idle = p.out.empty();
    p.out += bytes;
    if (idle && p.open) Flush(p);
  }

  void Flush(RawPeer& p) {
    while (!p.out.empty()) {
      const ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return Fail(p);
      p.out.erase(0, size_t(n));
    }
    epoll_event ev{};
    ev.events = p.out.empty() ? uint32_t(EPOLLIN) : uint32_t(EPOLLIN | EPOLLOUT);
    ev.data.u64 = p.index;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, p.fd, &ev);
  }

  void Read(RawPeer& p, double now) {
    char buffer[16384];
    // What is left after a megabyte is read when epoll names the peer again.
    for (int reads = 0; reads < 64; ++reads) {
      const ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return Fail(p);
      p.in.append(buffer, size_t(n));
    }
    if (!p.open) {
      const size_t end = p.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (p.in.rfind("HTTP/1.1 101", 0) != 0) return Fail(p);
      p.in.erase(0, end + 4);
      p.open = true;
      Write(p, p.hello);
    }
    while (p.in.size() - p.pos >= 2) {
      const auto* h = reinterpret_cast<const uint8_t*>(p.in.data() + p.pos);
      size_t head = 2;
      uint64_t length = h[1] & 0x7f;
      if (length == 126) {
        if (p.in.size() - p.pos < 4) break;
        length = uint64_t(h[2]) << 8 | h[3];
        head = 4;
      } else if (length == 127) {
        if (p.in.size() - p.pos < 10) break;
        length = 0;
        for (int b = 0; b < 8; ++b) length = length << 8 | h[2 + b];
        head = 10;
      }
      if (p.in.size() - p.pos < head + length) break;
      const uint8_t opcode = h[0] & 0x0f;
      const std::span<const uint8_t> payload(h + head, size_t(length));
      p.pos += head + size_t(length);
      if (opcode == 0x9) {
        Write(p, Frame(wire::Bytes(payload.begin(), payload.end()), 0xA));
      } else if (opcode == 0x8) {
        return Fail(p);
      } else if (opcode == 0x2) {
        if (measuring) ++received;
        Message(p, payload, now);
        if (p.dead) return;
      }
    }
    p.in.erase(0, p.pos);
    p.pos = 0;
  }

  // A step is read only to its `through`; anything else whole.
  void Message(RawPeer& p, std::span<const uint8_t> m, double now) {
    if (m.size() >= 3 && m[0] == 0x82) {
      uint64_t delta = 0;
      for (size_t i = 2, shift = 0; i < m.size() && shift < 64; ++i, shift += 7) {
        delta |= uint64_t(m[i] & 0x7f) << shift;
        if (!(m[i] & 0x80)) break;
      }
      p.confirmed += delta;
      if (m[1] == 0) {
        const double offset = now - double(p.confirmed);
        p.offset = std::min(p.offset, offset);
        if (measuring) late.Add(offset - p.offset);
      }
      return;
    }
    const auto decoded = wire::DecodeServer(m, p.confirmed);
    if (decoded && std::holds_alternative<wire::Ticket>(*decoded)) return;
    const auto* w = decoded ? std::get_if<wire::Welcome>(&*decoded) : nullptr;
    if (!w) return Fail(p);
    p.welcomed = true;
    p.code = w->code;
    stepMs_ = w->stepMs;
  }

  int epoll_;
  std::vector<uint16_t> ports_;
  int stepMs_;
  std::array<std::string, 26> keys_;
  std::mt19937 random_{7};

 public:
  int StepMs() const { return stepMs_; }
};

// One HTTP request on the loopback, blocking on a socket that gives up after 10 s: the answer's
// status, or 0.
int HttpPost(uint16_t port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Length: 0\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char head[64] = {};
      if (recv(fd, head, sizeof head - 1, MSG_WAITALL) > 12) status = std::atoi(head + 9);
    }
  }
  close(fd);
  return status;
}

// One join with a wrong code from the loopback, blocking, on a socket that gives up after 10 s:
// the refusal and the wait it names.
std::optional<std::pair<wire::Refusal, uint32_t>> WrongCode(uint16_t port,
                                                            const std::string& code) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::pair<wire::Refusal, uint32_t>> refused;
  wire::Hello join;
  join.tables = wire::TablesDigest(tekervo::kSinDegrees, tekervo::kCosDegrees);
  join.code = code;
  const std::string request =
      "GET /room HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string hello = Frame(wire::Encode(join));
  bool greeted = false;
  std::string in;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buffer[4096];
    for (int reads = 0; reads < 100 && !refused; ++reads) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, size_t(n));
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!greeted) {
        greeted = true;
        if (in.rfind("HTTP/1.1 101", 0) != 0 ||
            send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size()))
          break;
      }
      if (in.size() < end + 4 + 2) continue;
      const auto* f = reinterpret_cast<const uint8_t*>(in.data() + end + 4);
      const size_t length = f[1] & 0x7f;
      if (in.size() < end + 4 + 2 + length) continue;
      const auto m = wire::DecodeServer({f + 2, length}, 0);
      if (const auto* r = m ? std::get_if<wire::Refuse>(&*m) : nullptr)
        refused = std::make_pair(r->reason, r->waitS);
      break;
    }
  }
  close(fd);
  return refused;
}

// Wrong room codes one address gets answered, as fast as it may, for an hour of the server's
// test clock (which the limits of an address keep to): each wait it is told is waited out at
// once, by moving the clock.
void Guesses(const std::string& server) {
  const auto [pid, port] = StartServer(server, {"--clock", "manual"});
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return;
  }
  constexpr uint64_t kHourMs = 3'600'000;
  uint64_t clock = 0, answered = 0, answeredFirstMinute = 0, waits = 0;
  std::mt19937 random(13);
  // Each try waits at most 10 s for its answer, and all of them at most two minutes.
  const auto deadline = Steady::now() + 120s;
  for (int tries = 0; tries < 100'000 && clock < kHourMs && Steady::now() < deadline; ++tries) {
    std::string code;
    for (size_t i = 0; i < wire::kCodeLength; ++i)
      code += wire::kCodeAlphabet[random() % (sizeof wire::kCodeAlphabet - 1)];
    const auto refused = WrongCode(port, code);
    if (!refused) {
      std::fprintf(stderr, "guesses: no refusal\n");
      break;
    }
    if (refused->first == wire::Refusal::NoRoom) {
      ++answered;
      if (clock < 60'000) ++answeredFirstMinute;
    } else if (refused->first == wire::Refusal::TooManyGuesses) {
      ++waits;
      const uint64_t ms = std::max<uint64_t>(1, refused->second) * 1000;
      if (HttpPost(port, "/test/clock?advance=" + std::to_string(ms)) != 200) break;
      clock += ms;
    } else {
      std::fprintf(stderr, "guesses: refused with %d\n", int(refused->first));
      break;
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const double minutes = double(std::max<uint64_t>(clock, 60'000)) / 60'000;
  std::printf(
      "wrong codes: %llu answered in %.1f minutes of the test clock (%llu in the first), %llu "
      "waits\n",
      (unsigned long long)answered, minutes, (unsigned long long)answeredFirstMinute,
      (unsigned long long)waits);
  std::printf("server_guesses_per_min_per_address: %.2f /min\n", double(answered) / minutes);
  std::fflush(stdout);
}

// Options for a server that every simulated peer reaches from the one loopback address.
const std::vector<std::string> kHoldOptions = {"--max-rooms",
                                               "10000",
                                               "--max-connections-per-address",
                                               "100000",
                                               "--max-rooms-per-address",
                                               "100000",
                                               "--rooms-per-minute",
                                               "100000"};

struct Level {
  int rooms = 0;
  double cpu = 0, rssPer100 = 0, p99 = 0, max = 0, steps = 0, natsCpu = 0;
  double usPerMessage = 0;  // the servers' cpu for each message they sent the peers
};
// The last level held, and the first one not (its rooms 0 when every level was held).
struct Held : Level {
  Level missed;
  bool peersBehind = false;  // at the level missed
};

// Rooms of kPeers simulated peers in rising numbers, each level held `holdS` with every step
// in time, until a level is not: the last level held. The ladder starts low so that a busy
// machine still gives a figure to compare. Rooms are made on the servers in turn and
// each room's peers spread over all of them (one server: all there). `nats` (0 for none) is a
// process whose CPU is counted apart.
Held HoldRooms(const char* label, const std::vector<std::pair<pid_t, uint16_t>>& servers,
               pid_t nats, rlim_t files, int holdS) {
  wire::Hello make;
  make.tables = wire::TablesDigest(tekervo::kSinDegrees, tekervo::kCosDegrees);
  make.make = true;
  make.screenWidth = 1800;
  make.screenHeight = 1080;

  std::vector<uint16_t> ports;
  for (const auto& s : servers) ports.push_back(s.second);
  const auto usage = [&servers] {
    Usage u;
    for (const auto& s : servers) {
      const Usage one = ServerUsage(s.first);
      u.cpuSeconds += one.cpuSeconds;
      u.rssMb += one.rssMb;
    }
    return u;
  };
  Driver driver(ports, 10);
  const double rssEmpty = usage().rssMb;
  Held held;
  for (int rooms : {25, 50, 100, 250, 500, 750, 1000, 1250, 1500, 2000}) {
    if (uint64_t(rooms) * kPeers * 2 * servers.size() + 100 > files) break;
    // Makers first, then the rest join each room by its code.
    const size_t first = driver.peers.size();
    for (int r = int(first) / kPeers; r < rooms; ++r) driver.Add(r, make, size_t(r));
    const size_t makers = driver.peers.size();
    driver.Play(2s);
    for (size_t m = first; m < makers; ++m) {
      if (!driver.peers[m].welcomed) continue;
      wire::Hello join = make;
      join.make = false;
      join.code = driver.peers[m].code;
      const int room = driver.peers[m].room;
      for (int i = 1; i < kPeers; ++i) driver.Add(room, join, size_t(room + i));
    }
    driver.Play(3s);

    driver.late = {};
    driver.received = driver.lateTicks = 0;
    driver.measuring = true;
    const Usage before = usage();
    const double natsBefore = nats > 0 ? ServerUsage(nats).cpuSeconds : 0;
    const double selfBefore = SelfCpuSeconds();
    const auto start = Steady::now();
    driver.Play(std::chrono::seconds(holdS));
    const double wall = std::chrono::duration<double>(Steady::now() - start).count();
    const Usage after = usage();
    const double natsCpu = nats > 0 ? 100 * (ServerUsage(nats).cpuSeconds - natsBefore) / wall : 0;
    const double clients = 100 * (SelfCpuSeconds() - selfBefore) / wall;
    driver.measuring = false;

    const double cpu = 100 * (after.cpuSeconds - before.cpuSeconds) / wall;
    // At least a step each stepMs for every peer; input brings more.
    const double expected = double(rooms) * kPeers * wall * 1000 / driver.StepMs();
    const double p99 = driver.late.Percentile(0.99), max = driver.late.Percentile(1.0);
    const double stepsPerPeer = double(driver.late.count) / (double(rooms) * kPeers * wall);
    const double usPerMessage = 1e6 * (after.cpuSeconds - before.cpuSeconds) /
                                double(std::max<uint64_t>(1, driver.received));
    std::printf(
        "%srooms %d: server cpu %.1f %% (%.2f %% per 100 rooms, %.2f us a message sent), rss %.1f "
        "MB; steps %.0f a second a peer (step %d ms), %.1f%% of the grid's %.0f, late p50 %.1f "
        "p99 %.1f max %.1f ms, %llu over %.0f ms; failures %llu; the simulated peers' cpu %.1f "
        "%%, %llu ticks late",
        label, rooms, cpu, cpu * 100 / rooms, usPerMessage, after.rssMb, stepsPerPeer,
        driver.StepMs(), 100 * double(driver.late.count) / expected, expected,
        driver.late.Percentile(0.5), p99, max, (unsigned long long)driver.late.Over(kOnTimeMs),
        kOnTimeMs, (unsigned long long)driver.failures, clients,
        (unsigned long long)driver.lateTicks);
    if (nats > 0) std::printf("; nats-server cpu %.1f %%", natsCpu);
    std::printf("\n");
    // Held: every step came, 99% of them within 10 ms of the earliest, and the servers kept
    // within one core each. (The simulated peers share the machine: a late one may be theirs.)
    const bool ok = driver.failures == 0 && driver.late.count >= 0.98 * expected &&
                    p99 <= kOnTimeMs && cpu < 100 * double(servers.size());
    const Level level{rooms,   cpu,         (after.rssMb - rssEmpty) * 100 / rooms,
                      p99,     max,         stepsPerPeer,
                      natsCpu, usPerMessage};
    if (!ok) {
      held.missed = level;
      // A level missed where the peers had no time left says nothing of the server.
      held.peersBehind = clients >= 90 || double(driver.lateTicks) > 0.02 * holdS * 20;
      if (held.peersBehind)
        std::printf(
            "%srooms %d: the simulated peers could not keep up (%.1f %% of their core, %llu "
            "of %d ticks late), so the ladder ends below what the server might hold\n",
            label, rooms, clients, (unsigned long long)driver.lateTicks, holdS * 20);
      std::fflush(stdout);
      break;
    }
    std::fflush(stdout);
    static_cast<Level&>(held) = level;
  }
  return held;
}

// Waits up to `span` for `pid` to end, then kills it: whether it ended by itself, with 0.
bool Reap(pid_t pid, std::chrono::seconds span) {
  int status = 0;
  const auto deadline = Steady::now() + span;
  while (Steady::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// A server that does not end within 10 s of being told is killed.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  Reap(pid, 10s);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits up to 20 s for `what` in the file at `path`; says so on stderr when it never came.
bool WaitForLine(const std::string& path, const std::string& what, const char* whose) {
  const auto deadline = Steady::now() + 20s;
  while (Steady::now() < deadline) {
    if (ReadFile(path).find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  std::fprintf(stderr, "expected %s to say \"%s\" within 20 s; its log:\n%s\n", whose, what.c_str(),
               ReadFile(path).c_str());
  return false;
}

// Two servers of a cluster through one nats-server with JetStream (its store in a temporary
// folder), all on the loopback, held as one server's rooms are; all stopped again.
std::optional<Held> ClusterRooms(const std::string& label, const std::string& server, rlim_t files,
                                 int holdS) {
  char folder[] = "/tmp/tekervo-server-bench-XXXXXX";
  if (!mkdtemp(folder)) return std::nullopt;
  const std::string dir = folder, natsLog = dir + "/nats.log";
  std::optional<Held> held;
  pid_t nats = -1;
  std::vector<std::pair<pid_t, uint16_t>> servers;
  [&] {
    std::vector<std::string> args = {
        "/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", "-1", "-js", "-sd", dir + "/store"};
    const int log = open(natsLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    nats = Spawn(args, log, log);
    close(log);
    const std::string listening = "Listening for client connections on 127.0.0.1:";
    if (nats <= 0 || !WaitForLine(natsLog, "Server is ready", "nats-server")) return;
    const std::string text = ReadFile(natsLog);
    const size_t at = text.find(listening);
    if (at == std::string::npos) return;
    const std::string url =
        "nats://127.0.0.1:" + std::to_string(std::atoi(text.c_str() + at + listening.size()));
    for (int i = 0; i < 2; ++i) {
      const std::string log = dir + "/server" + std::to_string(i) + ".log";
      std::vector<std::string> options = kHoldOptions;
      options.insert(options.end(), {"--nats", url});
      servers.push_back(StartServer(server, options, log));
      if (servers.back().first <= 0 || !WaitForLine(log, "NATS: streams ready", "a server")) return;
    }
    held = HoldRooms(label.c_str(), servers, nats, files, holdS);
  }();
  for (const auto& s : servers) Stop(s.first);
  Stop(nats);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return held;
}

// What the slow peers did, together.
struct SlowCounts {
  uint64_t failures = 0;  // could not connect, or were not welcomed
  uint64_t presses = 0;   // by peers the server still had
  uint64_t full = 0;      // of those, found their peer's queue full
};

// A peer that reads until it is welcomed to its room, then stops reading and goes on pressing
// keys: what the server has for it piles up in its socket and then in the server, until the
// server drops it. Its queue is short, so that a peer the server takes nothing from costs the
// bench nothing; a press that finds it full is counted.
class SlowPeer : public std::enable_shared_from_this<SlowPeer> {
 public:
  SlowPeer(asio::io_context& io, SlowCounts& counts) : ws_(io), counts_(counts) {}
  void Start(const tcp::endpoint& to, const wire::Hello& hello) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.open(to.protocol(), ec);
    // A small window, so that what it leaves unread reaches the server soon.
    if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    beast::get_lowest_layer(ws_).async_connect(
        to, [self = shared_from_this(), hello](beast::error_code ec) {
          if (ec) return self->Fail();
          self->ws_.binary(true);
          self->ws_.async_handshake("127.0.0.1", "/room", [self, hello](beast::error_code ec) {
            if (ec) return self->Fail();
            self->Queue(wire::Encode(hello));
            self->ReadToWelcome(16);
          });
        });
  }
  void Press(uint8_t key) {
    if (!welcomed || dropped) return;
    ++counts_.presses;
    if (out_.size() + 2 > kMostQueued) return void(++counts_.full);
    Queue(wire::Encode(wire::InputMessage{wire::Input::KeyDown, key}));
    Queue(wire::Encode(wire::InputMessage{wire::Input::KeyUp, key}));
  }
  bool welcomed = false;
  std::optional<Steady::time_point> dropped;  // when a write failed: the server let it go
  std::string code;

 private:
  static constexpr size_t kMostQueued = 64;
  void Fail() {
    if (!failed_) ++counts_.failures;
    failed_ = true;
  }
  // What comes before the welcome, at most `left` messages; then nothing more.
  void ReadToWelcome(int left) {
    ws_.async_read(in_, [self = shared_from_this(), left](beast::error_code ec, size_t) {
      if (ec) return self->Fail();
      const auto data = self->in_.cdata();
      const auto m = wire::DecodeServer({static_cast<const uint8_t*>(data.data()), data.size()}, 0);
      self->in_.clear();
      if (const auto* w = m ? std::get_if<wire::Welcome>(&*m) : nullptr) {
        self->welcomed = true;
        self->code = w->code;
        return;
      }
      if (!m || std::holds_alternative<wire::Refuse>(*m) || left <= 1) return self->Fail();
      self->ReadToWelcome(left - 1);
    });
  }
  void Queue(wire::Bytes bytes) {
    out_.push_back(std::move(bytes));
    Write();
  }
  void Write() {
    if (writing_ || out_.empty() || dropped || failed_) return;
    writing_ = true;
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec && self->welcomed) return void(self->dropped = Steady::now());
                      if (ec) return self->Fail();
                      self->out_.pop_front();
                      self->Write();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  SlowCounts& counts_;
  beast::flat_buffer in_;
  std::deque<wire::Bytes> out_;
  bool writing_ = false;
  bool failed_ = false;
};

using Crowd = std::vector<std::shared_ptr<SlowPeer>>;

// Runs `io` until every one of `peers` is welcomed, one fails, or 30 s have passed.
bool AwaitWelcomes(asio::io_context& io, const Crowd& peers, const SlowCounts& counts) {
  const auto all = [&peers] {
    return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->welcomed; });
  };
  const auto deadline = Steady::now() + 30s;
  while (!all() && counts.failures == 0 && Steady::now() < deadline) io.run_for(50ms);
  return all();
}

// `rooms` makers, then three joiners a room by the code each maker was welcomed with: all of
// them welcomed, or none (having said why).
Crowd JoinSlowly(asio::io_context& io, const tcp::endpoint& to, SlowCounts& counts, int rooms) {
  wire::Hello make;
  make.tables = wire::TablesDigest(tekervo::kSinDegrees, tekervo::kCosDegrees);
  make.make = true;
  make.screenWidth = 1800;
  make.screenHeight = 1080;
  Crowd peers;
  for (int r = 0; r < rooms; ++r) {
    peers.push_back(std::make_shared<SlowPeer>(io, counts));
    peers.back()->Start(to, make);
  }
  if (AwaitWelcomes(io, peers, counts)) {
    wire::Hello join = make;
    join.make = false;
    for (int r = 0; r < rooms; ++r) {
      join.code = peers[size_t(r)]->code;
      for (int i = 1; i < kPeers; ++i) {
        peers.push_back(std::make_shared<SlowPeer>(io, counts));
        peers.back()->Start(to, join);
      }
    }
  }
  if (AwaitWelcomes(io, peers, counts) && peers.size() == size_t(rooms * kPeers)) return peers;
  const auto welcomed =
      std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->welcomed; });
  std::printf(
      "slow peers FAILED: %lld of %d welcomed to their rooms within 30 s, %llu could not "
      "connect or were turned away\n",
      (long long)welcomed, rooms * kPeers, (unsigned long long)counts.failures);
  return {};
}

// How many sockets `pid` holds open.
int Sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(fd.path(), unreadable).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// The bench stops a phase whose own memory passes this: a queue of its own that grows without
// bound would be its fault, never a figure.
constexpr double kMostOwnMb = 1024;

// How the slow peers kept their pace.
struct Pace {
  uint64_t ticks = 0, late = 0;  // late: began a tick or more behind
  double worstMs = 0;
  double serverMostMb = 0, ownMostMb = 0;
  bool overMemory = false;
  Steady::time_point start = Steady::now();
};

// Each 50 ms tick, keys pressed across the peers at `keysPerSecond` each, for `span`, with the
// server's memory and the bench's own looked at every second. (The kernel's high-water mark of
// a process is brought up to date only at some frees, so it can lag what was looked at.)
Pace PressAway(asio::io_context& io, const Crowd& peers, pid_t server, double keysPerSecond,
               std::chrono::seconds span) {
  constexpr auto kTick = 50ms;
  const int presses = int(keysPerSecond * double(peers.size()) * 0.05 + 0.5);
  std::uniform_int_distribution<size_t> pick(0, peers.size() - 1);
  std::mt19937 random(11);
  Pace pace;
  const auto end = pace.start + span;
  auto next = pace.start, nextSecond = pace.start + 1s;
  while (Steady::now() < end && pace.ticks < uint64_t(span / kTick) + 1) {
    const auto behind = Steady::now() - next;
    pace.worstMs =
        std::max(pace.worstMs, std::chrono::duration<double, std::milli>(behind).count());
    // A tick missed is counted, not made up for with a burst.
    if (behind >= kTick) {
      ++pace.late;
      next = Steady::now();
    }
    ++pace.ticks;
    for (int i = 0; i < presses; ++i) peers[pick(random)]->Press(uint8_t('A' + i % 26));
    next += kTick;
    io.poll();  // what is ready, even when the next tick is already due
    io.run_until(next);
    if (Steady::now() < nextSecond) continue;
    nextSecond += 1s;
    pace.serverMostMb = std::max(pace.serverMostMb, ServerUsage(server).rssMb);
    pace.ownMostMb = std::max(pace.ownMostMb, OwnRssMb().first);
    pace.overMemory = pace.ownMostMb > kMostOwnMb;
    if (pace.overMemory) break;
  }
  return pace;
}

// 1,000 peers in rooms of four that read until they are welcomed, then stop reading and keep
// pressing keys for `span`: the server's RSS at the end and the most it had on the way, beside
// the bench's own. False, having said why, when the peers were not all welcomed or could not
// keep their pace, since the figures would then be of something else.
bool SlowPeers(const std::string& server, std::chrono::seconds span) {
  constexpr int kRooms = 250;
  constexpr double kKeysPerSecond = 10;
  const auto [pid, port] =
      StartServer(server, {"--max-connections-per-address", "2000", "--max-rooms-per-address",
                           "1000", "--rooms-per-minute", "1000", "--max-rate", "1000"});
  if (pid <= 0) {
    std::printf("slow peers FAILED: cannot start %s\n", server.c_str());
    return false;
  }
  const double rssEmpty = ServerUsage(pid).rssMb;
  asio::io_context io{1};
  // The peers wait on nothing once welcomed: without this the loop would run out of work and
  // stop, and every later run would return at once, doing nothing.
  auto work = asio::make_work_guard(io);
  SlowCounts counts;
  const Crowd peers =
      JoinSlowly(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), counts, kRooms);
  const int socketsAtStart = Sockets(pid);
  const Pace pace = peers.empty() ? Pace{} : PressAway(io, peers, pid, kKeysPerSecond, span);
  Usage end = ServerUsage(pid);
  end.peakMb = std::max(end.peakMb, pace.serverMostMb);
  const int socketsAtEnd = Sockets(pid);
  Stop(pid);
  if (peers.empty()) return false;

  std::vector<double> dropped;
  for (const auto& p : peers)
    if (p->dropped)
      dropped.push_back(std::chrono::duration<double>(*p->dropped - pace.start).count());
  std::sort(dropped.begin(), dropped.end());
  std::printf(
      "slow peers: %zu of %zu welcomed in %d rooms, the server holding %d sockets (its listener "
      "among them); after %lld s "
      "of not reading, each pressing %.0f keys a second: server rss %.1f MB (%.1f MB empty, at "
      "most %.1f MB), %zu dropped by the server",
      peers.size(), peers.size(), kRooms, socketsAtStart, (long long)span.count(), kKeysPerSecond,
      end.rssMb, rssEmpty, end.peakMb, dropped.size());
  if (!dropped.empty())
    std::printf(" (the first after %.1f s, the last after %.1f s)", dropped.front(),
                dropped.back());
  std::printf(", %d of its sockets left\n", socketsAtEnd);
  std::printf(
      "slow peers' pace: %llu ticks of 50 ms, %llu began a tick late (the worst %.0f ms "
      "behind); %llu presses, %llu found their queue full; the bench's rss at most %.1f MB\n",
      (unsigned long long)pace.ticks, (unsigned long long)pace.late, pace.worstMs,
      (unsigned long long)counts.presses, (unsigned long long)counts.full, pace.ownMostMb);
  if (pace.overMemory) {
    std::printf("slow peers FAILED: the bench's own memory passed %.0f MB\n", kMostOwnMb);
    return false;
  }
  if (socketsAtStart < int(peers.size())) {
    std::printf("slow peers FAILED: the server held %d sockets for %zu peers welcomed\n",
                socketsAtStart, peers.size());
    return false;
  }
  if (pace.late > pace.ticks / 50 || counts.full > counts.presses / 100) {
    std::printf(
        "slow peers FAILED: the simulated peers could not keep up (%llu of %llu ticks "
        "late, %llu of %llu presses found a full queue), so no figure\n",
        (unsigned long long)pace.late, (unsigned long long)pace.ticks,
        (unsigned long long)counts.full, (unsigned long long)counts.presses);
    return false;
  }
  std::printf("server_rss_mb_1000_slow_peers_60s: %.1f MB\n", end.rssMb);
  std::printf("server_rss_mb_1000_slow_peers_peak: %.1f MB\n", end.peakMb);
  std::printf("server_bench_rss_mb_slow_peers_peak: %.1f MB\n", pace.ownMostMb);
  std::fflush(stdout);
  return true;
}

// The floor under a message's cost: what the send floor program measures, run now.
struct SendCost {
  double batched = 0, waking = 0;  // us a send, drained in batches; waking its reader
};

// Runs the send floor program, passing on what it says; its figures, or nothing (having said why).
std::optional<SendCost> SendFloor() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = Spawn({TEKERVO_SEND_FLOOR}, out[1], -1);
  close(out[1]);
  const std::string text = pid > 0 ? ReadWithin(out[0], 60s) : "";
  close(out[0]);
  const bool ended = pid > 0 && Reap(pid, 5s);
  SendCost cost;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("send_floor_us_batched: ", 0) == 0)
      cost.batched = std::atof(line.c_str() + 23);
    else if (line.rfind("send_floor_us_waking: ", 0) == 0)
      cost.waking = std::atof(line.c_str() + 22);
    else
      std::printf("%s\n", line.c_str());
  }
  if (ended && cost.batched > 0 && cost.waking > 0) return cost;
  std::printf("send floor FAILED: %s did not give its figures\n", TEKERVO_SEND_FLOOR);
  return std::nullopt;
}

// Of two ladders, the one reported: the one that held more rooms, of two alike the one whose
// servers took less cpu.
const Held& Better(const Held& a, const Held& b) {
  if (a.rooms != b.rooms) return a.rooms > b.rooms ? a : b;
  return a.cpu <= b.cpu ? a : b;
}

void PrintHeld(const char* name, const Held& a, const Held& b) {
  const Held& best = Better(a, b);
  std::printf("%s: %d rooms (the better of two ladders, ladder %d: %d and %d rooms, spread %d)\n",
              name, best.rooms, &best == &a ? 1 : 2, a.rooms, b.rooms, std::abs(a.rooms - b.rooms));
  std::printf("%s_spread: %d rooms\n", name, std::abs(a.rooms - b.rooms));
}

// On a busy machine even the first level may miss: what it measured is still comparable.
void PrintMissed(const char* name, const Held& h) {
  if (h.missed.rooms)
    std::printf("%s_missed_at: %d rooms (cpu %.1f %%, step late p99 %.1f ms%s)\n", name,
                h.missed.rooms, h.missed.cpu, h.missed.p99,
                h.peersBehind ? "; the simulated peers could not keep up" : "");
}

void PrintServer(const Held& a, const Held& b, const std::optional<SendCost>& floor) {
  PrintHeld("server_rooms_held", a, b);
  const Held& held = Better(a, b);
  std::printf("server_cpu_pct: %.1f %%\n", held.cpu);
  std::printf("server_cpu_pct_per_100_rooms: %.2f %%\n",
              held.rooms ? held.cpu * 100 / held.rooms : 0.0);
  std::printf("server_steps_per_s_per_peer: %.1f\n", held.steps);
  std::printf("server_rss_mb_per_100_rooms: %.2f MB\n", held.rssPer100);
  std::printf("server_step_late_ms_p99: %.1f ms\n", held.p99);
  std::printf("server_step_late_ms_max: %.1f ms\n", held.max);
  PrintMissed("server_rooms", held);
  // At the level held, or where none was, the one missed.
  const Level& at = held.rooms ? held : held.missed;
  if (floor) {
    std::printf("send_floor_us_batched: %.2f us\n", floor->batched);
    std::printf("send_floor_us_waking: %.2f us\n", floor->waking);
    std::printf(
        "server_us_per_message: %.2f us (at %d rooms; %.2f times a send drained in "
        "batches, %.2f times a send that wakes its reader)\n",
        at.usPerMessage, at.rooms, at.usPerMessage / floor->batched,
        at.usPerMessage / floor->waking);
    std::printf("server_us_per_message_to_floor: %.2f\n", at.usPerMessage / floor->batched);
  } else {
    std::printf("server_us_per_message: %.2f us (at %d rooms; no floor)\n", at.usPerMessage,
                at.rooms);
  }
}

// Beside the one server's of this run: the same peers and keys, half of each room piped.
void PrintCluster(const Held& a, const Held& b, const Held& one) {
  PrintHeld("cluster_rooms_held", a, b);
  const Held& held = Better(a, b);
  std::printf("cluster_cpu_pct: %.1f %% (both servers; one server: %.1f %%)\n", held.cpu, one.cpu);
  std::printf("cluster_nats_cpu_pct: %.1f %%\n", held.natsCpu);
  std::printf("cluster_rss_mb_per_100_rooms: %.2f MB (both servers; one server: %.2f MB)\n",
              held.rssPer100, one.rssPer100);
  std::printf("cluster_step_late_ms_p99: %.1f ms (one server: %.1f ms)\n", held.p99, one.p99);
  PrintMissed("cluster_rooms", held);
  if (held.missed.rooms)
    std::printf("cluster_nats_cpu_pct_missed_at: %.1f %%\n", held.missed.natsCpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : TEKERVO_SERVER;
  const int holdS =
      std::getenv("TEKERVO_SERVER_BENCH_S") ? std::atoi(std::getenv("TEKERVO_SERVER_BENCH_S")) : 30;
  // The slow peers' phase lasts 60 s unless the levels' time is set (for a shorter run).
  const int slowS = std::getenv("TEKERVO_SERVER_BENCH_S") ? holdS : 60;
  // Every peer is two descriptors on this machine, one here and one in the server.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (std::getenv("TEKERVO_SERVER_BENCH_SLOW_ONLY"))
    return SlowPeers(server, std::chrono::seconds(slowS)) ? 0 : 1;

  // A level the machine misses on one ladder it may hold on the next: each ladder is climbed
  // twice, on fresh servers, and the better reported beside both.
  std::array<Held, 2> one;
  for (int run = 0; run < 2; ++run) {
    const auto started = StartServer(server, kHoldOptions);
    if (started.first <= 0) {
      std::printf("server_bench FAILED: cannot start %s\n", server.c_str());
      return 1;
    }
    const std::string label = "ladder " + std::to_string(run + 1) + ": ";
    one[size_t(run)] = HoldRooms(label.c_str(), {started}, 0, files.rlim_cur, holdS);
    Stop(started.first);
  }
  std::vector<std::string> failed;
  const std::optional<SendCost> floor = SendFloor();
  if (!floor) failed.push_back("the send floor");
  std::array<std::optional<Held>, 2> cluster;
  for (int run = 0; run < 2; ++run) {
    const std::string label = "cluster of 2, ladder " + std::to_string(run + 1) + ": ";
    cluster[size_t(run)] = ClusterRooms(label, server, files.rlim_cur, holdS);
  }
  if (!cluster[0] || !cluster[1]) failed.push_back("a cluster of two could not be started");
  Guesses(server);

  std::printf("\nSummary\n");
  std::printf(
      "reported: of each two ladders the better (more rooms held, then less cpu), and the "
      "figures below a rooms held are that ladder's\n");
  PrintServer(one[0], one[1], floor);
  if (cluster[0] && cluster[1]) PrintCluster(*cluster[0], *cluster[1], Better(one[0], one[1]));
  const Held& held = Better(one[0], one[1]);
  std::printf("budget_server_rooms_held: %s\n", held.rooms >= 1000 ? "ok" : "MISSED");
  std::printf("budget_server_cpu_pct_per_100_rooms: %s\n",
              held.rooms && held.cpu * 100 / held.rooms <= 10 ? "ok" : "MISSED");
  std::fflush(stdout);
  if (!SlowPeers(server, std::chrono::seconds(slowS))) failed.push_back("the slow peers");
  std::printf("server_bench_rss_mb_peak: %.1f MB\n", OwnRssMb().second);
  if (!failed.empty()) {
    std::string all;
    for (const auto& f : failed) all += (all.empty() ? "" : "; ") + f;
    std::printf("server_bench FAILED: %s\n", all.c_str());
    return 1;
  }
  return 0;
}
