// Labels, panels and the field's paint box.
#include "controls.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QtEndian>
#include <cmath>

namespace tekervo {

// Draws the window's labels, panels and game field with QPainter. Labels take their size and their
// baselines from CellOf, so box and text agree. The paint box works in two modes: while a room is
// set, Present composes into roomFrame_ and paintEvent scales that up; otherwise Present queues
// requests and marks their region, and paintEvent drains them into the window. A paint of places
// nobody requested first calls onPaint_, which may call Present again from inside the paint;
// painting_ and paintRegion_ tell Present so.
QString TahomaFamily() {
  static const QString family = [] {
    QString found;
    for (const char* file :
         {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
      // Both files are registered even once a family is found, so that the bold face is there for
      // TahomaFont; a failed load gives -1.
      const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
      if (id >= 0 && found.isEmpty()) found = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    return found.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont).family() : found;
  }();
  return family;
}

QFont TahomaFont(int pixelSize, bool bold) {
  QFont f(TahomaFamily());
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  return f;
}

CellMetrics CellOf(const QFont& font) {
  // One entry per distinct font key, kept for the life of the program and not locked: call from
  // the GUI thread.
  static QHash<QString, CellMetrics> cache;
  const QString key = font.key();
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

  CellMetrics m;
  const QRawFont raw = QRawFont::fromFont(font);
  const QByteArray os2 = raw.isValid() ? raw.fontTable("OS/2") : QByteArray();
  const qreal px = raw.isValid() ? raw.pixelSize() : 0;
  // usWinAscent and usWinDescent sit at bytes 74 and 76 of the OS/2 table.
  if (os2.size() >= 78 && raw.unitsPerEm() > 0 && px > 0) {
    const auto* data = reinterpret_cast<const uchar*>(os2.constData());
    // Font units to pixels: at 2048 units per em and 16 pixels, an ascent of 1900 gives 14.84,
    // rounded to 15. Ascent and descent are rounded apart, so Height() is a sum of whole pixels.
    const qreal scale = px / raw.unitsPerEm();
    m.Ascent = qRound(qFromBigEndian<quint16>(data + 74) * scale);
    m.Descent = qRound(qFromBigEndian<quint16>(data + 76) * scale);
  } else {
    const QFontMetrics fm(font);
    m.Ascent = fm.ascent();
    m.Descent = fm.descent();
  }
  cache.insert(key, m);
  return m;
}

Label::Label(QWidget* parent, const QString& objectName, const QString& caption, int left, int top)
    : QWidget(parent), caption_(caption) {
  setObjectName(objectName);
  setFocusPolicy(Qt::NoFocus);
  move(left, top);
  AdjustBounds();
}

void Label::SetCaption(const QString& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  AdjustBounds();
  // Needed besides AdjustBounds, which leaves the geometry alone for a wrapped label or a new text
  // of equal width.
  update();
}

void Label::SetColour(const QColor& colour) {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, colour);
  setPalette(p);
}

void Label::SetBackground(const QColor& colour) {
  QPalette p = palette();
  p.setColor(QPalette::Window, colour);
  setPalette(p);
  setAutoFillBackground(true);
}

void Label::SetWordWrap(int width, int height) {
  // From here on AdjustBounds returns at once, so later captions and fonts keep the given size.
  wordWrap_ = true;
  resize(width, height);
  update();
}

void Label::SetBold(bool bold) {
  QFont f = font();
  f.setBold(bold);
  // Resizing follows by itself: setFont raises FontChange, which changeEvent turns into
  // AdjustBounds.
  setFont(f);
}

void Label::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) AdjustBounds();
  QWidget::changeEvent(event);
}

void Label::AdjustBounds() {
  if (wordWrap_) return;
  const int w = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(caption_)));
  // Holds the right edge: at x 100 and width 50, a text 30 wide moves to 120 and still ends at
  // 150.
  const int left = rightJustify_ ? x() + width() - w : x();
  setGeometry(left, y(), w, CellOf(font()).Height());
}

// Greedy filling: in a width of 100, three words of 40 with spaces of 4 give a line of 84 and a
// line of 40. A word wider than the label gets a line of its own, unbroken, and runs of spaces
// collapse to one.
QStringList Label::WrappedLines() const {
  const QFontMetricsF fm(font());
  QStringList lines;
  QString line;
  for (const QString& word : caption_.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
    if (!line.isEmpty() && fm.horizontalAdvance(longer) > width()) {
      lines << line;
      line = word;
    } else {
      line = longer;
    }
  }
  if (!line.isEmpty()) lines << line;
  return lines;
}

