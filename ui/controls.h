// The window's building blocks: labels sized to the whole character cell, bevelled panels and
// the field's paint box that shows the game's back buffer.
#pragma once

#include <QColor>
#include <QImage>
#include <QRegion>
#include <QWidget>
#include <functional>

#include "game.h"

namespace tekervo {

// Registers Tahoma from the Wine fonts once; returns the family to use (the system sans font
// when Tahoma is absent).
QString TahomaFamily();
QFont TahomaFont(int pixelSize, bool bold = false);

// The menu's grey, also of the lines and boxes beside it.
inline const QColor kPanelColour(32, 32, 32);

// A character cell as Windows measures it: ascent and descent from the font's OS/2 win
// metrics, so that accents over capitals fit inside the label.
struct CellMetrics {
  int Ascent = 0;
  int Descent = 0;
  int Height() const { return Ascent + Descent; }
};
CellMetrics CellOf(const QFont& font);

// A text label. Auto-sized labels take the width of their text and the full cell height; a
// right-justified one keeps its right edge when the text changes. Word-wrapped ones keep the
// size they are given.
class Label : public QWidget {
 public:
  Label(QWidget* parent, const QString& objectName, const QString& caption, int left, int top);

  QString Caption() const { return caption_; }
  void SetCaption(const QString& caption);
  void SetColour(const QColor& colour);
  void SetRightJustify(bool on) { rightJustify_ = on; }
  bool RightJustify() const { return rightJustify_; }
  // Not transparent: the label fills its box with this colour.
  void SetBackground(const QColor& colour);
  void SetWordWrap(int width, int height);
  bool WordWrap() const { return wordWrap_; }
  void SetBold(bool bold);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void AdjustBounds();
  QStringList WrappedLines() const;

  QString caption_;
  bool rightJustify_ = false;
  bool wordWrap_ = false;
};

// A panel: a filled box with a raised bevel one pixel wide.
class Panel : public QWidget {
 public:
  Panel(QWidget* parent, const QString& objectName, const QColor& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The field. The window's own buffer is the game's back buffer: a presented frame is painted
// into it in its changed region only, and any other repaint (the window system's) first makes a
// new frame, as the game's paint handler does, that also paints what was exposed. Small changed
// places are composed when the frame is presented, so a bullet moving before the paint cannot show
// early; large ones (a cleared field) are composed from the field when painted, so no copy of the
// field is kept.
class PaintBox : public QWidget {
 public:
  PaintBox(QWidget* parent, const Game& game, std::function<void(const Rect&)> onPaint);

  void Present(const std::vector<Rect>& changed);
  // Online: frames of the room's game instead (nullptr: the box's own game again). The room's
  // field may be of another screen's size: it is scaled to fit, letterboxed, pixels kept crisp.
  // Its last frame is kept here, so a repaint never asks the room's game for a frame.
  void ShowRoom(const Game* room);
  // Where the room's field lies in the box.
  QRect RoomPlace() const { return roomPlace_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Request {
    QRect place;
    Bitmap32 pixels;  // the frame's pixels there; empty: take them from the field when painted
  };
  void ComposeLive(QPainter& p, const QRect& r);
  QRect ToBox(const Rect& r) const;

  const Game& game_;
  const Game* room_ = nullptr;
  Bitmap32 roomFrame_;
  QRect roomPlace_;
  // Given the place the window system exposed.
  std::function<void(const Rect&)> onPaint_;
  std::vector<Request> requests_;  // oldest first
  QRegion requested_;              // asked for and not painted yet
  Bitmap32 strip_;                 // a few rows of a frame on their way to the window's buffer
  QRegion paintRegion_;
  bool painting_ = false;
};

}  // namespace tekervo
