// Frame composition: the field with the death marks on top. A frame is what the field shows
// plus the marks of that frame; the host's back buffer receives only the places that changed.
#include "internal.h"

namespace tekervo {

void PaintBoxRajzol(Game& g) {
  // Everything that differs from the last frame: new drawing, and marks that were or are shown.
  std::vector<Rect> changed = g.FieldDirty.Rects();
  for (const ShownMark& m : g.FrameMarks) changed.push_back(m.Place);
  g.FrameMarks.clear();
  for (int i = 1; i <= kPlayers; ++i) {
    TPlayer& p = g.Players[i];
    if (p.MarkFrames <= 0) continue;
    const Rect place =
        Intersect({p.MarkX, p.MarkY, p.MarkX + p.MarkBitmap.Width, p.MarkY + p.MarkBitmap.Height},
                  g.FieldBitmap.Bounds());
    g.FrameMarks.push_back({i, p.MarkX, p.MarkY, place});
    changed.push_back(place);
    --p.MarkFrames;
  }
  std::erase_if(changed, [](const Rect& r) { return r.Empty(); });
  g.FieldDirty.Clear();
  g.host.Present(changed);
}

void PaintBoxOnPaint(Game& g, const Rect& exposed) {
  g.FieldDirty.Add(Intersect(exposed, g.FieldBitmap.Bounds()));
  PaintBoxRajzol(g);
}

void ComposeFrame(const Game& g, const Rect& r, Bitmap32& dst, int dstX, int dstY) {
  const int ox = dstX - r.Left, oy = dstY - r.Top;  // field to destination
  const Rect inDst =
      Intersect({r.Left + ox, r.Top + oy, r.Right + ox, r.Bottom + oy}, dst.Bounds());
  const Rect c = Intersect({inDst.Left - ox, inDst.Top - oy, inDst.Right - ox, inDst.Bottom - oy},
                           g.FieldBitmap.Bounds());
  for (int y = c.Top; y < c.Bottom; ++y) {
    const uint8_t* src = g.FieldBitmap.Row(y);
    uint32_t* row = dst.Row(y + oy);
    for (int x = c.Left; x < c.Right; ++x) row[x + ox] = FieldPalette[src[x]];
  }
  // Marks in player order, the higher-numbered on top; only inside r.
  for (const ShownMark& m : g.FrameMarks) {
    const Bitmap32& sprite = g.Players[m.Player].MarkBitmap;
    const Rect part = Intersect(m.Place, c);
    if (part.Empty()) continue;
    const uint32_t key = sprite.KeyColour();
    for (int y = part.Top; y < part.Bottom; ++y) {
      const uint32_t* s = sprite.Row(y - m.Y);
      uint32_t* row = dst.Row(y + oy);
      for (int x = part.Left; x < part.Right; ++x)
        if (s[x - m.X] != key) row[x + ox] = s[x - m.X];
    }
  }
}

}  // namespace tekervo
