// Ten thousand rounds of seven players steering and firing at random: nothing may crash, the
// invariants must hold after every event and tick, and memory must not grow with the rounds.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "invariants.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEKERVO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TEKERVO_ASAN 1
#endif
#ifdef TEKERVO_ASAN
// From the sanitizer runtime; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tekervo {
namespace {

// Bytes the program holds on the heap now. AddressSanitizer brings its own allocator, which
// mallinfo2 does not see.
size_t HeapInUse() {
#ifdef TEKERVO_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// TEKERVO_SOAK_ROUNDS overrides the count; the sanitizer build sets a smaller one.
int RoundsWanted() {
  const char* env = std::getenv("TEKERVO_SOAK_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 10000;
}

// Players press at random every few milliseconds, each press an event of its own on the
// virtual clock, so presses also land inside countdowns and act at their steps, as in the game.
class Driver {
 public:
  explicit Driver(Sim& s, uint64_t seed) : s_(s), g_(s.game) { rng_.Seed(seed); }

  void Start() { Schedule(); }
  const std::string& Fault() const { return watch_.fault; }
  int GamesStarted() const { return games_; }

  void Check(const char* where) { watch_.Check(s_, where); }

 private:
  void Schedule() {
    s_.host.At(s_.host.Now() + 1 + rng_.Next(30), [this] {
      Act();
      Check("input");
      Schedule();
    });
  }

  void Act() {
    Host& h = s_.host;
    if (h.Panel2Visible()) {
      // A new game: the next mode in turn, everybody joins.
      FormKeyDown(g_, VK_F1 + games_++ % 4);
      for (int i = 1; i < kMousePlayer; ++i) FormKeyDown(g_, g_.Players[i].KeyLeft);
      FormMouseDown(g_, MouseButton::Left);
      FormKeyDown(g_, VK_SPACE);
      return;
    }
    if (h.NewRaceLabelVisible()) {
      FormKeyDown(g_, VK_SPACE);
      return;
    }
    if (rng_.Next(5000) == 0) {
      FormKeyDown(g_, VK_ESCAPE);  // back to the menu in the middle of a round
      return;
    }
    const int i = 1 + rng_.Next(kPlayers), what = rng_.Next(10);
    const TPlayer& p = g_.Players[i];
    if (i == kMousePlayer) {
      const MouseButton b[] = {MouseButton::Left, MouseButton::Right, MouseButton::Middle};
      what < 5 ? FormMouseDown(g_, b[what % 3]) : FormMouseUp(g_, b[what % 3]);
    } else if (what < 3) {
      FormKeyDown(g_, what == 0 ? p.KeyLeft : p.KeyRight);
    } else if (what < 8) {
      FormKeyUp(g_, what % 2 ? p.KeyLeft : p.KeyRight);
    } else {
      FormKeyDown(g_, p.KeyFire);
    }
  }

  Sim& s_;
  Game& g_;
  RandomGenerator rng_;
  InvariantWatch watch_;
  int games_ = 0;
};

TEST(Soak, RandomRoundsKeepTheInvariantsAndTheHeapSteady) {
  const int wanted = RoundsWanted();
  Sim s(800, 600, 7);
  Driver d(s, 7);
  d.Start();

  // The heap is measured once the program has warmed up: after a hundred rounds, or halfway
  // through a short run.
  const int reference = std::min(100, wanted / 2);
  int rounds = 0;
  size_t atReference = 0;
  bool wasPlaying = false;
  while (rounds < wanted && d.Fault().empty()) {
    s.host.RunFor(24);
    d.Check("tick");
    ASSERT_FALSE(s.game.Released) << "the window closed after round " << rounds;
    const bool playing = s.game.Timer1->Enabled();
    if (wasPlaying && !playing && ++rounds == reference) atReference = HeapInUse();
    wasPlaying = playing;
  }
  ASSERT_EQ(d.Fault(), "") << "in round " << rounds + 1;
  EXPECT_GE(d.GamesStarted(), 4) << "every mode played";

  // The slack covers buffers that keep their largest size so far by design (the inherited
  // trail list, the frame's rectangle lists) and bullets frozen in flight at either moment;
  // a leak of even a few bytes a round would pass it over ten thousand rounds.
  constexpr size_t kSlack = 64 * 1024;
  const size_t atEnd = HeapInUse();
  std::printf("%d rounds in %d games; heap after round %d: %zu bytes, after round %d: %zu\n",
              rounds, d.GamesStarted(), reference, atReference, rounds, atEnd);
  EXPECT_LE(atEnd, atReference + kSlack);
}

}  // namespace
}  // namespace tekervo