void Label::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  const CellMetrics cell = CellOf(font());
  // Wine's Tahoma Bold has the bold widths but regular strokes: its outlines, widened by a thin
  // pen, give it the weight of the classic screen font without closing the gaps of accents.
  const bool thicken = font().bold();
  auto draw = [&](qreal x, int baseline, const QString& text) {
    if (!thicken) {
      p.drawText(QPointF(x, baseline), text);
      return;
    }
    QPainterPath path;
    path.addText(QPointF(x, baseline), font(), text);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = palette().color(QPalette::WindowText);
    p.fillPath(path, colour);
    // The pen is centred on the outline, so strokes grow by about 0.35 pixels on each side.
    p.strokePath(path, QPen(colour, 0.7));
    p.restore();
  };
  if (!wordWrap_) {
    const qreal x = rightJustify_ ? width() - QFontMetricsF(font()).horizontalAdvance(caption_) : 0;
    draw(x, cell.Ascent, caption_);
    return;
  }
  int baseline = cell.Ascent;
  for (const QString& line : WrappedLines()) {
    draw(0, baseline, line);
    baseline += cell.Height();
  }
}

Panel::Panel(QWidget* parent, const QString& objectName, const QColor& colour) : QWidget(parent) {
  setObjectName(objectName);
  setFocusPolicy(Qt::NoFocus);
  QPalette p = palette();
  p.setColor(QPalette::Window, colour);
  setPalette(p);
}

void Panel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, palette().color(QPalette::Window));
  // The classic raised bevel: highlight above and left, shadow below and right.
  p.setPen(QColor(255, 255, 255));
  // Both highlights stop a pixel short, leaving the top right and bottom left corners to the
  // shadow. QRect's right() and bottom() are the last pixels inside.
  p.drawLine(r.left(), r.top(), r.right() - 1, r.top());
  p.drawLine(r.left(), r.top(), r.left(), r.bottom() - 1);
  p.setPen(QColor(128, 128, 128));
  p.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
  p.drawLine(r.right(), r.top(), r.right(), r.bottom());
}

PaintBox::PaintBox(QWidget* parent, const Game& game, std::function<void(const Rect&)> onPaint)
    : QWidget(parent), game_(game), onPaint_(std::move(onPaint)) {
  setObjectName(QStringLiteral("PaintBox2"));
  setFocusPolicy(Qt::NoFocus);
  // Qt then clears nothing beforehand, so paintEvent must cover its whole region, black bars
  // included.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PaintBox::ShowRoom(const Game* room) {
  room_ = room;
  // Pending requests belong to the box's own game. With them gone, going back to nullptr makes the
  // full repaint count as exposed, and onPaint_ is asked for a fresh frame.
  requests_.clear();
  requested_ = QRegion();
  roomFrame_ = {};
  roomPlace_ = QRect();
  if (room_) {
    const Bitmap8& field = room_->FieldBitmap;
    roomFrame_ = Bitmap32(field.Width, field.Height);
    ComposeFrame(*room_, field.Bounds(), roomFrame_, 0, 0);
    // The smaller ratio fits both ways: a 400x300 field in a 1000x600 box scales by 2, to 800x600
    // with bars of 100 left and right.
    const double scale = std::min(double(width()) / field.Width, double(height()) / field.Height);
    const QSize size(int(std::lround(field.Width * scale)), int(std::lround(field.Height * scale)));
    roomPlace_ = QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  }
  update();
}

// Rounds outwards, then adds a pixel all round, so scaled edges leave no stale pixels: at scale
// 1.5, columns 3 to 5 become 4 to 8, then 3 to 9.
QRect PaintBox::ToBox(const Rect& r) const {
  const double sx = double(roomPlace_.width()) / roomFrame_.Width;
  const double sy = double(roomPlace_.height()) / roomFrame_.Height;
  const int left = int(std::floor(r.Left * sx)), top = int(std::floor(r.Top * sy));
  const int right = int(std::ceil(r.Right * sx)), bottom = int(std::ceil(r.Bottom * sy));
  return QRect(roomPlace_.left() + left, roomPlace_.top() + top, right - left, bottom - top)
      .adjusted(-1, -1, 1, 1);
}

