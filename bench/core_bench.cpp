// Benchmarks of the game core on the simulated host: the tick, frame composition and placement.
// After Google Benchmark's tables it prints one `name: value unit` line per figure, and budgets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "figures.h"
#include "internal.h"
#include "rewind.h"
#include "sim_host.h"

using namespace tekervo;
using namespace tekervo::bench;

namespace {

using Clock = std::chrono::steady_clock;

double NsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// The thread's own CPU time: a placement's worst case is the code's, not a preempted core's.
double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

double Median(std::vector<double> v) {
  return Percentile(std::move(v), 0.5);
}

struct Screen {
  const char* name;
  int width, height;
  int FieldWidth() const { return width - 120; }
};

constexpr Screen k1080p{"1080p", 1920, 1080};
constexpr Screen k4k{"4k", 3840, 2160};

// Seven players steering at random in the standard mode, firing now and then. A round that ends
// is followed at once by the next, without the countdown.
class Match {
 public:
  Match(const Screen& s, uint32_t seed) : sim_(s.FieldWidth(), s.height, seed), steer_(seed) {
    Game& g = sim_.game;
    g.CurrentMode = GameModes[1];
    g.ActivePlayerCount = kPlayers;
    sim_.host.panel2 = false;
    sim_.host.newRace = false;
    // Times the tick alone; the bullets' own timers run outside it, as they do in the game.
    static_cast<SimHost::Timer*>(g.Timer1)->onTick = [this] {
      const auto t0 = Clock::now();
      Timer1Timer(sim_.game);
      lastTickNs_ = NsSince(t0);
    };
    NewRound();
  }
  Match(const Match&) = delete;
  Match& operator=(const Match&) = delete;

  Game& game() { return sim_.game; }
  SimHost& host() { return sim_.host; }
  int rounds = 0;
  int bullets = 0;
  bool Playing() const { return sim_.game.Timer1->Enabled(); }

  // One 24 ms step of play; returns the tick's cost in ns, or a negative value if none ran.
  double Step() {
    if (!Playing()) NewRound();
    Game& g = sim_.game;
    for (int i = 1; i <= kPlayers; ++i) {
      TPlayer& p = g.Players[i];
      if (!p.InRound) continue;
      if (steer_() % 8 == 0) p.Turn = int8_t(int(steer_() % 3) - 1);
      if (steer_() % 150 == 0 && !p.HasBullet) {
        NewFegyver(g, i);
        bullets += p.HasBullet;
      }
    }
    lastTickNs_ = -1;
    sim_.host.RunFor(24);
    return lastTickNs_;
  }

  // Draws what the last tick drew once more, so the field is as dirty as a tick leaves it.
  void RedrawTick() {
    Game& g = sim_.game;
    for (int i = 1; i <= kPlayers; ++i) {
      TPlayer& p = g.Players[i];
      if (p.InRound) DrawSquare(g, RoundPos(p.X), RoundPos(p.Y), p.HeadBitmap);
      if (p.HasBullet && p.Bullet->FTimer->Enabled())
        FieldSprite(g, RoundPos(p.Bullet->X) - 9, RoundPos(p.Bullet->Y) - 9, p.BulletBitmap);
    }
  }

 private:
  void NewRound() {
    ++rounds;
    Game& g = sim_.game;
    for (int i = 1; i <= kPlayers; ++i)
      if (g.Players[i].HasBullet) DestroyBullet(g, i);
    UresImage(g, true, g.CurrentMode.Walls);
    for (int i = 1; i <= kPlayers; ++i) {
      g.Players[i].InRound = true;
      g.Players[i].Score = 5;  // enough to fire a few bullets
    }
    JatekosokatLerak(g);
    ClearTrail(g);
    g.Timer1->Tag = 0;
    g.Timer1->SetEnabled(true);
  }

  Sim sim_;
  std::mt19937 steer_;
  double lastTickNs_ = -1;
};

void BM_Tick(benchmark::State& state, Screen s) {
  Match m(s, 7);
  std::vector<double> samples;
  for (auto _ : state) {
    double ns;
    while ((ns = m.Step()) < 0) {
    }
    state.SetIterationTime(ns * 1e-9);
    samples.push_back(ns);
  }
  // What the play looked like: round length and how often a bullet was fired.
  state.counters["ticks_per_round"] = double(samples.size()) / m.rounds;
  state.counters["ticks_per_bullet"] = double(samples.size()) / std::max(1, m.bullets);
  Record(std::string("tick_ns_") + s.name, Median(samples), "ns");
}

void BM_ComposeFull(benchmark::State& state, Screen s) {
  Match m(s, 7);
  for (int i = 0; i < 200; ++i) m.Step();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    PaintBoxOnPaint(m.game());
    const double ns = NsSince(t0);
    state.SetIterationTime(ns * 1e-9);
    samples.push_back(ns);
  }
  Record(std::string("compose_full_ns_") + s.name, Median(samples), "ns");
}

