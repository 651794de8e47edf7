// Generates the game's artwork (logo, skull, program icons) into a folder.
// Everything is drawn from code so the pictures can be remade and tweaked
// without any image editor or external picture files.
//
// Usage: make_art OUTPUT_DIR

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

QString g_outDir;

bool save(const QImage& img, const char* name) {
  const QString path = g_outDir + "/" + name;
  if (!img.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("wrote %s (%dx%d)\n", qPrintable(path), img.width(), img.height());
  return true;
}

// Prefer the font file itself so the result does not depend on fontconfig's
// choice of substitute on whatever machine regenerates the art.
QString boldFamily() {
  static QString family;
  if (!family.isEmpty()) return family;
  const char* candidates[] = {
      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
      "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
      "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
  };
  for (const char* path : candidates) {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
    if (id >= 0) {
      const QStringList fams = QFontDatabase::applicationFontFamilies(id);
      if (!fams.isEmpty()) {
        family = fams.first();
        return family;
      }
    }
  }
  std::fprintf(stderr, "warning: DejaVu Sans Bold not found, using default sans\n");
  family = QStringLiteral("Sans Serif");
  return family;
}

QFont boldFont(qreal pixelSize) {
  QFont f(boldFamily());
  f.setBold(true);
  f.setPixelSize(qRound(pixelSize));
  f.setHintingPreference(QFont::PreferNoHinting);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

// Separable box blur run three times approximates a Gaussian; Qt's own blur
// lives in the widgets module, which this tool should not need.
void boxBlur(QImage& img, int radius, int passes = 3) {
  img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = img.width();
  const int h = img.height();
  QVector<int> acc(4);
  QVector<QRgb> line;
  for (int pass = 0; pass < passes; ++pass) {
    for (int dir = 0; dir < 2; ++dir) {
      const int len = dir == 0 ? w : h;
      const int count = dir == 0 ? h : w;
      line.resize(len);
      for (int c = 0; c < count; ++c) {
        auto px = [&](int i) -> QRgb& {
          return dir == 0 ? reinterpret_cast<QRgb*>(img.scanLine(c))[i]
                          : reinterpret_cast<QRgb*>(img.scanLine(i))[c];
        };
        for (int i = 0; i < len; ++i) line[i] = px(i);
        const int n = 2 * radius + 1;
        for (int i = 0; i < len; ++i) {
          int a = 0, r = 0, g = 0, b = 0;
          for (int k = -radius; k <= radius; ++k) {
            const int j = i + k;
            if (j < 0 || j >= len) continue;
            const QRgb v = line[j];
            a += qAlpha(v);
            r += qRed(v);
            g += qGreen(v);
            b += qBlue(v);
          }
          px(i) = qRgba(r / n, g / n, b / n, a / n);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- logo

QImage makeLogo() {
  const int W = 226, H = 60;
  QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);

  // Name on the left; its width decides where the trail and version go.
  const QString name = QStringLiteral("Tekervo");
  QFont nameFont = boldFont(29);
  nameFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  const QFontMetricsF nfm(nameFont);
  const qreal nameX = 8;
  const qreal nameBase = 33;
  const qreal nameW = nfm.horizontalAdvance(name);

  // Version figures: drawn as a path so the glow and the fill line up.
  const QString version = QStringLiteral("1.0");
  const QFont verFont = boldFont(38);
  QPainterPath verPath;
  verPath.addText(0, 0, verFont, version);
  const QRectF vb = verPath.boundingRect();
  const qreal verRight = W - 12;
  const qreal verX = verRight - vb.right();
  const qreal verY = (H - vb.height()) / 2.0 - vb.top() - 1;
  verPath.translate(verX, verY);

  // Soft glow behind the version: blurred cyan copy, stacked twice for body.
  {
    QImage glow(W, H, QImage::Format_ARGB32_Premultiplied);
    glow.fill(Qt::transparent);
    QPainter gp(&glow);
    gp.setRenderHint(QPainter::Antialiasing);
    gp.setPen(QPen(QColor(0, 200, 255), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    gp.setBrush(QColor(0, 200, 255));
    gp.drawPath(verPath);
    gp.end();
    boxBlur(glow, 3);
    QPainter p(&img);
    p.drawImage(0, 0, glow);
    p.setOpacity(0.8);
    p.drawImage(0, 0, glow);
  }

  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // Figures: white with a faint cool tint at the bottom to sit in the glow.
  {
    QLinearGradient fill(0, verY + vb.top(), 0, verY + vb.bottom());
    fill.setColorAt(0.0, QColor(255, 255, 255));
    fill.setColorAt(1.0, QColor(200, 245, 255));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(verPath);
  }

  // Name: plain white, subtle grey towards the baseline for depth.
  {
    QPainterPath namePath;
    namePath.addText(nameX, nameBase, nameFont, name);
    const QRectF nb = namePath.boundingRect();
    QLinearGradient fill(0, nb.top(), 0, nb.bottom());
    fill.setColorAt(0.0, QColor(255, 255, 255));
    fill.setColorAt(1.0, QColor(225, 225, 225));
    p.setBrush(fill);
    p.drawPath(namePath);
  }

  // Red trail under the name, with a gap as players leave in the game,
  // ending in a glowing head.
  const qreal lineY = 43.5;
  const qreal lineX0 = nameX + 1;
  const qreal headX = nameX + nameW - 2;
  const qreal gapA = lineX0 + (headX - lineX0) * 0.62;
  const qreal gapB = gapA + 7;
  {
    QPen pen(QColor(255, 0, 0), 3.0, Qt::SolidLine, Qt::FlatCap);
    p.setPen(pen);
    p.drawLine(QPointF(lineX0, lineY), QPointF(gapA, lineY));
    p.drawLine(QPointF(gapB, lineY), QPointF(headX, lineY));
  }
  {
    const qreal r = 3.6;
    QRadialGradient halo(QPointF(headX, lineY), 9);
    halo.setColorAt(0.0, QColor(255, 90, 60, 150));
    halo.setColorAt(1.0, QColor(255, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(QPointF(headX, lineY), 9, 9);
    QRadialGradient core(QPointF(headX - 0.8, lineY - 0.8), r);
    core.setColorAt(0.0, QColor(255, 255, 255));
    core.setColorAt(0.55, QColor(255, 240, 150));
    core.setColorAt(1.0, QColor(255, 170, 40));
    p.setBrush(core);
    p.drawEllipse(QPointF(headX, lineY), r, r);
  }
  p.end();

  return img.convertToFormat(QImage::Format_RGB888);
}

// ---------------------------------------------------------------- skull

// Skull, left half only (mirrored for symmetry). '#' bone white,
// 'o' black detail (eye holes, nose, teeth gaps), '.' empty.
// The black outline around everything white is added by code.
const char* const kSkullHalf[] = {
    "........######", ".....#########", "....##########", "...###########", "..############",
    "..############", ".#############", ".#############", ".#############", ".#############",
    ".#############", ".###ooo#######", ".##ooooo######", ".#ooooooo#####", ".#oooooooo####",
    ".#oooooooo####", ".##ooooooo####", "..##ooooo####o", "..##########oo", "...########ooo",
    "...########oo#", "....##########", ".....#########", ".....#o#o#o#o#", ".....#o#o#o#o#",
    ".....ooooooooo", ".....#o#o#o#o#", ".....#o#o#o#o#", "......########", ".......#######",
};

enum Cell : unsigned char { Empty = 0, White = 1, Black = 2 };

using Grid = QVector<QVector<unsigned char>>;

Grid emptyGrid(int w, int h) {
  return Grid(h, QVector<unsigned char>(w, Empty));
}

// Paints a layer over the picture: its shape in white (with its own black
// details) and a one-pixel black rim, so layers stay apart where they overlap.
void stampLayer(Grid& pic, const Grid& layer) {
  const int h = pic.size();
  const int w = pic[0].size();
  Grid out = pic;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (layer[y][x] != Empty) {
        out[y][x] = layer[y][x];
        continue;
      }
      bool rim = false;
      for (int dy = -1; dy <= 1 && !rim; ++dy)
        for (int dx = -1; dx <= 1 && !rim; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < w && ny < h && layer[ny][nx] != Empty) rim = true;
        }
      if (rim) out[y][x] = Black;
    }
  }
  pic = out;
}

// A bone between two points: a shaft plus two round knuckles at each end,
// tested at pixel centres so no in-between colours appear.
Grid boneLayer(int w, int h, QPointF a, QPointF b, qreal shaft, qreal knob, qreal spread) {
  Grid g = emptyGrid(w, h);
  const QPointF d = b - a;
  const qreal len = std::hypot(d.x(), d.y());
  const QPointF u = d / len;
  const QPointF n(-u.y(), u.x());
  QVector<QPointF> knobs;
  for (const QPointF& end : {a, b}) {
    const QPointF inward = (end == a) ? u : -u;
    knobs << end + n * spread + inward * 0.6 << end - n * spread + inward * 0.6;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const QPointF p(x + 0.5, y + 0.5);
      const QPointF ap = p - a;
      const qreal t = std::clamp((ap.x() * u.x() + ap.y() * u.y()) / len, 0.0, 1.0);
      const QPointF q = a + d * t;
      bool in = std::hypot(p.x() - q.x(), p.y() - q.y()) <= shaft;
      for (const QPointF& k : knobs)
        if (std::hypot(p.x() - k.x(), p.y() - k.y()) <= knob) in = true;
      if (in) g[y][x] = White;
    }
  }
  return g;
}

QImage makeSkull() {
  const int W = 50, H = 48;
  Grid pic = emptyGrid(W, H);

  // Crossbones first so the skull's rim cuts cleanly across them.
  stampLayer(pic, boneLayer(W, H, QPointF(6.0, 27.0), QPointF(44.0, 42.0), 1.9, 2.3, 2.0));
  stampLayer(pic, boneLayer(W, H, QPointF(44.0, 27.0), QPointF(6.0, 42.0), 1.9, 2.3, 2.0));

  const int rows = int(sizeof(kSkullHalf) / sizeof(kSkullHalf[0]));
  const int half = int(std::strlen(kSkullHalf[0]));
  const int left = W / 2 - half;
  const int top = 2;
  Grid skull = emptyGrid(W, H);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < half; ++c) {
      const char ch = kSkullHalf[r][c];
      const unsigned char v = ch == '#' ? White : ch == 'o' ? Black : Empty;
      skull[top + r][left + c] = v;
      skull[top + r][W - 1 - (left + c)] = v;
    }
  }
  stampLayer(pic, skull);

  QImage img(W, H, QImage::Format_RGB888);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const unsigned char v = pic[y][x];
      img.setPixelColor(x, y,
                        v == White   ? QColor(255, 255, 255)
                        : v == Black ? QColor(0, 0, 0)
                                     : QColor(132, 132, 132));
    }
  return img;
}

// ---------------------------------------------------------------- icons

// All trails follow one shared S-curve at different sideways offsets, so they
// read as players racing side by side rather than as random scribbles.
struct Trail {
  QColor colour;
  qreal offset;          // sideways distance from the shared curve (unit coordinates)
  qreal from, to;        // stretch of the curve covered; the head sits at 'to'
  qreal gapFrom, gapTo;  // stretch left open (none if equal)
};

const QPointF kCurve[4] = {{0.02, 0.67}, {0.58, 0.71}, {0.42, 0.23}, {0.98, 0.27}};

const Trail kTrails[] = {
    {QColor(255, 255, 0), -0.19, 0.0, 0.76, 0, 0},
    {QColor(255, 0, 0), 0.0, 0.0, 0.84, 0.34, 0.46},
    {QColor(0, 255, 255), 0.19, 0.0, 0.66, 0, 0},
};

QPointF curveAt(const Trail& t, qreal s) {
  const qreal u = 1 - s;
  const QPointF p = kCurve[0] * (u * u * u) + kCurve[1] * (3 * u * u * s) +
                    kCurve[2] * (3 * u * s * s) + kCurve[3] * (s * s * s);
  const QPointF d = (kCurve[1] - kCurve[0]) * (3 * u * u) + (kCurve[2] - kCurve[1]) * (6 * u * s) +
                    (kCurve[3] - kCurve[2]) * (3 * s * s);
  const qreal len = std::hypot(d.x(), d.y());
  return p + QPointF(-d.y(), d.x()) / len * t.offset;
}

// Heads are a lighter tint of the trail so every colour still reads at a glance.
QColor headColour(const QColor& c) {
  return QColor((c.red() + 3 * 255) / 4, (c.green() + 3 * 255) / 4, (c.blue() + 3 * 255) / 4);
}

// Vector rendering for the larger sizes; stroke and head sizes are chosen per
// size by the caller.
QImage makeIcon(int size, qreal lineWidth, qreal headSize) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);

  const QRectF box(0.5, 0.5, size - 1, size - 1);
  const qreal radius = size * 0.19;
  p.setPen(QPen(QColor(48, 48, 48), 1.0));
  p.setBrush(Qt::black);
  p.drawRoundedRect(box, radius, radius);
  // Trails may start off the tile; keep them inside its border.
  QPainterPath clip;
  clip.addRoundedRect(box.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
  p.setClipPath(clip);

  for (const Trail& t : kTrails) {
    const int steps = 200;
    QVector<QPointF> pts;
    QVector<qreal> along;
    qreal total = 0;
    for (int i = 0; i <= steps; ++i) {
      const QPointF q = curveAt(t, t.from + (t.to - t.from) * qreal(i) / steps) * size;
      if (!pts.isEmpty()) total += std::hypot(q.x() - pts.last().x(), q.y() - pts.last().y());
      pts << q;
      along << total;
    }
    QPen pen(t.colour, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    bool drawing = false;
    for (int i = 0; i <= steps; ++i) {
      const qreal f = along[i] / total;
      const bool open = t.gapTo > t.gapFrom && f > t.gapFrom && f < t.gapTo;
      if (open) {
        drawing = false;
        continue;
      }
      if (!drawing)
        path.moveTo(pts[i]);
      else
        path.lineTo(pts[i]);
      drawing = true;
    }
    p.drawPath(path);
    // Whole-pixel square so the head stays sharp on top of the soft stroke.
    const QPointF h = pts.last();
    const QRectF sq(std::round(h.x() - headSize / 2), std::round(h.y() - headSize / 2), headSize,
                    headSize);
    p.setPen(Qt::NoPen);
    p.setBrush(t.colour);
    p.drawRect(sq);
    p.setBrush(headColour(t.colour));
    p.drawRect(sq.adjusted(1, 1, -1, -1));
  }
  p.end();
  return img;
}

// At 16 px smooth strokes turn to mush, so this size is drawn pixel by pixel
// in the same style: upper-case is a trail colour, lower-case its head's core.
const char* const kIcon16[] = {
    "..kkkkkkkkkkkk..", ".kkkkkkkkkkkkkk.", "kkkkkkkkYYYkkkkk", "kkkkkkYYYyYkkkkk",
    "kkkkkYkkYYYkkkkk", "kkkkYkkkkkkkkkkk", "kYYYkkkkkkRRRkkk", "kkkkkkkkRRRrRkkk",
    "kkkkkkkRkkRRRkkk", "kkkkkkkkkkkkkkkk", "kRRRRkkkkkkAAAkk", "kkkkkkkkkAAAaAkk",
    "kkkkkkkkAkkAAAkk", "kkkkkkkAkkkkkkkk", ".kAAAAAkkkkkkkk.", "..kkkkkkkkkkkk..",
};

QImage makeIcon16() {
  QImage img(16, 16, QImage::Format_ARGB32);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      QColor c;
      switch (kIcon16[y][x]) {
        case 'k':
          c = Qt::black;
          break;
        case 'R':
          c = QColor(255, 0, 0);
          break;
        case 'Y':
          c = QColor(255, 255, 0);
          break;
        case 'A':
          c = QColor(0, 255, 255);
          break;
        case 'r':
          c = headColour(QColor(255, 0, 0));
          break;
        case 'y':
          c = headColour(QColor(255, 255, 0));
          break;
        case 'a':
          c = headColour(QColor(0, 255, 255));
          break;
        default:
          c = Qt::transparent;
          break;
      }
      img.setPixelColor(x, y, c);
    }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  g_outDir = QString::fromLocal8Bit(argv[1]);
  bool ok = true;
  ok &= save(makeLogo(), "logo.png");
  ok &= save(makeSkull(), "skull.png");
  ok &= save(makeIcon16(), "icon-16.png");
  ok &= save(makeIcon(32, 2.0, 4), "icon-32.png");
  ok &= save(makeIcon(48, 3.0, 5), "icon-48.png");
  return ok ? 0 : 1;
}
