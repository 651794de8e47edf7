// Rasters and the small exact rasteriser the game draws with: rectangles, sprites with a key
// colour, ellipses with a pen width. Everything is clipped; nothing blends.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace tekervo {

struct Rect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;  // right and bottom excluded

  bool Empty() const { return Right <= Left || Bottom <= Top; }
  long long Area() const { return Empty() ? 0 : 1LL * (Right - Left) * (Bottom - Top); }
  bool operator==(const Rect&) const = default;
};

Rect Intersect(const Rect& a, const Rect& b);
Rect Union(const Rect& a, const Rect& b);

template <class Pixel>
struct Raster {
  int Width = 0;
  int Height = 0;
  std::vector<Pixel> Pixels;
  // Drawn with a key colour taken from the bottom-left pixel when set.
  bool Transparent = false;

  Raster() = default;
  Raster(int w, int h, Pixel fill = Pixel{}) : Width(w), Height(h), Pixels(size_t(w) * h, fill) {}

  Rect Bounds() const { return {0, 0, Width, Height}; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < Width && y < Height; }
  Pixel& At(int x, int y) { return Pixels[size_t(y) * Width + x]; }
  Pixel At(int x, int y) const { return Pixels[size_t(y) * Width + x]; }
  Pixel* Row(int y) { return Pixels.data() + size_t(y) * Width; }
  const Pixel* Row(int y) const { return Pixels.data() + size_t(y) * Width; }
  Pixel KeyColour() const { return At(0, Height - 1); }
};

using Bitmap8 = Raster<uint8_t>;
using Bitmap32 = Raster<uint32_t>;

// Each operation returns the rectangle it may have changed, already clipped.

// The rectangle each operation may change, before it is drawn.
inline Rect FillBounds(const Rect& raster, int x1, int y1, int x2, int y2) {
  return Intersect({x1, y1, x2, y2}, raster);
}
inline Rect SpriteBounds(const Rect& raster, int x, int y, int width, int height) {
  return Intersect({x, y, x + width, y + height}, raster);
}
inline Rect EllipseBounds(const Rect& raster, int x1, int y1, int x2, int y2, int penWidth) {
  const int pad = (penWidth + 1) / 2 + 1;
  return Intersect({x1 - pad, y1 - pad, x2 + pad, y2 + pad}, raster);
}

template <class Pixel>
Rect FillRect(Raster<Pixel>& r, int x1, int y1, int x2, int y2, Pixel colour) {
  const Rect c = FillBounds(r.Bounds(), x1, y1, x2, y2);
  for (int y = c.Top; y < c.Bottom; ++y) std::fill(r.Row(y) + c.Left, r.Row(y) + c.Right, colour);
  return c;
}

template <class Pixel>
Rect DrawSprite(Raster<Pixel>& dst, int x, int y, const Raster<Pixel>& sprite) {
  const Rect c = SpriteBounds(dst.Bounds(), x, y, sprite.Width, sprite.Height);
  if (c.Empty()) return c;
  const Pixel key = sprite.KeyColour();
  for (int dy = c.Top; dy < c.Bottom; ++dy) {
    const Pixel* src = sprite.Row(dy - y) + (c.Left - x);
    Pixel* out = dst.Row(dy) + c.Left;
    const int n = c.Right - c.Left;
    if (!sprite.Transparent) {
      std::copy(src, src + n, out);
    } else {
      for (int i = 0; i < n; ++i)
        if (src[i] != key) out[i] = src[i];
    }
  }
  return c;
}

// Which pixels of the ellipse inscribed in (x1, y1, x2, y2) the pen of the given width and
// the fill cover. The pen is centred on the boundary, so a wider pen covers a narrower one.
struct EllipseSpans {
  enum Kind : uint8_t { kNone, kOutline, kFill };
  // Calls f(x, y, kind) for every covered pixel inside clip.
  template <class F>
  static void ForEach(int x1, int y1, int x2, int y2, int penWidth, bool wantFill, const Rect& clip,
                      F&& f);
};

// What an ellipse covers depends only on its box's size and its pen, not on where the box lies:
// the covered runs of each shape are worked out once, relative to the box's top-left corner,
// and reused (a round's countdown draws the same rings for every player, round after round).
struct EllipseRun {
  int Dy, Left, Right;  // pixels Left to Right - 1 of row Dy
  EllipseSpans::Kind Kind;
};
const std::vector<EllipseRun>& EllipseShape(int width, int height, int penWidth, bool wantFill);

