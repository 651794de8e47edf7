// The game's host inside a room: timers on the session's virtual clock, input from the room's
// log, and what the game shows kept here, the same on every peer, and handed to the room's view
// once the game has caught up with the room.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "session.h"
#include "shown.h"

namespace tekervo {

class Rewind;

class LockstepHost : public ShownHost {
 public:
  LockstepHost(Session& s, uint32_t seed);
  ~LockstepHost() override;

  struct VTimer;

  void Start(int screenWidth, int screenHeight, const Bitmap32& skull);
  void Append(const wire::Event& e) { log_.push_back(e); }

  // From now on the host keeps the last Rewind::kMaxTicks tick boundaries it played through, the
  // game's and its own, so that an event can come late. Marks fall where play first reaches a
  // new tick of the room's grid.
  void KeepHistory();
  // An event the room's log has at its time (after those of the same time), though play may
  // have gone past it: the game and host go back to the newest mark with nothing played later
  // than that time, at most Rewind::kMaxTicks marks, and play forward to the furthest time asked
  // of them. False, and nothing changed, when that mark is no longer kept (or no history is): the
  // caller must play the log again from elsewhere.
  bool InsertLate(const wire::Event& e);

  // Plays the next timer or event due no later than `limit`; false when there is none.
  bool StepOnce(uint64_t limit);
  // Time passes to `t` with nothing due before it.
  void SettleAt(uint64_t t);
  // The room time of the next thing that will happen, as far as is known.
  uint64_t NextTime() const;

  // The room's view shows the game from now on; or no longer, while the game catches up unseen.
  void Mirror();
  void Unmirror() { ShowOn(nullptr); }
  bool Mirrored() const { return view() != nullptr; }
  bool RulesOpen() const { return shown().rulesOpen; }
  // The session is over: the rules box goes with the game.
  void EndGame();
  uint64_t Now() const { return now_; }
  size_t Peers() const { return peers_.size(); }

  // The rows' owners, the same on every peer: a phone's claim in the log makes it a row's owner.
  uint32_t Owner(int row) const { return owners_[row]; }
  // The row a peer last claimed in vain while the menu still says so; 0 none.
  int Refused(uint32_t peer) const;

  // The digest every peer sends of its game at a whole second: the game's and the host's state.
  uint64_t GameDigest() const;

  // Host
  HostTimer* CreateTimer(int intervalMs, std::function<void()> onTick) override;
  void DestroyTimer(HostTimer* timer) override;
  void Present(const std::vector<Rect>& changed) override;
  // The room's link shows only with the menu or the prompt.
  void SetPanel2Visible(bool on) override;
  void SetNewRaceLabelVisible(bool on) override;
  // A row no longer joined, or given to the computer, has no owner.
  void SetActiveLabelVisible(int player, bool on) override;
  void ShowComputer(int player, int level) override;
  void ShowRules() override;
  // Esc in the menu takes only its peer out of the room (see Dispatch): the room's window
  // never closes.
  void CloseWindow() override {}
  bool Closing() const override { return s_.Ended(); }
  uint32_t ClockSeed() override { return seed_; }

  Game game{*this};

 private:
  // The keys or buttons each peer has down.
  using Pressed = std::map<uint32_t, std::set<int>>;

  // The host's own part of a mark.
  struct Saved;

  void SetNow(uint64_t t);
  void DigestsBefore(uint64_t t);
  // A mark where play first reaches a new tick, at time `t`.
  void MarkBefore(uint64_t t);
  void MarkAt(uint64_t key);
  void Save(Saved& out) const;
  void Restore(const Saved& s);
  // Events played and older than any mark are let go.
  void Trim();
  const wire::Event* NextEvent() const;
  uint64_t InputUntil() const;
  VTimer* NextDue(uint64_t limit);
  void Fire(VTimer* t);
  void Dispatch(const wire::Event& e);
  static bool DownOnAnyPeer(const Pressed& pressed, int what);
  void Release(uint32_t peer);
  void ReleaseAll();
  void Leave(uint32_t peer);
  // A phone's row, by the rules of owners.
  void DispatchRow(const wire::Event& e);
  void Claim(uint32_t peer, int row);
  void Steer(uint32_t peer, wire::Steering s);
  // The row's first or second control pressed in the menu, as its key or button would be.
  void PressInMenu(int row, int control);
  void Disown(int row);
  // The view hears of the owners once they or this peer's answers changed.
  void TellOwners(bool whole = false);

  Session& s_;
  uint32_t seed_;
  std::vector<std::unique_ptr<VTimer>> timers_;
  uint64_t armSeq_ = 0;
  uint64_t now_ = 0;
  uint64_t nextDigest_;
  uint64_t digestsSent_ = 0;  // going back sends no second's digest again
  std::deque<wire::Event> log_;
  uint64_t logBase_ = 0, played_ = 0;   // log_.front()'s place in the room's log; the next to play
  uint64_t reached_ = 0, settled_ = 0;  // the furthest StepOnce and SettleAt were asked to play
  std::set<uint32_t> peers_;
  Pressed keys_, buttons_;
  std::array<uint32_t, kPlayers + 1> owners_{};
  std::map<uint32_t, int> refused_;
  uint32_t answered_ = 0;  // this peer's claims and releases played
  // Claims and releases before this room time are taps from before the menu came back.
  uint64_t claimsFrom_ = 0;
  RowOwners told_;
  std::unique_ptr<Rewind> rewind_;
  std::vector<Saved> marks_;  // by mark number, modulo Rewind::kMaxTicks
  uint64_t markCount_ = 0;    // the marks kept end with this one
  uint64_t markAfter_ = 0;    // the next mark falls once play goes past this room time
};

}  // namespace tekervo
