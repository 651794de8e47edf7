// Rectangle arithmetic, the ellipses' shapes and the dirty-rectangle list.
#include "raster.h"

#include <map>
#include <tuple>

namespace tekervo {

Rect Intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
         std::min(a.Bottom, b.Bottom)};
  return r.Empty() ? Rect{} : r;
}

Rect Union(const Rect& a, const Rect& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
          std::max(a.Bottom, b.Bottom)};
}

const std::vector<EllipseRun>& EllipseShape(int width, int height, int penWidth, bool wantFill) {
  using Key = std::tuple<int, int, int, bool>;
  // The game draws a few hundred shapes; anything else drawing many more only starts afresh.
  constexpr size_t kMaxShapes = 4096;
  thread_local std::map<Key, std::vector<EllipseRun>> shapes;
  const Key key{width, height, penWidth, wantFill};
  if (auto it = shapes.find(key); it != shapes.end()) return it->second;
  if (shapes.size() >= kMaxShapes) shapes.clear();
  std::vector<EllipseRun>& runs = shapes[key];
  const int pad = (penWidth + 1) / 2 + 1;
  EllipseSpans::ForEach(0, 0, width, height, penWidth, wantFill,
                        {-pad, -pad, width + pad, height + pad},
                        [&runs](int x, int y, EllipseSpans::Kind kind) {
                          EllipseRun* last = runs.empty() ? nullptr : &runs.back();
                          if (last && last->Dy == y && last->Right == x && last->Kind == kind)
                            ++last->Right;
                          else
                            runs.push_back({y, x, x + 1, kind});
                        });
  return runs;
}

namespace {

// Pixels a merge would add that neither rectangle covers.
long long MergeWaste(const Rect& a, const Rect& b) {
  return Union(a, b).Area() - a.Area() - b.Area() + Intersect(a, b).Area();
}

constexpr long long kCheapWaste = 1024;  // a few head squares' worth of needless copying
constexpr size_t kMaxRects = 48;

}  // namespace

void DirtyRects::Add(const Rect& r) {
  if (r.Empty()) return;
  Rect cur = r;
  // Absorb every rectangle that merges cheaply; repeat since the union grows.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects_.size(); ++i) {
      if (MergeWaste(cur, rects_[i]) <= kCheapWaste) {
        cur = Union(cur, rects_[i]);
        rects_[i] = rects_.back();
        rects_.pop_back();
        merged = true;
        break;
      }
    }
  }
  rects_.push_back(cur);
  if (rects_.size() <= kMaxRects) return;
  // Too many scattered pieces: merge the cheapest pair so the list stays short.
  size_t bi = 0, bj = 1;
  long long best = -1;
  for (size_t i = 0; i < rects_.size(); ++i)
    for (size_t j = i + 1; j < rects_.size(); ++j) {
      const long long w = MergeWaste(rects_[i], rects_[j]);
      if (best < 0 || w < best) best = w, bi = i, bj = j;
    }
  rects_[bi] = Union(rects_[bi], rects_[bj]);
  rects_[bj] = rects_.back();
  rects_.pop_back();
}

}  // namespace tekervo
