#include "window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace {

// The start of a span of `length` moved into [low, low + room), as little
// as needed; the start stays in it when the span is longer than the room.
int KeptInSpan(int start, int length, int low, int room) {
  const int highest = low + std::max(room - length, 0);
  return std::clamp(start, low, highest);
}

}  // namespace

QRect KeptOnScreen(const QRect& outer, const QRect& screen) {
  return QRect(QPoint(KeptInSpan(outer.x(), outer.width(), screen.x(), screen.width()),
                      KeptInSpan(outer.y(), outer.height(), screen.y(), screen.height())),
               outer.size());
}

WindowPlacement::WindowPlacement(QWidget* window, const QRect& outer)
    : QObject(window), window_(window), outerSize_(outer.size()) {
  window_->installEventFilter(this);
  // Placed before the window is made: until then its position is that of
  // its frame, wherever the window manager puts the frame.
  const QScreen* screen = QGuiApplication::screenAt(outer.topLeft());
  if (!screen) screen = QGuiApplication::primaryScreen();
  window_->move(screen ? KeptOnScreen(outer, screen->availableGeometry()).topLeft()
                       : outer.topLeft());
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Show && !watchingWindow_) {
    if (QWindow* native = window_->windowHandle()) {
      native->installEventFilter(this);
      watchingWindow_ = true;
    }
  }
  // The window manager reports its frame by the time the window is shown
  // or moved into it.
  const bool framing = event->type() == QEvent::Expose || event->type() == QEvent::Move;
  if (framing && !framed_) FitFrame();
  return QObject::eventFilter(watched, event);
}

void WindowPlacement::FitFrame() {
  const QRect frame = window_->frameGeometry();
  const QRect client = window_->geometry();
  if (frame == client) return;  // no frame, or not known yet
  framed_ = true;
  // A window the user has already resized keeps that size.
  if (frame.size() != outerSize_ && client.size() == outerSize_) {
    window_->resize(outerSize_ - (frame.size() - client.size()));
  }
  const QScreen* screen = window_->screen();
  if (!screen) return;
  const QRect outer = window_->frameGeometry();
  const QRect kept = KeptOnScreen(outer, screen->availableGeometry());
  // The position of a window is that of its frame.
  if (kept.topLeft() != outer.topLeft()) window_->move(kept.topLeft());
}
