// The floor under the room server's cost a message: 12-byte messages (a step's frame) sent round
// 1,000 loopback connections by one thread as fast as it can, first to a reader that drains them
// in batches, then to readers that sleep until a message comes, so that each send wakes one. A
// send's cost is the sending thread's CPU time over the sends; the loopback delivers within the
// send, so that is counted too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnections = 1000;
constexpr size_t kMessage = 12;
constexpr auto kSpan = 2s;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The sender keeps the core it is on, and the readers run on the others: a reader woken on the
// sender's core would wait for it, and be woken once for many sends. The others, or nothing when
// there are none.
std::optional<cpu_set_t> PinSender() {
  cpu_set_t all, here;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return std::nullopt;
  CPU_ZERO(&here);
  CPU_SET(sched_getcpu(), &here);
  CPU_XOR(&all, &all, &here);
  if (CPU_COUNT(&all) == 0 || sched_setaffinity(0, sizeof here, &here) != 0) return std::nullopt;
  return all;
}

struct Ends {
  std::vector<int> sending, receiving;
  ~Ends() {
    for (int fd : sending) close(fd);
    for (int fd : receiving) close(fd);
  }
};

// `n` connections on the loopback; the sending ends without Nagle's delay and non-blocking, as
// the server's are.
bool Connect(Ends& ends, int n) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    close(listener);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ends.sending.push_back(s);
    if (connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) break;
    const int r = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (r < 0) break;
    ends.receiving.push_back(r);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  close(listener);
  return int(ends.receiving.size()) == n;
}

// Reads the connections on one epoll: in batches, a sleep of a millisecond between them, or
// sleeping in the wait until something comes.
class Reader {
 public:
  Reader(std::span<const int> fds, bool batches, std::optional<cpu_set_t> away)
      : batches_(batches), events_(std::min<size_t>(fds.size(), 1024)) {
    epoll_ = epoll_create1(0);
    for (int fd : fds) {
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = uint64_t(fd)}};
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    thread_ = std::thread([this, away] {
      if (away) sched_setaffinity(0, sizeof *away, &*away);
      Run();
    });
  }
  ~Reader() {
    Stop();
    thread_.join();
    close(epoll_);
  }
  // Ends the reading within its next wait, without waiting for it.
  void Stop() { stop_ = true; }
  uint64_t Bytes() const { return bytes_; }
  // Sleeps the reader has been woken from so far.
  uint64_t Wakes() const { return wakes_; }
  bool Failed() const { return failed_; }

 private:
  void Run() {
    char buffer[65536];
    rusage usage{};
    while (!stop_) {
      if (batches_) std::this_thread::sleep_for(1ms);
      const int n = epoll_wait(epoll_, events_.data(), int(events_.size()), batches_ ? 0 : 50);
      for (int i = 0; i < n; ++i) {
        const ssize_t got = recv(int(events_[size_t(i)].data.u64), buffer, sizeof buffer, 0);
        if (got > 0) bytes_ += uint64_t(got);
        if (got == 0 || (got < 0 && errno != EAGAIN)) failed_ = true;
      }
      getrusage(RUSAGE_THREAD, &usage);
      wakes_ = uint64_t(usage.ru_nvcsw);
    }
  }

  bool batches_;
  std::vector<epoll_event> events_;
  int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0}, wakes_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// One reader for all the connections, draining them in batches; or one for each, which has the
// time of a round of sends to fall asleep again before its next message comes. (A reader shared
// by a few connections is still waking when their next messages come, and takes them together.)
class Readers {
 public:
  Readers(const std::vector<int>& fds, bool batches, std::optional<cpu_set_t> away) {
    const size_t share = batches ? fds.size() : 1;
    for (size_t i = 0; i < fds.size(); i += share)
      readers_.push_back(std::make_unique<Reader>(
          std::span(fds).subspan(i, std::min(share, fds.size() - i)), batches, away));
  }
  ~Readers() {
    for (auto& r : readers_) r->Stop();
  }
  uint64_t Bytes() const { return Sum(&Reader::Bytes); }
  uint64_t Wakes() const { return Sum(&Reader::Wakes); }
  bool Failed() const {
    return std::any_of(readers_.begin(), readers_.end(), [](auto& r) { return r->Failed(); });
  }

 private:
  uint64_t Sum(uint64_t (Reader::*what)() const) const {
    uint64_t n = 0;
    for (const auto& r : readers_) n += (*r.*what)();
    return n;
  }
  std::vector<std::unique_ptr<Reader>> readers_;
};

struct Floor {
  uint64_t sends = 0, full = 0;
  double cpuUs = 0, wallUs = 0, wakesPerSend = 0;
};

// Sends round the connections for kSpan (and at most 100 million sends), then waits up to 2 s
// for the readers to have everything; nothing when something was lost.
std::optional<Floor> Measure(const Ends& ends, bool batches, std::optional<cpu_set_t> away) {
  Readers readers(ends.receiving, batches, away);
  const char message[kMessage] = {char(0x82), char(kMessage - 2)};
  Floor f;
  const uint64_t wakesBefore = readers.Wakes();
  const double cpuBefore = ThreadCpuSeconds();
  const auto start = Steady::now();
  for (int round = 0; round < 100'000 && Steady::now() < start + kSpan; ++round) {
    for (int fd : ends.sending) {
      const ssize_t n = send(fd, message, kMessage, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == ssize_t(kMessage)) {
        ++f.sends;
      } else if (n < 0 && errno == EAGAIN) {
        ++f.full;
      } else {
        return std::nullopt;
      }
    }
  }
  f.cpuUs = 1e6 * (ThreadCpuSeconds() - cpuBefore) / double(f.sends);
  f.wallUs = 1e6 * std::chrono::duration<double>(Steady::now() - start).count() / double(f.sends);
  const auto deadline = Steady::now() + 2s;
  while (readers.Bytes() < f.sends * kMessage && Steady::now() < deadline)
    std::this_thread::sleep_for(1ms);
  f.wakesPerSend = double(readers.Wakes() - wakesBefore) / double(f.sends);
  if (readers.Failed() || readers.Bytes() != f.sends * kMessage) return std::nullopt;
  return f;
}

}  // namespace

int main() {
  // Two descriptors a connection.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  Ends ends;
  if (!Connect(ends, kConnections)) {
    std::printf("send floor FAILED: %zu of %d loopback connections made\n", ends.receiving.size(),
                kConnections);
    return 1;
  }
  const auto away = PinSender();
  const auto batched = Measure(ends, true, away);
  const auto waking = batched ? Measure(ends, false, away) : std::nullopt;
  if (!waking) {
    std::printf("send floor FAILED: a send failed, or the readers did not get every byte sent\n");
    return 1;
  }
  const auto line = [](const char* how, const Floor& f) {
    std::printf(
        "send floor, %s: %llu sends of %zu bytes round %d connections, %.2f us of cpu "
        "each (%.2f us of wall time), the readers woken %.2f times a send, %llu found a "
        "full socket\n",
        how, (unsigned long long)f.sends, kMessage, kConnections, f.cpuUs, f.wallUs, f.wakesPerSend,
        (unsigned long long)f.full);
  };
  line("drained in batches", *batched);
  line("each waking its reader", *waking);
  std::printf("send_floor_us_batched: %.2f us\n", batched->cpuUs);
  std::printf("send_floor_us_waking: %.2f us\n", waking->cpuUs);
  return 0;
}
