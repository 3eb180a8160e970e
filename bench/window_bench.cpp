// bench/window's in-process part: the real window opens FILE and converts
// it; prints the wall time of each in milliseconds, the paint included.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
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
  timer.start();
  form.OpenFile(QString::fromLocal8Bit(argv[1]));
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
  std::printf("open_ms %.1f convert_ms %.1f result %s\n", openMs, convertMs, qPrintable(result));
  return result == QLatin1String("convert done.") ? 0 : 1;
}
