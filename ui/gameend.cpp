// The game's end as the room's page shows it, in the window's own fonts and colours.
#include "gameend.h"

#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <algorithm>

#include "controls.h"
#include "game.h"

namespace tekervo {

namespace {

// As long as the page shows it.
constexpr uint64_t kShownMs = 8000;
// The clock polls the room's time this often, so the box can outlast kShownMs by about one
// interval.
constexpr int kCheckMs = 100;
const QColor kSilver(192, 192, 192);

QString PlayerText(int player) {
  return QStringLiteral("%1. játékos").arg(player);
}

QString PointsText(int score) {
  return QStringLiteral("%1 pont").arg(score);
}

// Joins the numbers with commas and puts " és " before the last: {1, 3, 4} gives "1., 3. és 4.
// játékos". The list must not be empty, because back() is read unconditionally.
QString Named(const std::vector<int>& players) {
  QString text;
  for (size_t i = 0; i + 1 < players.size(); ++i)
    text += QStringLiteral("%1.%2").arg(players[i]).arg(i + 2 < players.size() ? ", " : " és ");
  return text + QStringLiteral("%1. játékos").arg(players.back());
}

}  // namespace

std::vector<FinalScore> Ranking(std::vector<FinalScore> players) {
  std::stable_sort(players.begin(), players.end(), [](const FinalScore& a, const FinalScore& b) {
    // Higher scores come first; equal scores are ordered by the lower player number.
    return a.score != b.score ? a.score > b.score : a.player < b.player;
  });
  return players;
}

// Everything in hundredths of the window's shorter side, as the page's sizes are.
struct GameEndBox::Layout {
  QFont title, winner, row, hint;
  int rowHeight = 0, listWidth = 0, width = 0, height = 0;
  double vmin = 0;
};

GameEndBox::GameEndBox(QWidget* parent, std::function<uint64_t()> roomTime)
    : QWidget(parent), roomTime_(std::move(roomTime)) {
  setObjectName(QStringLiteral("GameEnd"));
  setFocusPolicy(Qt::NoFocus);
  hide();
  clock_.setInterval(kCheckMs);
  connect(&clock_, &QTimer::timeout, this, [this] {
    // Measured on the room's time, not the wall clock: shown at 12000, it hides at the first check
    // from 20000 on. Without a room the window's callback returns 0, so RoomEnded hides the box
    // itself.
    if (roomTime_() >= shownAt_ + kShownMs) Hide();
  });
  if (const QString path = qEnvironmentVariable("TEKERVO_FRAME_LOG"); !path.isEmpty())
    log_ = path + QStringLiteral(".gameend");
}

void GameEndBox::Show(const std::vector<FinalScore>& players) {
  if (players.size() < 2) return;
  players_ = Ranking(players);
  // The ranking puts the highest score in front, and everyone who equals it wins. So there is at
  // least one winner, as Named requires.
  best_ = players_.front().score;
  std::vector<int> winners;
  for (const FinalScore& p : players_)
    if (p.score == best_) winners.push_back(p.player);
  // Measure and paintEvent rely on this order: title first, winners second, hint last. The player
  // lines between serve only the log; the painted rows come from players_.
  lines_ = {QStringLiteral("Vége a játéknak"),
            (winners.size() == 1 ? QStringLiteral("Győztes: ") : QStringLiteral("Győztesek: ")) +
                Named(winners)};
  for (const FinalScore& p : players_)
    lines_ << PlayerText(p.player) + QLatin1Char(' ') + PointsText(p.score);
  lines_ << QStringLiteral("Tovább: SPACE");
  shownAt_ = roomTime_();
  setGeometry(parentWidget()->rect());
  show();
  raise();
  clock_.start();
  Log();
}

void GameEndBox::Hide() {
  clock_.stop();
  // A repeated Hide ends here and leaves the log untouched.
  if (isHidden()) return;
  hide();
  lines_.clear();
  Log();
}

// The press that closes the box is spent together with its release; otherwise the game would get a
// key-up for a press it never saw.
bool GameEndBox::SpaceSpent(bool down) {
  if (down && Shown()) {
    swallowSpace_ = true;
    Hide();
    return true;
  }
  if (down || !swallowSpace_) return false;
  swallowSpace_ = false;
  return true;
}

// The same pairing for buttons, with its own flag, so a click and a held space cannot use up each
// other's release.
bool GameEndBox::MouseSpent(bool down) {
  if (down && Shown()) {
    swallowMouse_ = true;
    Hide();
    return true;
  }
  if (down || !swallowMouse_) return false;
  swallowMouse_ = false;
  return true;
}

GameEndBox::Layout GameEndBox::Measure(double vmin) const {
  Layout l;
  l.vmin = vmin;
  // Rounds to whole pixels, at least 1: with vmin 10.8, px(8) is 86.
  const auto px = [vmin](double n) { return std::max(1, int(n * vmin + 0.5)); };
  l.title = TahomaFont(px(8), true);
  l.winner = TahomaFont(px(6), true);
  l.row = TahomaFont(px(5), true);
  l.hint = TahomaFont(px(4));
  const QFontMetrics rowMetrics(l.row);
  l.rowHeight = CellOf(l.row).Height() + px(1);
  int widest = 0;
  for (const FinalScore& p : players_)
    widest = std::max(widest, rowMetrics.horizontalAdvance(PlayerText(p.player)) + px(6) +
                                  rowMetrics.horizontalAdvance(PointsText(p.score)));
  // Beyond the widest text a row needs px(3) for the swatch and px(2) of space on either side of
  // the text, as paintEvent places them.
  l.listWidth = std::max(px(50), widest + px(3) + px(4));
  l.width = std::max({l.listWidth, QFontMetrics(l.title).horizontalAdvance(lines_[0]),
                      QFontMetrics(l.winner).horizontalAdvance(lines_[1]),
                      QFontMetrics(l.hint).horizontalAdvance(lines_.back())});
  // Must add up to the same steps paintEvent moves y by, or the block is no longer centred.
  l.height = CellOf(l.title).Height() + px(2) + CellOf(l.winner).Height() + px(3) +
             int(players_.size()) * (l.rowHeight + px(1)) + px(4) + CellOf(l.hint).Height();
  return l;
}

void GameEndBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 204));
  if (lines_.isEmpty()) return;
  // The page's sizes; on a narrow or low window all of it smaller, never cut off.
  Layout l = Measure(std::min(width(), height()) / 100.0);
  const double fit = std::min({1.0, 0.94 * width() / l.width, 0.94 * height() / l.height});
  // Fonts and gaps round to whole pixels and do not shrink exactly in proportion, hence the extra
  // 2 percent. A width of 500 in a 400 pixel window gives fit 0.752 and a final factor of about
  // 0.737.
  if (fit < 1.0) l = Measure(l.vmin * fit * 0.98);
  const auto px = [&l](double n) { return std::max(1, int(n * l.vmin + 0.5)); };
  int y = (height() - l.height) / 2;
  // Takes y as the top of the text's cell and leaves it at the bottom.
  const auto centred = [&](const QFont& font, const QString& text, const QColor& colour) {
    const qreal x = (width() - QFontMetricsF(font).horizontalAdvance(text)) / 2;
    Write(p, font, QPointF(x, y + CellOf(font).Ascent), text, colour);
    y += CellOf(font).Height();
  };
  centred(l.title, lines_[0], Qt::white);
  y += px(2);
  centred(l.winner, lines_[1], Qt::white);
  y += px(3);
  const int x = (width() - l.listWidth) / 2;
  const CellMetrics cell = CellOf(l.row);
  for (const FinalScore& s : players_) {
    // Half the gap goes above the row and the remainder below, so an odd gap of 11 splits into 5
    // and 6 without losing a pixel.
    y += px(1) / 2;
    const QRect row(x, y, l.listWidth, l.rowHeight);
    if (s.score == best_) p.fillRect(row, kPanelColour);
    // The player's colour as a swatch: dark blue or olive text would not read on black.
    p.fillRect(QRect(x, y, px(3), l.rowHeight), QColor::fromRgb(PlayerColors[s.player]));
    const int baseline = y + (l.rowHeight - cell.Height()) / 2 + cell.Ascent;
    const QString points = PointsText(s.score);
    Write(p, l.row, QPointF(x + px(3) + px(2), baseline), PlayerText(s.player), Qt::white);
    // QRect::right() is the last pixel inside the row, so 1 is added to get its edge.
    Write(
        p, l.row,
        QPointF(row.right() + 1 - px(2) - QFontMetricsF(l.row).horizontalAdvance(points), baseline),
        points, Qt::white);
    y += l.rowHeight + px(1) - px(1) / 2;
  }
  y += px(4);
  centred(l.hint, lines_.back(), kSilver);
}

// Bold as the window's labels are: Wine's Tahoma Bold has regular strokes, so its outlines are
// widened by a pen as thin, for the size, as the labels'.
void GameEndBox::Write(QPainter& p, const QFont& font, QPointF at, const QString& text,
                       const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (font.bold()) {
    QPainterPath path;
    path.addText(at, font, text);
    p.fillPath(path, colour);
    // The pen grows with the font: 0.7 wide at 13 pixels, 1.4 at 26.
    p.strokePath(path, QPen(colour, 0.7 * font.pixelSize() / 13));
  } else {
    p.setFont(font);
    p.setPen(colour);
    p.drawText(at, text);
  }
  p.restore();
}

void GameEndBox::Log() const {
  if (log_.isEmpty()) return;
  // QSaveFile replaces the log only at commit, so a reader never finds it half written. After Hide
  // the lines are empty and so is the file.
  QSaveFile file(log_);
  if (!file.open(QIODevice::WriteOnly)) return;
  if (!lines_.isEmpty()) file.write(lines_.join(QLatin1Char('\n')).toUtf8() + '\n');
  file.commit();
}

}  // namespace tekervo
