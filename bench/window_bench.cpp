// bench/window's in-process part: the real window opens FILE and converts
// it; prints the wall time of each in milliseconds, the paint included, and
// the longest the window went without handling an event while it opened:
// a timer due every millisecond is the event, so its longest gap is the
// longest the window could not have answered.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "Unit1.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamso_window_bench FILE\n");
    return 2;
  }
  QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
  TForm1 form;
  form.show();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();

  QElapsedTimer timer;
  QElapsedTimer sinceTick;
  qint64 longestGapNs = 0;
  QTimer heartbeat;
  heartbeat.setTimerType(Qt::PreciseTimer);
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    longestGapNs = std::max(longestGapNs, sinceTick.nsecsElapsed());
    sinceTick.start();
  });
  heartbeat.start(1);
  timer.start();
  sinceTick.start();
  form.OpenFile(QString::fromLocal8Bit(argv[1]));
  // The gap the open ends with counts too.
  longestGapNs = std::max(longestGapNs, sinceTick.nsecsElapsed());
  heartbeat.stop();
  form.repaint();
  QApplication::processEvents();
  const double openMs = timer.nsecsElapsed() / 1e6;

  // The confirmation is answered as soon as it shows (a few milliseconds
  // of the time are its own).
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      box->done(QMessageBox::Ok);
  });
  answer.start(0);
  timer.start();
  form.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
  form.repaint();
  QApplication::processEvents();
  const double convertMs = timer.nsecsElapsed() / 1e6;
  const QString result = form.findChild<QLineEdit*>(QStringLiteral("Edit1"))->text();
  std::printf("open_ms %.1f gap_ms %.1f convert_ms %.1f result %s\n", openMs, longestGapNs / 1e6,
              convertMs, qPrintable(result));
  return result == QLatin1String("convert done.") ? 0 : 1;
}
