// The byte-driven session shared by the fuzzer and the regression test.
#include "byte_session.h"

#include <sstream>

#include "invariants.h"

namespace tekervo {

namespace {

// Small enough that a countdown's rings and a frame stay cheap; tall enough that seven players
// usually find their spaced places without the long search.
constexpr int kFieldWidth = 400, kFieldHeight = 600;
// After the last step, time for a round under way to run on and end.
constexpr int64_t kTailMs = 2000;

struct Session {
  Sim sim{kFieldWidth, kFieldHeight};
  InvariantWatch watch;

  bool Over() const { return !watch.fault.empty() || sim.game.Released; }
  void Check(const std::string& where) { watch.Check(sim, where); }
};

int PlayerKey(const Game& g, int n) {
  const TPlayer& p = g.Players[1 + n / 3];
  const int keys[] = {p.KeyLeft, p.KeyRight, p.KeyFire};
  return keys[n % 3];
}

int ControlKey(int arg) {
  if (arg == 6) return VK_ESCAPE;
  if (arg == 7) return VK_F10;
  if (arg >= 8 && arg <= 11) return VK_F1 + arg - 8;
  return VK_SPACE;
}

}  // namespace

std::string PlayBytes(const uint8_t* data, size_t size) {
  Session s;
  s.sim.host.rulesOpenMs = 50;
  Game& g = s.sim.game;
  const MouseButton buttons[] = {MouseButton::Left, MouseButton::Right, MouseButton::Middle};

  int64_t at = 0;
  for (size_t n = 0; n < size; ++n) {
    const int kind = data[n] >> 5, arg = data[n] & 31;
    if (kind == 6) {
      at += 24 * (arg + 1);
      continue;
    }
    if (kind == 7) {
      at += arg;
      continue;
    }
    int key = 0;
    if (kind == 5) {
      if (++n == size) break;
      key = data[n];
    }
    std::ostringstream what;
    what << "step " << n << " (byte " << int(data[n]) << ")";
    s.sim.host.At(at, [&s, &g, &buttons, kind, arg, key, where = what.str()] {
      if (s.Over()) return;
      switch (kind) {
        case 0:
          FormKeyDown(g, PlayerKey(g, arg % 18));
          break;
        case 1:
          FormKeyUp(g, PlayerKey(g, arg % 18));
          break;
        case 2:
          FormKeyDown(g, ControlKey(arg));
          break;
        case 3:
          FormMouseDown(g, buttons[arg % 3]);
          break;
        case 4:
          FormMouseUp(g, buttons[arg % 3]);
          break;
        default:
          arg % 2 ? FormKeyUp(g, key) : FormKeyDown(g, key);
          break;
      }
      s.Check(where);
    });
  }

  const int64_t end = at + kTailMs;
  while (!s.Over() && s.sim.host.Now() < end) {
    s.sim.host.RunFor(24);
    s.Check("tick");
  }
  return s.watch.fault;
}

}  // namespace tekervo
