#include "application_start.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform_names.h"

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

[[noreturn]] void NoDisplay(const std::string& displays) {
  std::fprintf(stderr,
               "tamso: error: no display found (%s); the window needs one, "
               "tamso-convert converts without one\n",
               displays.empty() ? "DISPLAY is not set" : displays.c_str());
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

// Where no variable names a display (Windows), a platform plugin that
// failed did so for some other reason, which its messages give.
bool DisplayUnreachable(const std::optional<std::string>& displays) {
  if (!displays) return false;
  if (displays->empty()) return true;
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
  if (const std::optional<std::string> displays = DisplaysNamed(); DisplayUnreachable(displays)) {
    NoDisplay(*displays);
  }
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
