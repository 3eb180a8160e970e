// The baseline for bench/window: a Qt Widgets program showing one empty
// window, found by its title as tamso is.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("empty window"));
  window.show();
  return application.exec();
}