void BM_ComposeDirty(benchmark::State& state, Screen s) {
  Match m(s, 7);
  std::vector<double> samples;
  for (auto _ : state) {
    // A tick in the middle of a round, not the one that ended it.
    do m.Step();
    while (!m.Playing());
    m.RedrawTick();
    const auto t0 = Clock::now();
    PaintBoxRajzol(m.game());
    const double ns = NsSince(t0);
    state.SetIterationTime(ns * 1e-9);
    samples.push_back(ns);
  }
  Record(std::string("compose_dirty_ns_") + s.name, Median(samples), "ns");
}

void BM_FrameMemcpy(benchmark::State& state) {
  const size_t pixels = size_t(3840) * 2160;
  std::vector<uint32_t> src(pixels, 0xff000000), dst(pixels, 0);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), pixels * sizeof(uint32_t));
    benchmark::ClobberMemory();
    const double ns = NsSince(t0);
    state.SetIterationTime(ns * 1e-9);
    samples.push_back(ns);
  }
  benchmark::DoNotOptimize(dst.data());
  Record("frame_memcpy_ns_4k", Median(samples), "ns");
}

// One 24 ms step, its bullets' and frame's work too, with its mark when the match is journalled.
double TimedStep(Match& m, Rewind* rewind) {
  const auto t0 = Clock::now();
  if (rewind) rewind->Mark();
  m.Step();
  return NsSince(t0);
}

// The same match played twice, once journalled: what keeping the field's old pixels and the
// state at every tick adds to a step.
void BM_Journal(benchmark::State& state) {
  Match plain(k4k, 7), journalled(k4k, 7);
  Rewind rewind(journalled.game());
  std::vector<double> plainNs, journalledNs, extraNs;
  for (auto _ : state) {
    const double a = TimedStep(plain, nullptr), b = TimedStep(journalled, &rewind);
    state.SetIterationTime(b * 1e-9);
    plainNs.push_back(a);
    journalledNs.push_back(b);
    extraNs.push_back(b - a);
  }
  if (FieldDigest(plain.game()) != FieldDigest(journalled.game()))
    state.SkipWithError("the journalled match played differently");
  Record("step_ns_4k_7p", Median(plainNs), "ns");
  Record("step_journalled_ns_4k_7p", Median(journalledNs), "ns");
  Record("journal_ns_per_tick_4k_7p", Median(extraNs), "ns");
}

// Back 30 ticks and forward again with other input, as a correction would, the replay's frames
// held for the one frame that follows (its composition is the host's, measured above).
void BM_Rollback(benchmark::State& state) {
  constexpr int kTicks = Rewind::kMaxTicks, kRollbacks = 600, kBetween = 7;
  Match m(k4k, 9);
  Rewind rewind(m.game());
  SimHost& host = m.host();
  std::array<SimHost::Saved, kTicks> hostAt;
  int tick = 0;
  auto step = [&] {
    rewind.Mark();
    host.Save(hostAt[size_t(tick++) % kTicks]);
    m.Step();
  };
  for (int i = 0; i < kTicks; ++i) step();
  std::vector<double> samples;
  double total = 0, flying = 0;
  for (auto _ : state) {
    for (int k = 0; k < kRollbacks; ++k) {
      for (int i = 0; i < kBetween; ++i) step();
      for (int i = 1; i <= kPlayers; ++i) flying += m.game().Players[i].HasBullet;
      host.holdFrames = true;
      const auto t0 = Clock::now();
      rewind.RollBack(kTicks);
      tick -= kTicks;
      host.Restore(hostAt[size_t(tick) % kTicks]);
      for (int i = 0; i < kTicks; ++i) step();
      const double ns = NsSince(t0);
      host.holdFrames = false;
      host.held.clear();
      total += ns;
      samples.push_back(ns / 1000);
    }
    state.SetIterationTime(total * 1e-9);
  }
  state.counters["bullets_flying"] = flying / kRollbacks;
  state.counters["p50_us"] = Median(samples);
  Record("rollback_us_p50_30_ticks_4k_7p", Median(samples), "us");
  Record("rollback_us_p99_30_ticks_4k_7p", Percentile(samples, 0.99), "us");
}

