#include "application_start.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Qt's messages while the application object is made: they are held back,
// since without a display they are several lines that end in an abort.
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
QList<HeldMessage>* heldMessages = nullptr;
QtMessageHandler previousHandler = nullptr;  // Qt's own, which prints them

// Where the window was to appear, for the message: the display variables
// that are set; empty when none is.
std::string DisplaysNamed() {
  std::string named;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    if (!named.empty()) named += ", ";
    named += std::string(variable) + "=" + value;
  }
  return named;
}

[[noreturn]] void NoDisplay() {
  std::fprintf(stderr,
               "tamso: error: no display found (%s); the window needs one, "
               "tamso-convert converts without one\n",
               DisplaysNamed().empty() ? "DISPLAY is not set" : DisplaysNamed().c_str());
  // Without the abort Qt goes on to: no core file, an ordinary failure.
  std::_Exit(1);
}

// Says what Qt said; for a platform plugin that failed for some other
// reason than a missing display, that reason is in its messages.
void SayHeldMessages(QtMessageHandler handler) {
  for (const HeldMessage& message : *heldMessages) {
    const char* category = message.category.empty() ? nullptr : message.category.c_str();
    handler(message.type, QMessageLogContext(nullptr, 0, nullptr, category), message.text);
  }
}

bool DisplayUnreachable() {
  if (DisplaysNamed().empty()) return true;
  for (const HeldMessage& message : *heldMessages) {
    if (message.text.contains(QLatin1String("could not connect to display"))) return true;
  }
  return false;
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    heldMessages->append({type, context.category ? context.category : "", text});
    return;
  }
  // The only fatal message while the object is made: no platform plugin
  // could be started.
  if (DisplayUnreachable()) NoDisplay();
  SayHeldMessages(previousHandler);
  std::fprintf(stderr, "tamso: error: %s\n", qPrintable(text));
  std::_Exit(1);
}

}  // namespace

std::unique_ptr<QApplication> StartApplication(int& argc, char** argv) {
  QList<HeldMessage> held;
  heldMessages = &held;
  previousHandler = qInstallMessageHandler(HoldMessage);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previousHandler);
  // With the window up, what Qt had to say is said after all.
  SayHeldMessages(previousHandler);
  heldMessages = nullptr;
  return application;
}
