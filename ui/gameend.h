// A room's game reached its end: over the whole window, the final scores in order and who won,
// as every screen of the room shows them, until Space, a click or a few seconds of the room.
#pragma once

#include <QPainter>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace tekervo {

struct FinalScore {
  int player = 0;
  int score = 0;
};

// The players by their scores, best first (a tie in the rows' order).
std::vector<FinalScore> Ranking(std::vector<FinalScore> players);

class GameEndBox : public QWidget {
 public:
  // `roomTime`: the room's milliseconds played, by which the box closes itself.
  GameEndBox(QWidget* parent, std::function<uint64_t()> roomTime);

  // Shown over everything from now on, for two players or more.
  void Show(const std::vector<FinalScore>& players);
  void Hide();
  bool Shown() const { return !isHidden(); }
  // What it says, line by line: the title, the winner, a player and score a line, the hint.
  const QStringList& Lines() const { return lines_; }
  // Space closes it; that press and its release go nowhere else. True when the key was spent.
  bool SpaceSpent(bool down);
  // A mouse button closes it likewise, the press and its release.
  bool MouseSpent(bool down);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Layout;
  Layout Measure(double vmin) const;
  static void Write(QPainter& p, const QFont& font, QPointF at, const QString& text,
                    const QColor& colour);
  void Log() const;

  std::vector<FinalScore> players_;
  int best_ = 0;
  QStringList lines_;
  std::function<uint64_t()> roomTime_;
  uint64_t shownAt_ = 0;
  QTimer clock_;
  bool swallowSpace_ = false;
  bool swallowMouse_ = false;
  QString log_;  // tests: what it shows, beside the frames
};

}  // namespace tekervo
