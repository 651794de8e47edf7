// Saving and restoring the game's state, and the journal of the field's old pixels.
#include "rewind.h"

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace tekervo {

namespace {

TimerPhase PhaseOf(const HostTimer* t) {
  return t ? t->Phase() : TimerPhase{};
}

void SetPhaseOf(HostTimer* t, const TimerPhase& p) {
  if (t) t->SetPhase(p);
}

void SavePlayer(const TPlayer& p, PlayerState& s) {
  s.Angle = p.Angle;
  s.Turn = p.Turn;
  s.X = p.X;
  s.Y = p.Y;
  s.InRound = p.InRound;
  s.HasBullet = p.HasBullet;
  s.Score = p.Score;
  s.MarkX = p.MarkX;
  s.MarkY = p.MarkY;
  s.MarkFrames = p.MarkFrames;
  BulletState& b = s.Bullet;
  b = {};
  if (!p.Bullet) return;
  b.Present = true;
  b.Angle = p.Bullet->Angle;
  b.Player = p.Bullet->Player;
  b.Serial = p.Bullet->Serial;
  b.X = p.Bullet->X;
  b.Y = p.Bullet->Y;
  b.Timer = PhaseOf(p.Bullet->FTimer);
}

// A bullet gone since is made again with a timer of its own; one fired since goes with its.
void RestoreBullet(Game& g, int i, const BulletState& b) {
  TPlayer& p = g.Players[i];
  if (!b.Present) {
    DestroyBullet(g, i);
    return;
  }
  if (!p.Bullet) p.Bullet = std::make_unique<TFegyver>(g, 0, 0, 0, uint8_t(i));
  TFegyver& f = *p.Bullet;
  f.Angle = b.Angle;
  f.Player = b.Player;
  f.Serial = b.Serial;
  f.X = b.X;
  f.Y = b.Y;
  f.FTimer->SetPhase(b.Timer);
}

void RestorePlayer(Game& g, int i, const PlayerState& s) {
  RestoreBullet(g, i, s.Bullet);  // before the flags, which making or destroying one sets
  TPlayer& p = g.Players[i];
  p.Angle = s.Angle;
  p.Turn = s.Turn;
  p.X = s.X;
  p.Y = s.Y;
  p.InRound = s.InRound;
  p.HasBullet = s.HasBullet;
  p.Score = s.Score;
  p.MarkX = s.MarkX;
  p.MarkY = s.MarkY;
  p.MarkFrames = s.MarkFrames;
}

}  // namespace

void SaveGame(const Game& g, GameState& s) {
  for (int i = 1; i <= kPlayers; ++i) SavePlayer(g.Players[i], s.Players[i]);
  s.CurrentMode = g.CurrentMode;
  s.ActivePlayerCount = g.ActivePlayerCount;
  s.TrailEpoch = g.TrailEpoch;
  s.TrailSize = uint32_t(g.TrailPoints.size());
  s.Rng = g.Rng;
  s.ComputerRng = g.ComputerRng;
  s.Computer = g.Computer;
  s.Minds = g.Minds;
  s.QuickRounds = g.QuickRounds;
  s.QuickFirings = g.QuickFirings;
  s.BulletsFired = g.BulletsFired;
  s.FrameMarks = {};
  s.FrameMarkCount = uint8_t(std::min(g.FrameMarks.size(), s.FrameMarks.size()));
  std::copy_n(g.FrameMarks.begin(), s.FrameMarkCount, s.FrameMarks.begin());
  s.CountdownSerial = g.CountdownSerial;
  s.CountdownRing = g.CountdownRing;
  s.CountdownThenMenu = g.CountdownThenMenu;
  s.OvertakenThenMenu = g.OvertakenThenMenu;
  s.RulesOpen = g.RulesOpen;
  s.RulesTimer1WasOn = g.RulesTimer1WasOn;
  s.TickPhase = g.Timer1 ? g.Timer1->Tag : 0;
  s.Timer1 = PhaseOf(g.Timer1);
  s.Countdown = PhaseOf(g.CountdownTimer);
  s.Then = PhaseOf(g.ThenTimer);
}

void RestoreGame(Game& g, const GameState& s) {
  for (int i = 1; i <= kPlayers; ++i) RestorePlayer(g, i, s.Players[i]);
  g.CurrentMode = s.CurrentMode;
  g.ActivePlayerCount = s.ActivePlayerCount;
  if (g.TrailEpoch == s.TrailEpoch && g.TrailPoints.size() >= s.TrailSize)
    g.TrailPoints.resize(s.TrailSize);
  g.Rng = s.Rng;
  g.ComputerRng = s.ComputerRng;
  g.Computer = s.Computer;
  g.Minds = s.Minds;
  g.QuickRounds = s.QuickRounds;
  g.QuickFirings = s.QuickFirings;
  g.BulletsFired = s.BulletsFired;
  g.FrameMarks.assign(s.FrameMarks.begin(), s.FrameMarks.begin() + s.FrameMarkCount);
  g.CountdownSerial = s.CountdownSerial;
  g.CountdownRing = s.CountdownRing;
  g.CountdownThenMenu = s.CountdownThenMenu;
  g.OvertakenThenMenu = s.OvertakenThenMenu;
  g.RulesOpen = s.RulesOpen;
  g.RulesTimer1WasOn = s.RulesTimer1WasOn;
  if (g.Timer1) g.Timer1->Tag = s.TickPhase;
  SetPhaseOf(g.Timer1, s.Timer1);
  SetPhaseOf(g.CountdownTimer, s.Countdown);
  SetPhaseOf(g.ThenTimer, s.Then);
}

Rewind::Rewind(Game& g) : g_(g) {
  g_.Journal = this;
  g_.FrameMarks.reserve(kPlayers);
  // Room for a tick of seven heads and bullets at once, so that play does not grow it.
  for (Tick& t : ticks_) {
    t.Drawings.reserve(128);
    t.Pixels.reserve(16384);
  }
}

Rewind::~Rewind() {
  g_.Journal = nullptr;
}

void Rewind::Mark() {
  if (Depth() == kMaxTicks) ++oldest_;
  Tick& t = At(next_++);
  SaveGame(g_, t.State);
  t.Drawings.clear();
  t.Spans.clear();
  t.Pixels.clear();
  t.Keyframe = -1;
  KeepTrail(t);
}

// The trail's points so far are copied as they come; a trail cleared since the last mark is
// left in its slot, and the next slot takes the new one.
void Rewind::KeepTrail(Tick& t) {
  // A trail shorter than kept was cleared behind the epoch's back: a new one as well.
  if (!trails_[trail_].Used || trails_[trail_].Epoch != g_.TrailEpoch ||
      g_.TrailPoints.size() < trails_[trail_].Points.size()) {
    trail_ = (trail_ + 1) % kTrails;
    // The marks that named the trail kept here are the oldest: slots are taken in turn.
    while (oldest_ + 1 < next_ && At(oldest_).TrailSlot == trail_) ++oldest_;
    trails_[trail_].Used = true;
    trails_[trail_].Epoch = g_.TrailEpoch;
    trails_[trail_].Points.clear();
  }
  std::vector<Point>& kept = trails_[trail_].Points;
  kept.insert(kept.end(), g_.TrailPoints.begin() + std::ptrdiff_t(kept.size()),
              g_.TrailPoints.end());
  t.TrailSlot = trail_;
}

void Rewind::RestoreTrail(const Tick& t) {
  Trail& kept = trails_[t.TrailSlot];
  kept.Points.resize(t.State.TrailSize);
  // The trail now played begins with the kept points: RestoreGame cuts it to length.
  const bool playing = t.TrailSlot == trail_ && g_.TrailEpoch == kept.Epoch &&
                       g_.TrailPoints.size() >= kept.Points.size();
  if (!playing) {
    g_.TrailPoints.assign(kept.Points.begin(), kept.Points.end());
    g_.TrailEpoch = kept.Epoch;
  }
  // The trails begun after it are gone with the marks that named them.
  for (uint32_t s = trail_; s != t.TrailSlot; s = (s + kTrails - 1) % kTrails)
    trails_[s].Used = false;
  trail_ = t.TrailSlot;
}

void Rewind::Keep(const Rect& r) {
  Tick* t = Open();
  if (!t || t->Keyframe >= 0 || r.Empty()) return;
  t->Drawings.push_back({r, uint32_t(t->Pixels.size()), 0, 0});
  const Bitmap8& field = g_.FieldBitmap;
  for (int y = r.Top; y < r.Bottom; ++y)
    t->Pixels.insert(t->Pixels.end(), field.Row(y) + r.Left, field.Row(y) + r.Right);
}

void Rewind::KeepEllipse(int x1, int y1, int x2, int y2, int penWidth, bool fill) {
  Tick* t = Open();
  const Bitmap8& field = g_.FieldBitmap;
  const Rect c = EllipseBounds(field.Bounds(), x1, y1, x2, y2, penWidth);
  if (!t || t->Keyframe >= 0 || c.Empty()) return;
  const uint32_t first = uint32_t(t->Spans.size());
  t->Drawings.push_back({c, uint32_t(t->Pixels.size()), first, first});
  for (const EllipseRun& run : EllipseShape(x2 - x1, y2 - y1, penWidth, fill)) {
    const int y = y1 + run.Dy;
    if (y < c.Top || y >= c.Bottom) continue;
    const int left = std::max(c.Left, x1 + run.Left), right = std::min(c.Right, x1 + run.Right);
    if (left >= right) continue;
    t->Spans.push_back({y, left, right});
    t->Pixels.insert(t->Pixels.end(), field.Row(y) + left, field.Row(y) + right);
  }
  if (t->Spans.size() == first)
    t->Drawings.pop_back();  // nothing of it inside the field
  else
    t->Drawings.back().EndSpan = uint32_t(t->Spans.size());
}

void Rewind::Keyframe(bool overwritten) {
  Tick* t = Open();
  if (!t || t->Keyframe >= 0) return;
  const uint64_t open = next_ - 1;
  int slot = -1;
  for (int k = 0; k < kKeyframes && slot < 0; ++k) {
    const uint64_t m = keyframeMark_[k];
    if (m < oldest_ || m >= open || At(m).Keyframe != k) slot = k;
  }
  if (slot < 0) {
    // Every copy is still wanted: the oldest goes, and with it the marks up to its own.
    slot =
        int(std::min_element(keyframeMark_.begin(), keyframeMark_.end()) - keyframeMark_.begin());
    oldest_ = keyframeMark_[slot] + 1;
  }
  std::vector<uint8_t>& kept = keyframes_[slot];
  std::vector<uint8_t>& field = g_.FieldBitmap.Pixels;
  if (overwritten && kept.size() == field.size())
    kept.swap(field);  // what the field is left holding is drawn over at once
  else
    kept = field;
  keyframeMark_[slot] = open;
  t->Keyframe = slot;
}

// The tick's drawings undone newest first; a keyframe holds the field as it was before the
// drawings after it, which were never kept.
void Rewind::Undo(Tick& t) {
  Bitmap8& field = g_.FieldBitmap;
  if (t.Keyframe >= 0) {
    // The tick is forgotten after this, and its copy with it: taken rather than copied.
    std::vector<uint8_t>& kept = keyframes_[t.Keyframe];
    if (kept.size() == field.Pixels.size())
      kept.swap(field.Pixels);
    else
      field.Pixels = kept;
    putBack_.Add(field.Bounds());
  }
  for (auto d = t.Drawings.rbegin(); d != t.Drawings.rend(); ++d) {
    const uint8_t* px = t.Pixels.data() + d->Pixels;
    if (d->FirstSpan == d->EndSpan) {
      const int n = d->Bounds.Right - d->Bounds.Left;
      for (int y = d->Bounds.Top; y < d->Bounds.Bottom; ++y, px += n)
        std::memcpy(field.Row(y) + d->Bounds.Left, px, size_t(n));
    } else {
      for (uint32_t k = d->FirstSpan; k < d->EndSpan; ++k) {
        const Span& s = t.Spans[k];
        std::memcpy(field.Row(s.Y) + s.Left, px, size_t(s.Right - s.Left));
        px += s.Right - s.Left;
      }
    }
    putBack_.Add(d->Bounds);
  }
}

const std::vector<Rect>& Rewind::RollBack(int ticks) {
  ticks = std::clamp(ticks, 0, Depth());
  putBack_.Clear();
  if (ticks == 0) return putBack_.Rects();
  for (const ShownMark& m : g_.FrameMarks) putBack_.Add(m.Place);
  const uint64_t target = next_ - uint64_t(ticks);
  for (uint64_t m = next_; m-- > target;) Undo(At(m));
  const Tick& t = At(target);
  RestoreTrail(t);
  RestoreGame(g_, t.State);
  // The marks of the frame gone back to show at once: a replay may draw no frame (the rules box).
  for (const ShownMark& m : g_.FrameMarks) putBack_.Add(m.Place);
  next_ = target;
  for (const Rect& r : putBack_.Rects()) g_.FieldDirty.Add(r);
  return putBack_.Rects();
}

}  // namespace tekervo
