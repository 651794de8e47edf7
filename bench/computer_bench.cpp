// Benchmarks of the computer player: what its moves add to the tick at each level, how well it
// plays from many seeded rounds in every mode, how each level fares in whole games against a
// person-like player (the computer's own look ahead, with a person's limits), and that games of
// computers alone end. After Google Benchmark's tables it prints one `name: value unit` line per
// figure, and the budgets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "figures.h"
#include "internal.h"
#include "sim_host.h"

using namespace tekervo;
using namespace tekervo::bench;

namespace {

using Clock = std::chrono::steady_clock;

// How a player is played: by the computer, straight on, or turning at random.
enum class Role { Computer, Straight, Random };

// Rounds one after another without the countdown, the scores carried from round to round as in
// a game, so the computer has points to fire with once others have died.
class Rounds {
 public:
  Rounds(int fieldWidth, int fieldHeight, int mode, uint32_t seed, std::vector<Role> roles,
         int level = kComputerLevels)
      : sim_(fieldWidth, fieldHeight, seed), roles_(std::move(roles)), steer_(seed) {
    Game& g = sim_.game;
    g.QuickRounds = false;  // a tick a firing: its cost and the round's length in ticks
    g.CurrentMode = GameModes[mode];
    g.ActivePlayerCount = kPlayers;  // a far target: the game never ends under the bench
    sim_.host.panel2 = false;
    sim_.host.newRace = false;
    for (size_t k = 0; k < roles_.size(); ++k) {
      g.Players[k + 1].Score = uint8_t(g.CurrentMode.StartScore);
      g.Computer[k + 1] = uint8_t(roles_[k] == Role::Computer ? level : 0);
    }
    static_cast<SimHost::Timer*>(g.Timer1)->onTick = [this] {
      const auto t0 = Clock::now();
      Timer1Timer(sim_.game);
      lastTickNs_ = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
  }

  Game& game() { return sim_.game; }

  struct Result {
    int ticks = 0;
    int winner = 0;  // the player left moving, 0 when none or the round ran out of time
    int bullets = 0;
  };

  // Plays one round to its end, or to `maxTicks`; `tickNs` collects what each tick cost.
  Result Play(int maxTicks, std::vector<double>* tickNs = nullptr) {
    Game& g = sim_.game;
    Start();
    Result r;
    while (g.Timer1->Enabled() && r.ticks < maxTicks) {
      for (size_t k = 0; k < roles_.size(); ++k) {
        TPlayer& p = g.Players[k + 1];
        if (roles_[k] == Role::Random && steer_() % 8 == 0) p.Turn = int8_t(int(steer_() % 3) - 1);
      }
      std::array<bool, kPlayers + 1> had{};
      for (int i = 1; i <= kPlayers; ++i) had[i] = g.Players[i].HasBullet;
      lastTickNs_ = -1;
      sim_.host.RunFor(24);
      if (lastTickNs_ < 0) continue;
      ++r.ticks;
      if (tickNs) tickNs->push_back(lastTickNs_);
      for (int i = 1; i <= kPlayers; ++i) r.bullets += !had[i] && g.Players[i].HasBullet;
    }
    if (!g.Timer1->Enabled())
      for (int i = 1; i <= kPlayers; ++i)
        if (g.Players[i].InRound) r.winner = i;
    g.Timer1->SetEnabled(false);
    return r;
  }

 private:
  void Start() {
    Game& g = sim_.game;
    for (int i = 1; i <= kPlayers; ++i)
      if (g.Players[i].HasBullet) DestroyBullet(g, i);
    UresImage(g, g.CurrentMode.ClearField, g.CurrentMode.Walls);
    for (int i = 1; i <= kPlayers; ++i) {
      TPlayer& p = g.Players[i];
      p.InRound = i <= int(roles_.size());
      if (p.Score > 100) p.Score -= 50;  // far from the end of any game
    }
    JatekosokatLerak(g);
    g.TrailPoints.clear();
    g.Timer1->Tag = 0;
    g.Timer1->SetEnabled(true);
  }

  Sim sim_;
  std::vector<Role> roles_;
  std::mt19937 steer_;
  double lastTickNs_ = -1;
};

constexpr int kFieldW = 1800, kFieldH = 1080;  // a 1920 x 1080 screen
constexpr int kRoundsPerMode = 60;
constexpr int kMaxTicks = 20000;  // eight minutes of play: a round longer than that is a draw

std::string LevelName(int level, const char* figure) {
  return "bot_level_" + std::to_string(level) + "_" + figure;
}

// Seven computers at one level on a 4K screen; the figure without a level is the worst level's.
void BM_TickSevenComputers4k(benchmark::State& state, int level) {
  std::vector<double> samples;
  for (auto _ : state) {
    Rounds r(3720, 2160, 1, 17, std::vector<Role>(kPlayers, Role::Computer), level);
    while (samples.size() < 20000) r.Play(kMaxTicks, &samples);
    double total = 0;
    for (double ns : samples) total += ns;
    state.SetIterationTime(total * 1e-9);
  }
  state.counters["p50_us"] = Percentile(samples, 0.5) / 1000;
  state.counters["p99_us"] = Percentile(samples, 0.99) / 1000;
  Record(LevelName(level, "tick_us_p99_7_4k"), state.counters["p99_us"], "us");
  Record(LevelName(level, "tick_us_p50_7_4k"), state.counters["p50_us"], "us");
  const Figure* worst = Find("bot_tick_us_p99_7_4k");
  if (!worst || worst->value < state.counters["p99_us"])
    Record("bot_tick_us_p99_7_4k", state.counters["p99_us"], "us");
}

// People as the bench plays them: the computer's own rules with a shorter look and a late hand,
// keeping no room and seeing nothing beyond their look. Against the strongest level the good
// one wins about a fifth of the rounds, as people did against it.
constexpr ComputerLimits kGoodPerson{25, 6, 2, 0, 3, 0};
constexpr ComputerLimits kCarefulPerson{15, 8, 4, 0, 3, 0};
constexpr int kGamesPerMode = 20;
constexpr int kMaxRounds = 100;

// The shortest turn a computer below the top level held, of all played in these benches.
int& TapMin() {
  static int least = 1 << 30;
  return least;
}

// Follows one row's turn tick by tick: a turn let go or changed while the round goes on is a tap.
struct TapWatch {
  int last = 0, held = 0;
  void After(const Game& g, int i) {
    const TPlayer& p = g.Players[i];
    if (!p.InRound) return;
    if (g.Minds[i].Age == 1) {  // a new round: what the last one held is no tap
      last = p.Turn;
      held = 1;
      return;
    }
    if (p.Turn == last) {
      ++held;
      return;
    }
    if (last != 0) TapMin() = std::min(TapMin(), held);
    last = p.Turn;
    held = 1;
  }
};

// A whole game of one computer at `level` against a person-like player, the computer in the
// first row or the second.
WholeGame Duel(int level, const ComputerLimits& person, int mode, uint32_t seed, bool first) {
  Sim s(kFieldW, kFieldH, seed);
  const int bot = first ? 1 : 2, human = 3 - bot;
  TapWatch taps;
  static_cast<SimHost::Timer*>(s.game.Timer1)->onTick = [&] {
    Game& g = s.game;
    if (g.Players[human].InRound) ComputerMove(g, human, person);
    Timer1Timer(g);
    if (level < kComputerLevels) taps.After(g, bot);
  };
  std::vector<int> levels = {0, 0};
  levels[size_t(bot - 1)] = level;
  WholeGame r = PlayWholeGame(s, mode, levels, kMaxRounds);
  r.winner = r.winner == bot;         // 1: the computer won the game
  r.roundWins[0] = r.roundWins[bot];  // the computer's rounds
  return r;
}

// Each level against a person-like player in whole games, every mode: the share of rounds and
// of games the computer wins.
void BM_LevelVsPerson(benchmark::State& state, int level, const ComputerLimits* person,
                      const char* who) {
  int rounds = 0, roundWins = 0, games = 0, gameWins = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rounds = roundWins = games = gameWins = 0;
    for (int mode = 1; mode <= 4; ++mode)
      for (int k = 0; k < kGamesPerMode; ++k) {
        const WholeGame r = Duel(level, *person, mode, uint32_t(5000 + 100 * mode + k), k % 2);
        rounds += r.rounds;
        roundWins += r.roundWins[0];
        ++games;
        gameWins += r.finished && r.winner;
      }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["rounds"] = rounds;
  Record(LevelName(level, (std::string("round_win_pct_vs_") + who).c_str()),
         100.0 * roundWins / std::max(1, rounds), "%");
  Record(LevelName(level, (std::string("game_win_pct_vs_") + who).c_str()),
         100.0 * gameWins / std::max(1, games), "%");
}

// Games of two to seven computers alone at every level in every mode: how many are still going
// after a hundred rounds. Without walls two strong ones may thread their straight lines for ten
// minutes before one meets a line, so a round is given an hour.
void BM_ComputersAloneEnd(benchmark::State& state) {
  int unfinished = 0, games = 0, rounds = 0, longest = 0, longestRound = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    unfinished = games = rounds = longest = longestRound = 0;
    for (int level = 1; level <= kComputerLevels; ++level)
      for (int mode = 1; mode <= 4; ++mode)
        for (int n = 2; n <= kPlayers; ++n) {
          Sim s(1280, 720, uint32_t(700 + 100 * level + 10 * mode + n));
          s.game.QuickRounds = false;  // rounds and taps counted in ticks
          TapWatch taps[kPlayers + 1];
          int roundTicks = 0;
          static_cast<SimHost::Timer*>(s.game.Timer1)->onTick = [&] {
            Timer1Timer(s.game);
            longestRound = std::max(longestRound, ++roundTicks);
            if (!s.game.Timer1->Enabled()) roundTicks = 0;
            if (level < kComputerLevels)
              for (int i = 1; i <= n; ++i) taps[i].After(s.game, i);
          };
          const WholeGame r =
              PlayWholeGame(s, mode, std::vector<int>(size_t(n), level), kMaxRounds, 150000);
          unfinished += !r.finished;
          if (!r.finished)
            std::printf("unfinished: level %d, mode %d, %d computers, %d rounds\n", level, mode, n,
                        r.rounds);
          ++games;
          rounds += r.rounds;
          longest = std::max(longest, r.rounds);
        }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  Record("bot_games_unfinished_after_100_rounds", unfinished, "");
  Record("bot_alone_game_rounds_mean", double(rounds) / std::max(1, games), "rounds");
  Record("bot_alone_game_rounds_max", longest, "rounds");
  Record("bot_alone_round_ticks_max", longestRound, "ticks");
}

// Rounds of computers alone as the game plays them out, several ticks a firing: how many firings
// of 24 ms the longest take once no person moves, two to seven of the strongest in every mode on
// a 1920 x 1080 screen, in half of them after a person in the first row circled into their own
// line; and what one such firing costs with seven computers on a 4K screen.
void BM_QuickRounds(benchmark::State& state) {
  std::vector<double> lengths, firingNs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    lengths.clear();
    for (int mode = 1; mode <= 4; ++mode)
      for (int n = 2; n <= kPlayers; ++n)
        for (int k = 0; k < 4; ++k) {
          const bool person = k % 2 && n < kPlayers;
          Sim s(kFieldW, kFieldH, uint32_t(9000 + 100 * mode + 10 * n + k));
          Game& g = s.game;
          int firings = 0;
          static_cast<SimHost::Timer*>(g.Timer1)->onTick = [&] {
            const bool alone = !person || !g.Players[1].InRound;
            if (!alone) g.Players[1].Turn = 1;
            Timer1Timer(g);
            firings += alone;
            if (g.Timer1->Enabled()) return;
            lengths.push_back(firings);
            firings = 0;
          };
          std::vector<int> levels(size_t(n), kComputerLevels);
          if (person) levels.insert(levels.begin(), 0);
          PlayWholeGame(s, mode, levels, 3, 1 << 20);
        }
    Rounds seven(3720, 2160, 1, 31, std::vector<Role>(kPlayers, Role::Computer));
    seven.game().QuickRounds = true;
    std::vector<double> samples;
    while (samples.size() < 3000) seven.Play(kMaxTicks, &samples);
    firingNs = samples;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double p99 = Percentile(lengths, 0.99);
  Record("bot_alone_round_firings_p99", p99, "firings");
  Record("bot_alone_round_wall_ms_p99", p99 * kTickMs, "ms");
  Record("bot_alone_round_firings_max", *std::max_element(lengths.begin(), lengths.end()),
         "firings");
  Record("bot_quick_firing_ms_p99_7_4k", Percentile(firingNs, 0.99) / 1e6, "ms");
  Record("bot_quick_firing_ms_max_7_4k", *std::max_element(firingNs.begin(), firingNs.end()) / 1e6,
         "ms");
}

// One computer against one other player, in every mode: the share of rounds it outlives it.
void BM_WinsAgainst(benchmark::State& state, Role other, const char* name) {
  int wins = 0, rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    wins = rounds = 0;
    for (int mode = 1; mode <= 4; ++mode) {
      int modeWins = 0;
      for (int k = 0; k < kRoundsPerMode; ++k) {
        // Each round in its own seating, the computer as player 1 or player 2 in turn.
        const bool first = k % 2 == 0;
        Rounds r(kFieldW, kFieldH, mode, uint32_t(1000 * mode + k),
                 first ? std::vector<Role>{Role::Computer, other}
                       : std::vector<Role>{other, Role::Computer});
        modeWins += r.Play(kMaxTicks).winner == (first ? 1 : 2);
      }
      state.counters["mode" + std::to_string(mode) + "_pct"] = 100.0 * modeWins / kRoundsPerMode;
      wins += modeWins;
      rounds += kRoundsPerMode;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  Record(name, 100.0 * wins / std::max(1, rounds), "%");
}

// Seven computers in every mode, beside seven straight players: how long rounds last, and how
// many bullets the computers fire in one.
void BM_SevenComputers(benchmark::State& state) {
  double computerTicks = 0, straightTicks = 0, bullets = 0;
  int rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    computerTicks = straightTicks = bullets = 0;
    rounds = 0;
    for (int mode = 1; mode <= 4; ++mode) {
      Rounds computers(kFieldW, kFieldH, mode, uint32_t(7 * mode),
                       std::vector<Role>(kPlayers, Role::Computer));
      Rounds straight(kFieldW, kFieldH, mode, uint32_t(7 * mode),
                      std::vector<Role>(kPlayers, Role::Straight));
      for (int k = 0; k < kRoundsPerMode / 2; ++k) {
        const Rounds::Result r = computers.Play(kMaxTicks);
        computerTicks += r.ticks;
        bullets += r.bullets;
        straightTicks += straight.Play(kMaxTicks).ticks;
        ++rounds;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  Record("bot_round_ticks_mean_7", computerTicks / rounds, "ticks");
  Record("straight_round_ticks_mean_7", straightTicks / rounds, "ticks");
  Record("bot_bullets_per_round", bullets / rounds, "");
}

void PrintSummary() {
  std::printf("\nSummary\n");
  auto budget = [](const char* name, const char* figure, bool (*ok)(double)) {
    if (const Figure* f = Find(figure)) PrintBudget(name, ok(f->value));
  };
  if (TapMin() < (1 << 30)) Record("bot_tap_ticks_min_below_top", TapMin(), "ticks");
  for (const auto& [name, f] : Figures())
    std::printf("%s: %.1f%s%s\n", name.c_str(), f.value, f.unit.empty() ? "" : " ", f.unit.c_str());
  budget("bot_tick_us_p99_7_4k_at_most_200", "bot_tick_us_p99_7_4k",
         [](double v) { return v <= 200; });
  // The good person's share is the rest of the computer's.
  budget("good_person_round_win_pct_vs_level_1_at_least_70",
         "bot_level_1_round_win_pct_vs_good_person", [](double v) { return v <= 30; });
  budget("good_person_game_win_pct_vs_level_1_at_least_80",
         "bot_level_1_game_win_pct_vs_good_person", [](double v) { return v <= 20; });
  budget("good_person_round_win_pct_vs_level_2_35_to_65",
         "bot_level_2_round_win_pct_vs_good_person", [](double v) { return v >= 35 && v <= 65; });
  budget("good_person_round_win_pct_vs_level_4_at_most_25",
         "bot_level_4_round_win_pct_vs_good_person", [](double v) { return v >= 75; });
  budget("bot_games_unfinished_after_100_rounds_none", "bot_games_unfinished_after_100_rounds",
         [](double v) { return v == 0; });
  budget("bot_alone_round_wall_ms_p99_at_most_15000", "bot_alone_round_wall_ms_p99",
         [](double v) { return v <= 15000; });
  budget("bot_quick_firing_ms_p99_7_4k_at_most_4", "bot_quick_firing_ms_p99_7_4k",
         [](double v) { return v <= 4; });
  budget("bot_tap_ticks_min_below_top_at_least_3", "bot_tap_ticks_min_below_top",
         [](double v) { return v >= 3; });
  budget("bot_win_pct_vs_straight_at_least_95", "bot_win_pct_vs_straight",
         [](double v) { return v >= 95; });
  budget("bot_win_pct_vs_random_at_least_90", "bot_win_pct_vs_random",
         [](double v) { return v >= 90; });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int level = 1; level <= kComputerLevels; ++level) {
    benchmark::RegisterBenchmark(("bot_tick/7_computers_4k/level_" + std::to_string(level)).c_str(),
                                 BM_TickSevenComputers4k, level)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("bot_games/vs_good_person/level_" + std::to_string(level)).c_str(), BM_LevelVsPerson,
        level, &kGoodPerson, "good_person")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("bot_games/vs_careful_person/level_1", BM_LevelVsPerson, 1,
                               &kCarefulPerson, "careful_person")
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("bot_games/computers_alone", BM_ComputersAloneEnd)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("bot_rounds/quick", BM_QuickRounds)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("bot_wins/vs_straight", BM_WinsAgainst, Role::Straight,
                               "bot_win_pct_vs_straight")
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("bot_wins/vs_random", BM_WinsAgainst, Role::Random,
                               "bot_win_pct_vs_random")
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("bot_rounds/7_computers", BM_SevenComputers)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
