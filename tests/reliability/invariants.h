// What must hold of a game between any two events, whatever the players do: headings, turns,
// scores and the score column, bullets and their timers, the computer's rows, and the flow's
// visible facts.
#pragma once

#include <array>
#include <string>

#include "sim_host.h"

namespace tekervo {

// What the previous check saw, so that a wrapped score is told from a spent point.
struct ScoreHistory {
  std::array<int, kPlayers + 1> Score{};
  int GamesStarted = 0;
};

// Empty when everything holds, else the first fault found. Updates the history.
std::string CheckInvariants(const Sim& s, ScoreHistory& history);

// Checks one game again and again and keeps the first fault, with where and when it was seen.
struct InvariantWatch {
  ScoreHistory history;
  std::string fault;

  void Check(const Sim& s, const std::string& where) {
    if (!fault.empty()) return;
    if (std::string f = CheckInvariants(s, history); !f.empty())
      fault = where + " at " + std::to_string(s.host.Now()) + " ms: " + f;
  }
};

}  // namespace tekervo
