// Frame composition: the field copied into the back buffer, death marks on top, and only the
// changed places handed to the host.
#include "game.h"

namespace tekervo {

namespace {

void CopyField(Game& g, const Rect& r) {
  const Rect c = Intersect(r, g.FieldBitmap.Bounds());
  for (int y = c.Top; y < c.Bottom; ++y) {
    const uint8_t* src = g.FieldBitmap.Row(y);
    uint32_t* dst = g.BackBuffer.Row(y);
    for (int x = c.Left; x < c.Right; ++x) dst[x] = FieldPalette[src[x]];
  }
}

}  // namespace

void PaintBoxRajzol(Game& g) {
  // Everything that differs from the last frame: new drawing, and marks that were or are shown.
  std::vector<Rect> changed = g.FieldDirty.Rects();
  changed.insert(changed.end(), g.LastMarks.begin(), g.LastMarks.end());
  g.LastMarks.clear();
  for (int i = 1; i <= kPlayers; ++i) {
    const TPlayer& p = g.Players[i];
    if (p.MarkFrames > 0)
      g.LastMarks.push_back(
          Intersect({p.MarkX, p.MarkY, p.MarkX + p.MarkBitmap.Width, p.MarkY + p.MarkBitmap.Height},
                    g.BackBuffer.Bounds()));
  }
  changed.insert(changed.end(), g.LastMarks.begin(), g.LastMarks.end());
  std::erase_if(changed, [](const Rect& r) { return r.Empty(); });

  for (const Rect& r : changed) CopyField(g, r);
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    if (p.MarkFrames > 0) {
      DrawSprite(g.BackBuffer, p.MarkX, p.MarkY, p.MarkBitmap);
      --p.MarkFrames;
    }
  }
  g.FieldDirty.Clear();
  g.host.Present(changed);
}

void PaintBoxOnPaint(Game& g) {
  g.FieldDirty.Add(g.FieldBitmap.Bounds());
  PaintBoxRajzol(g);
}

}  // namespace tekervo
