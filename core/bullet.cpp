// Firing, flight and destruction of bullets.
#include "bullet.h"

#include "internal.h"

namespace tekervo {

TFegyver::TFegyver(Game& g, int32_t X0, int32_t Y0, int32_t A, uint8_t P) : game_(g) {
  Angle = A;
  X = X0 + kBulletStart * g.CosTable[A];  // starts ahead of the head, so its owner is not hit
  Y = Y0 - kBulletStart * g.SinTable[A];
  Player = P;
  Serial = g.BulletsFired++;
  g.Players[P].HasBullet = true;
  FTimer = g.host.CreateTimer(kTickMs, [this] { TimerTick(); });
  FTimer->SetEnabled(true);
}

TFegyver::~TFegyver() {
  FTimer->SetEnabled(false);
  game_.host.DestroyTimer(FTimer);
  game_.Players[Player].HasBullet = false;
}

void TFegyver::TimerTick() {
  if (game_.QuickFirings > 0 && game_.Timer1 && game_.Timer1->Enabled()) return;
  Step();
}

void TFegyver::Step() {
  Game& g = game_;
  FieldSprite(g, RoundPos(X) - kBulletSize / 2, RoundPos(Y) - kBulletSize / 2, g.BulletEraser);
  if (!g.Timer1 || !g.Timer1->Enabled()) {
    // Frozen for the rest of the round: invisible, but it still counts for the bonus.
    FTimer->SetEnabled(false);
    return;
  }
  X += kHeadStep * kBulletSpeed * g.CosTable[Angle];
  Y -= kHeadStep * kBulletSpeed * g.SinTable[Angle];
  FieldSprite(g, RoundPos(X) - kBulletSize / 2, RoundPos(Y) - kBulletSize / 2,
              g.Players[Player].BulletBitmap);
  if (X < -10 || Y < -10 || X > g.FieldWidth + 10 || Y > g.FieldHeight + 10)
    DestroyBullet(g, Player);  // deletes this: touch nothing after it
}

void NewFegyver(Game& g, int i) {
  TPlayer& p = g.Players[i];
  if (p.HasBullet || p.Score < kShotCost || !p.InRound) return;
  p.Score -= kShotCost;
  g.host.ShowScore(i, p.Score);
  p.Bullet = std::make_unique<TFegyver>(g, RoundPos(p.X), RoundPos(p.Y), p.Angle, uint8_t(i));
}

void DestroyBullet(Game& g, int i) {
  // reset() clears the pointer before deleting, so the destructor sees a consistent record.
  g.Players[i].Bullet.reset();
}

}  // namespace tekervo