constexpr int kPlacements = 1000;

void BM_Placement(benchmark::State& state, Screen s) {
  Sim sim(s.FieldWidth(), s.height, 11);
  for (int i = 1; i <= kPlayers; ++i) sim.P(i).InRound = true;
  std::vector<double> samples;
  int violations = 0;  // placements that kept two players closer than the spacing
  for (auto _ : state) {
    samples.clear();
    violations = 0;
    double total = 0;
    for (int k = 0; k < kPlacements; ++k) {
      const double t0 = ThreadCpuNs();
      JatekosokatLerak(sim.game);
      const double ns = ThreadCpuNs() - t0;
      total += ns;
      samples.push_back(ns / 1000);
      violations += !JatekosPozicioRendben(sim.game);
    }
    state.SetIterationTime(total * 1e-9);
  }
  state.counters["p50_us"] = Median(samples);
  state.counters["violations"] = violations;
  state.counters["max_us"] = *std::max_element(samples.begin(), samples.end());
  const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
  Record("placement_us_p50_7p_" + size, state.counters["p50_us"], "us");
  Record("placement_us_max_7p_" + size, state.counters["max_us"], "us");
  Record("placement_spacing_violations_7p_" + size, violations, "");
}

std::string Label(const char* what, const Screen& s) {
  return std::string(what) + "/" + s.name + "_field" + std::to_string(s.FieldWidth()) + "x" +
         std::to_string(s.height);
}

void Register() {
  for (const Screen& s : {k1080p, k4k}) {
    benchmark::RegisterBenchmark(Label("tick", s).c_str(), BM_Tick, s)->UseManualTime()->MinTime(2);
    benchmark::RegisterBenchmark(Label("compose_full", s).c_str(), BM_ComposeFull, s)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(Label("compose_dirty", s).c_str(), BM_ComposeDirty, s)
        ->UseManualTime()
        ->MinTime(1);
  }
  benchmark::RegisterBenchmark("journal/4k_7p", BM_Journal)->UseManualTime()->MinTime(2);
  benchmark::RegisterBenchmark("rollback_30_ticks/4k_7p", BM_Rollback)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("frame_memcpy/4k", BM_FrameMemcpy)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  // The common screens, the super-wide ones (32:9) and 4k.
  for (const Screen& s : {Screen{"", 1366, 768}, Screen{"", 1920, 1080}, Screen{"", 2560, 1080},
                          Screen{"", 3840, 1080}, Screen{"", 5120, 1440}, Screen{"", 3840, 2160}})
    benchmark::RegisterBenchmark(
        ("placement_7p/" + std::to_string(s.width) + "x" + std::to_string(s.height)).c_str(),
        BM_Placement, s)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

// Figures first, in a fixed order, then the budgets whose sides were measured.
void PrintSummary() {
  for (const char* size : {"1080p", "4k"}) {
    const Figure* full = Find(std::string("compose_full_ns_") + size);
    const Figure* dirty = Find(std::string("compose_dirty_ns_") + size);
    if (full && dirty && dirty->value > 0)
      Record(std::string("compose_speedup_") + size, full->value / dirty->value, "x");
  }
  std::printf("\nSummary\n");
  for (const auto& [name, f] : Figures()) {
    if (f.unit.empty())  // a count
      std::printf("%s: %.0f\n", name.c_str(), f.value);
    else
      std::printf("%s: %.*f %s\n", name.c_str(), f.unit == "ns" ? 0 : 1, f.value, f.unit.c_str());
  }

  const Figure* tick1080 = Find("tick_ns_1080p");
  const Figure* tick4k = Find("tick_ns_4k");
  if (tick1080 && tick4k)
    PrintBudget("tick_4k_within_2x_1080p", tick4k->value <= 2 * tick1080->value);
  if (tick4k) PrintBudget("tick_ns_4k_below_20000", tick4k->value < 20000);
  if (const Figure* r = Find("rollback_us_p99_30_ticks_4k_7p"))
    PrintBudget("rollback_us_p99_30_ticks_4k_7p_at_most_1000", r->value <= 1000);
  if (const Figure* s = Find("compose_speedup_4k"))
    PrintBudget("compose_speedup_4k_at_least_100", s->value >= 100);
  for (const auto& [name, f] : Figures())
    if (name.starts_with("placement_us_max_7p_"))
      PrintBudget(name + "_at_most_5000", f.value <= 5000);
  for (const auto& [name, f] : Figures())
    if (name.starts_with("placement_spacing_violations_7p_"))
      PrintBudget(name + "_zero", f.value == 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
