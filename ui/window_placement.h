// The main window's outer size and place as a desktop shows it: the window
// manager's frame counts in the outer size, and the whole window stays on
// the screen it opens on.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

class QWidget;

// `outer` moved as little as needed to lie within `screen`; an `outer`
// larger than the screen keeps its top-left corner on it.
QRect KeptOnScreen(const QRect& outer, const QRect& screen);

// Places a top-level window at `outer` (its frame's place and size), kept
// on the screen that holds that place; once its window manager has framed
// it, shrinks its client area by the frame so that frame and all are
// `outer`'s size, the controls staying where they are in the client area,
// and keeps the grown window on its screen. Without a window manager the
// client area is the outer size.
class WindowPlacement : public QObject {
 public:
  WindowPlacement(QWidget* window, const QRect& outer);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FitFrame();

  QWidget* window_;
  QSize outerSize_;
  bool watchingWindow_ = false;  // the native window's events come here too
  bool framed_ = false;          // the frame has been taken into the size
};
