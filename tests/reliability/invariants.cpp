// The invariants shared by the soak test and the fuzzer.
#include "invariants.h"

#include <cmath>
#include <sstream>

namespace tekervo {

namespace {

std::string Fault(int player, const std::string& what) {
  std::ostringstream m;
  m << "player " << player << ": " << what;
  return m.str();
}

std::string CheckPlayer(const Sim& s, int i, ScoreHistory& history, bool gameStarted) {
  const Game& g = s.game;
  const SimHost& h = s.host;
  const TPlayer& p = g.Players[i];
  if (p.Angle < 0 || p.Angle > 356 || p.Angle % 4 != 0)
    return Fault(i, "Angle " + std::to_string(p.Angle));
  if (p.Turn < -1 || p.Turn > 1) return Fault(i, "Turn " + std::to_string(p.Turn));

  const int before = history.Score[i], now = p.Score;
  history.Score[i] = now;
  // A score falls by the one point a shot costs, or back to the start score of a new game.
  const bool reset = gameStarted && now == g.CurrentMode.StartScore;
  if (now < before && now != before - 1 && !reset)
    return Fault(i, "Score fell from " + std::to_string(before) + " to " + std::to_string(now));
  if (h.scoreVisible[i] && h.scoreShown[i] != now)
    return Fault(i,
                 "shows " + std::to_string(h.scoreShown[i]) + " for Score " + std::to_string(now));

  if (p.HasBullet != bool(p.Bullet))
    return Fault(
        i, std::string("HasBullet ") + (p.HasBullet ? "set without" : "clear with") + " a Bullet");
  if (p.Bullet && p.Bullet->Player != i)
    return Fault(i, "holds player " + std::to_string(p.Bullet->Player) + "'s bullet");

  // The computer plays only a joined row, and the row says so.
  if (g.Computer[i] && !h.active[i]) return Fault(i, "played by the computer without joining");
  if (g.Computer[i] != h.computerShown[i])
    return Fault(i, std::string("computer ") + (g.Computer[i] ? "playing" : "not playing") +
                        ", the row shows otherwise");

  if (p.InRound) {
    // A head may stand on the far edge for one tick before wrapping round, never beyond it.
    const bool inside = std::isfinite(p.X) && std::isfinite(p.Y) && p.X >= 0 &&
                        p.X <= g.FieldWidth && p.Y >= 0 && p.Y <= g.FieldHeight;
    if (!inside) {
      std::ostringstream m;
      m << "head off the field at " << p.X << "," << p.Y;
      return Fault(i, m.str());
    }
  }
  return {};
}

}  // namespace

std::string CheckInvariants(const Sim& s, ScoreHistory& history) {
  const Game& g = s.game;
  const SimHost& h = s.host;
  if (g.Released) return {};  // the window has closed: nothing is left to hold

  const bool playing = g.Timer1 && g.Timer1->Enabled();
  if (playing && h.panel2) return "Timer1 on under the menu";
  if (playing && h.newRace) return "Timer1 on under the new-round prompt";

  const bool gameStarted = h.gamesStarted != history.GamesStarted;
  history.GamesStarted = h.gamesStarted;
  size_t bullets = 0;
  for (int i = 1; i <= kPlayers; ++i) {
    if (std::string fault = CheckPlayer(s, i, history, gameStarted); !fault.empty()) return fault;
    bullets += bool(g.Players[i].Bullet);
  }
  // Every timer alive belongs to the main tick, the countdown or a bullet: none is left behind.
  if (h.LiveTimers() != kGameTimers + bullets)
    return std::to_string(h.LiveTimers()) + " live timers for " + std::to_string(bullets) +
           " bullets";
  return {};
}

}  // namespace tekervo
