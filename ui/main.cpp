// tamso: the window for converting Kelvra program text into S-records.
// Usage: tamso [FILE]; FILE is opened as "open" would open it.
#include <QApplication>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "Unit1.h"

namespace {

constexpr char kUsage[] = "usage: tamso [FILE]";

// --help is answered before the application starts, so it needs no display.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

// The file to open, as a full path like the dialog's; empty for none. Other
// arguments are named on stderr and otherwise ignored, so a desktop that
// passes more still gets the window.
QString FileToOpen(const QStringList& arguments) {
  QString file;
  bool options = true;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (options && argument == QLatin1String("--")) {
      options = false;
    } else if (options && argument.size() > 1 && argument.startsWith(QLatin1Char('-'))) {
      std::fprintf(stderr, "tamso: unknown option %s ignored; %s\n", qPrintable(argument), kUsage);
    } else if (!file.isEmpty()) {
      std::fprintf(stderr, "tamso: one file only; %s ignored\n", qPrintable(argument));
    } else {
      file = QFileInfo(argument).absoluteFilePath();
    }
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::puts(kUsage);
    return 0;
  }
  QApplication application(argc, argv);
  // The name only, no display name: Qt would append a display name to the
  // window title.
  QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
  const QString file = FileToOpen(QApplication::arguments());
  TForm1 Form1;
  Form1.show();
  // Opened from the message loop, once the window is up.
  if (!file.isEmpty()) QTimer::singleShot(0, &Form1, [&Form1, &file] { Form1.OpenFile(file); });
  return application.exec();
}
