// tamso: the window for converting Kelvra program text into S-records.
#include <QApplication>

#include "Unit1.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // The name only, no display name: Qt would append a display name to the
  // window title.
  QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
  TForm1 Form1;
  Form1.show();
  return application.exec();
}