void PaintBox::Present(const std::vector<Rect>& changed) {
  if (room_) {
    QRegion region;
    for (const Rect& r : changed) {
      ComposeFrame(*room_, r, roomFrame_, r.Left, r.Top);
      region += ToBox(r);
    }
    if (!region.isEmpty()) update(region);
    return;
  }
  constexpr long long kSnapshotArea = 128 * 1024;  // the countdown's rings, not a whole field
  QRegion region;
  for (const Rect& r : changed) {
    Request q{QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top), {}};
    // Inside a paint no snapshot is taken, as the field is read when that paint goes on to draw.
    if (!painting_ && r.Area() <= kSnapshotArea) {
      q.pixels = Bitmap32(q.place.width(), q.place.height());
      ComposeFrame(game_, r, q.pixels, 0, 0);
    }
    region += q.place;
    // Older requests wholly under this one can never show again.
    std::erase_if(requests_, [&](const Request& old) { return q.place.contains(old.place); });
    requests_.push_back(std::move(q));
  }
  // A frame composed inside a paint is drawn by that paint where it overlaps it.
  if (painting_) region -= paintRegion_;
  // Marked so that the coming paintEvent takes this region as asked for and does not call onPaint_
  // for yet another frame.
  requested_ += region;
  if (!region.isEmpty()) update(region);
}

void PaintBox::ComposeLive(QPainter& p, const QRect& r) {
  constexpr int kStripRows = 32;  // bounds the scratch memory of a full repaint
  // A place 70 rows high goes in strips of 32, 32 and 6.
  for (int top = r.top(); top <= r.bottom(); top += kStripRows) {
    const int rows = std::min(kStripRows, r.bottom() + 1 - top);
    strip_.Width = r.width();  // reuses the memory of earlier strips
    strip_.Height = rows;
    strip_.Pixels.resize(size_t(strip_.Width) * rows);
    ComposeFrame(game_, {r.left(), top, r.right() + 1, top + rows}, strip_, 0, 0);
    p.drawImage(r.left(), top,
                QImage(reinterpret_cast<const uchar*>(strip_.Pixels.data()), strip_.Width,
                       strip_.Height, strip_.Width * 4, QImage::Format_RGB32));
  }
}

void PaintBox::paintEvent(QPaintEvent* event) {
  const QRegion region = event->region();
  if (room_) {
    QPainter p(this);
    for (const QRect& r : region - roomPlace_) p.fillRect(r, Qt::black);
    p.setClipRegion(region & roomPlace_);
    // Nearest pixels: no smoothing asked for.
    p.drawImage(roomPlace_,
                QImage(reinterpret_cast<const uchar*>(roomFrame_.Pixels.data()), roomFrame_.Width,
                       roomFrame_.Height, roomFrame_.Width * 4, QImage::Format_RGB32));
    return;
  }
  const QRect exposed = (region - requested_).boundingRect();
  if (!painting_ && !exposed.isEmpty()) {
    painting_ = true;  // the window system asks: a new frame, as the game's handler makes
    // Set before onPaint_, since Present subtracts it from the region it asks to update.
    paintRegion_ = region;
    onPaint_({exposed.left(), exposed.top(), exposed.right() + 1, exposed.bottom() + 1});
    painting_ = false;
  }

  QPainter p(this);
  const QRect field(0, 0, game_.FieldBitmap.Width, game_.FieldBitmap.Height);
  for (const QRect& r : region - field) p.fillRect(r, Qt::black);
  QRegion unpainted = region & field;
  // Oldest first, so each place ends up as the newest frame shows it.
  for (const Request& q : requests_) {
    for (const QRect& r : region& q.place& field) {
      if (q.pixels.Pixels.empty()) {
        ComposeLive(p, r);
      } else {
        const QImage image(reinterpret_cast<const uchar*>(q.pixels.Pixels.data()), q.pixels.Width,
                           q.pixels.Height, q.pixels.Width * 4, QImage::Format_RGB32);
        // The source is relative to the snapshot: for a place at (100, 50), a piece at (110, 60)
        // is read from (10, 10).
        p.drawImage(r.topLeft(), image, r.translated(-q.place.topLeft()));
      }
    }
    unpainted -= q.place;
  }
  for (const QRect& r : unpainted) ComposeLive(p, r);  // Qt widened the region: the field now
  requested_ -= region;
  // A request goes only when this paint covered its whole place; one painted in part stays queued,
  // its remainder still in requested_.
  std::erase_if(requests_, [&](const Request& q) { return (QRegion(q.place) - region).isEmpty(); });
}

}  // namespace tekervo
