// How long a peer joining a room after an hour of play takes to catch up: the whole log played
// into a fresh game, frames unshown, until it stands where the room stands. The log is made up:
// seven players steering, firing and starting rounds at random, as fast as people press keys.
// After Google Benchmark's table it prints `online_catch_up_ms: N ms` and its budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "lockstep_host.h"
#include "rewind.h"
#include "session.h"
#include "sim_host.h"

using namespace tekervo;

namespace {

constexpr uint64_t kHourMs = 3600 * 1000;

struct Quiet : RoomConnection, RoomView {
  double NowMs() override {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Send(std::span<const uint8_t>) override {}
  void Pump(double) override {}
  void Reconnect() override {}
  void ShowField(const Game*) override {}
  void Present(const std::vector<Rect>&) override {}
  void ShowMenu(bool) override {}
  void ShowNewRoundPrompt(bool) override {}
  void ShowMode(int) override {}
  void ShowJoined(int, const ShownRow&) override {}
  void ShowWhoPlays(int, const ShownRow&) override {}
  void ShowInGame(int, const ShownRow&) override {}
  void ShowScore(int, const ShownRow&) override {}
  void OpenRules() override {}
  void CloseRules() override {}
  void ShowStatus(const std::string&) override {}
  void ShowInvite(const std::string&, size_t) override {}
};

// An hour of a room: one peer per player joins; keys are pressed and let go at random every few
// tens of milliseconds, shots fired, and Space pressed every few seconds, which starts the next
// round whenever one is waiting and a new game once the last has ended.
std::vector<wire::Event> HourOfPlay() {
  std::mt19937 rng(7);
  std::vector<wire::Event> log;
  static const int kKeys[kPlayers][3] = {
      {'1', 'Q', '2'},          {VK_CONTROL, VK_MENU, 'X'}, {'4', '5', 'R'},
      {'M', VK_OEM_COMMA, 'K'}, {VK_LEFT, VK_DOWN, VK_UP},  {VK_DIVIDE, VK_MULTIPLY, VK_SUBTRACT}};
  uint64_t t = 1;
  for (uint32_t peer = 1; peer <= 6; ++peer) log.push_back({t++, peer, wire::Input::Join, 0});
  std::uniform_int_distribution<int> gap(20, 120), player(0, 5), which(0, 9);
  uint64_t nextSpace = 500;
  while (t < kHourMs - 1000) {
    t += uint64_t(gap(rng));
    const int p = player(rng), w = which(rng);
    const uint32_t peer = uint32_t(p + 1);
    if (t >= nextSpace) {
      log.push_back({t, peer, wire::Input::KeyDown, VK_SPACE});
      log.push_back({t + 1, peer, wire::Input::KeyUp, VK_SPACE});
      nextSpace = t + 4000 + uint64_t(gap(rng)) * 40;  // rounds of some seconds
    } else if (w < 6) {  // steer for a while: in the menu the same key joins
      const uint8_t key = uint8_t(kKeys[p][w < 5 ? 0 : 1]);
      log.push_back({t, peer, wire::Input::KeyDown, key});
      log.push_back({t + 150, peer, wire::Input::KeyUp, key});
    } else if (w == 6) {
      log.push_back({t, peer, wire::Input::KeyDown, uint8_t(kKeys[p][2])});
      log.push_back({t + 1, peer, wire::Input::KeyUp, uint8_t(kKeys[p][2])});
    }
  }
  std::stable_sort(log.begin(), log.end(),
                   [](const wire::Event& a, const wire::Event& b) { return a.time < b.time; });
  return log;
}

double lastCatchUpMs = 0;

void BM_CatchUpAfterAnHour(benchmark::State& state) {
  const std::vector<wire::Event> log = HourOfPlay();
  for (auto _ : state) {
    Quiet quiet;
    Session session(quiet, quiet, TestSkull());
    session.JoinRoom("ABCDEF");
    session.Opened();
    const auto start = std::chrono::steady_clock::now();
    session.Received(wire::Encode(wire::Welcome{wire::kVersion, "ABCDEF", 7, 1, 1920, 1080, 10}));
    // The history in chunks, as the server sends it, then the first live step.
    uint64_t previous = 0;
    for (size_t i = 0; i < log.size(); i += 4096) {
      wire::Step chunk{true, 0, {}};
      chunk.events.assign(log.begin() + i, log.begin() + std::min(log.size(), i + 4096));
      chunk.through = chunk.events.back().time;
      while (i + chunk.events.size() < log.size() &&
             log[i + chunk.events.size()].time == chunk.through)
        chunk.events.push_back(log[i + chunk.events.size()]);
      i += chunk.events.size() - std::min<size_t>(chunk.events.size(), 4096);
      session.Received(wire::Encode(chunk, previous));
      previous = chunk.through;
    }
    session.Received(wire::Encode(wire::Step{false, kHourMs, {}}, previous));
    while (session.State() != Status::Playing || session.Now() < kHourMs) {
      session.Run();
      if (session.Ended()) state.SkipWithError("the session ended");
      if (session.Ended()) break;
    }
    lastCatchUpMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(lastCatchUpMs / 1000);
    state.counters["events"] = double(log.size());
  }
}
BENCHMARK(BM_CatchUpAfterAnHour)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[size_t(q * double(v.size() - 1))];
}

double roomRollbackP50 = 0, roomRollbackP99 = 0;

// The room's host at 4K with six players: the first ten minutes of the hour, the events of every
// eighth tick handed 29 ticks late, each going back about 30 ticks and playing forward again.
void BM_RoomRollback(benchmark::State& state) {
  constexpr int kTicks = 10 * 60 * 1000 / kTickMs, kLate = Rewind::kMaxTicks - 1;
  std::vector<wire::Event> log = HourOfPlay();
  std::erase_if(log, [](const wire::Event& e) { return e.time > uint64_t(kTicks) * kTickMs; });
  auto own = [](const wire::Event& e) { return int((e.time + kTickMs - 1) / kTickMs); };
  std::vector<double> samples;
  for (auto _ : state) {
    Quiet quiet;
    Session session(quiet, quiet, TestSkull());
    LockstepHost host(session, 9);
    host.Start(3840, 2160, TestSkull());
    host.KeepHistory();
    std::vector<wire::Event> held;
    for (const wire::Event& e : log) {
      if (own(e) % 8 == 0)
        held.push_back(e);
      else
        host.Append(e);
    }
    size_t next = 0;
    double total = 0;
    for (int k = 1; k <= kTicks; ++k) {
      for (; next < held.size() && own(held[next]) + kLate <= k; ++next) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!host.InsertLate(held[next])) state.SkipWithError("an event was refused");
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count();
        total += us;
        samples.push_back(us);
      }
      while (host.StepOnce(uint64_t(k) * kTickMs)) {
      }
      host.SettleAt(uint64_t(k) * kTickMs);
    }
    state.SetIterationTime(total * 1e-6);
  }
  roomRollbackP50 = Percentile(samples, 0.5);
  roomRollbackP99 = Percentile(samples, 0.99);
  state.counters["rollbacks"] = double(samples.size());
}
BENCHMARK(BM_RoomRollback)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nSummary\nonline_catch_up_ms: %.0f ms\n", lastCatchUpMs);
  std::printf("budget_online_catch_up_ms: %s\n", lastCatchUpMs <= 1000 ? "ok" : "MISSED");
  std::printf("room_rollback_us_p50_30_ticks_4k_6p: %.0f us\n", roomRollbackP50);
  std::printf("room_rollback_us_p99_30_ticks_4k_6p: %.0f us\n", roomRollbackP99);
}