template <class Pixel>
Rect DrawEllipse(Raster<Pixel>& r, int x1, int y1, int x2, int y2,
                 std::type_identity_t<Pixel> outline, int penWidth,
                 std::optional<std::type_identity_t<Pixel>> fill) {
  const Rect c = EllipseBounds(r.Bounds(), x1, y1, x2, y2, penWidth);
  if (c.Empty()) return c;
  for (const EllipseRun& run : EllipseShape(x2 - x1, y2 - y1, penWidth, fill.has_value())) {
    const int y = y1 + run.Dy;
    if (y < c.Top || y >= c.Bottom) continue;
    const int left = std::max(c.Left, x1 + run.Left), right = std::min(c.Right, x1 + run.Right);
    if (left < right)
      std::fill(r.Row(y) + left, r.Row(y) + right,
                run.Kind == EllipseSpans::kOutline ? outline : *fill);
  }
  return c;
}

template <class F>
void EllipseSpans::ForEach(int x1, int y1, int x2, int y2, int penWidth, bool wantFill,
                           const Rect& clip, F&& f) {
  const double cx = (x1 + x2) / 2.0, cy = (y1 + y2) / 2.0;
  const double a = (x2 - x1) / 2.0, b = (y2 - y1) / 2.0;
  const double half = penWidth / 2.0;
  if (a <= 0 || b <= 0) return;
  // Along any ray the distance to the boundary is at least min(a, b) times the normalised
  // radius' distance from 1: beyond these two radii no pixel is covered or all are filled.
  const double m = std::min(a, b);
  const double outer = 1 + (half + 1) / m, inner = 1 - (half + 1) / m;
  // Half the width of the ellipse of normalised radius r on a row, or -1 if it misses it.
  auto span = [&](double r, double dy) {
    const double q = r * r - (dy / b) * (dy / b);
    return q > 0 ? a * std::sqrt(q) : -1.0;
  };
  for (int y = clip.Top; y < clip.Bottom; ++y) {
    const double dy = y + 0.5 - cy;
    const double out = span(outer, dy);
    if (out < 0) continue;
    const int left = std::max(clip.Left, int(std::floor(cx - out)));
    const int right = std::min(clip.Right, int(std::ceil(cx + out)) + 1);
    const double in = inner > 0 ? span(inner, dy) : -1.0;
    // Pixels whose centres lie strictly inside the inner ellipse: all fill.
    const int innerLeft = in < 0 ? right : int(std::ceil(cx - in - 0.5));
    const int innerRight = in < 0 ? right : int(std::floor(cx + in - 0.5)) + 1;
    for (int x = left; x < right; ++x) {
      if (x >= innerLeft && x < innerRight) {
        if (wantFill)
          f(x, y, kFill);
        else
          x = innerRight - 1;  // nothing to cover in there
        continue;
      }
      const double dx = x + 0.5 - cx;
      const double len = std::sqrt(dx * dx + dy * dy);
      const double t = std::sqrt((dx / a) * (dx / a) + (dy / b) * (dy / b));
      const double dist = t == 0 ? -m : len - len / t;  // exact for circles
      if (std::abs(dist) <= half)
        f(x, y, kOutline);
      else if (dist < 0 && wantFill)
        f(x, y, kFill);
    }
  }
}

template <class Pixel>
Pixel ReadPixel(const Raster<Pixel>& r, int x, int y, Pixel outside) {
  return r.Contains(x, y) ? r.At(x, y) : outside;
}

template <class Pixel>
Rect WritePixel(Raster<Pixel>& r, int x, int y, Pixel colour) {
  if (!r.Contains(x, y)) return {};
  r.At(x, y) = colour;
  return {x, y, x + 1, y + 1};
}

// The places drawn since the last frame: a few rectangles rather than one bounding box, so that
// two heads in opposite corners do not make the whole field count as changed.
class DirtyRects {
 public:
  void Add(const Rect& r);
  void Clear() { rects_.clear(); }
  const std::vector<Rect>& Rects() const { return rects_; }

 private:
  std::vector<Rect> rects_;
};

}  // namespace tekervo
