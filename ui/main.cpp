// tamso: the window for converting Kelvra program text into S-records.
// Usage: tamso [FILE]; FILE is opened as "open" would open it.
#include <QApplication>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Unit1.h"
#include "application_start.h"
#include "files/exit_cleanup.h"
#include "files/standard_descriptors.h"
#include "platform_names.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kHelp[] =
    "usage: tamso [FILE]\n"
    "Opens the window for converting Kelvra program text into a Motorola\n"
    "S-record file; FILE, when given, is opened as \"open\" opens it.\n"
    "\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the version\n"
    "Qt's own options (-style STYLE, -platform NAME, -display DISPLAY, -reverse...)\n"
    "are passed to Qt.\n";

// What the command line asks for: the window (with a file, or none), or an
// answer printed on the terminal, which needs no display.
struct Request {
  std::optional<int> exitStatus;  // set: print `answer` (if any) and exit
  const char* answer = nullptr;
  QString file;
  std::vector<char*> qtArguments;  // Qt's own options, for Qt to read
};

// The options Qt's application objects document as their own: these take
// a value, as the next argument or after "=" ...
constexpr const char* kQtOptionsWithValue[] = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
    "-qwindowicon", "-qwindowtitle", "-session", "-style", "-stylesheet", "-display", "-geometry",
};
// ... and these take none ("-qmljsdebugger" only with "=").
constexpr const char* kQtOptionsAlone[] = {"-reverse", "-widgetcount"};

// How many arguments from `argument` on make one Qt option: 0 when it is
// none, -1 when its value is missing.
int QtOptionLength(const char* argument, const char* next) {
  const std::string_view text(argument);
  for (const char* option : kQtOptionsWithValue) {
    if (text == option) return next ? 2 : -1;
    if (text.starts_with(std::string(option) + "=")) return 1;
  }
  for (const char* option : kQtOptionsAlone) {
    if (text == option) return 1;
  }
  return text.starts_with("-qmljsdebugger=") ? 1 : 0;
}

// Prints to standard output; a failed write is the program's failure.
int Answer(const char* text) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    std::perror("tamso: standard output");
    return kExitFailure;
  }
  return 0;
}

Request ParseCommandLine(int argc, char** argv) {
  Request request;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (options && std::strcmp(argument, "--") == 0) {
      options = false;
    } else if (options && (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0)) {
      return {0, kHelp, {}, {}};
    } else if (options &&
               (std::strcmp(argument, "-V") == 0 || std::strcmp(argument, "--version") == 0)) {
      return {0, "tamso " TAMSO_VERSION "\n", {}, {}};
    } else if (const int length = options ? QtOptionLength(argument, argv[i + 1]) : 0; length != 0) {
      if (length < 0) {
        std::fprintf(stderr,
                     "tamso: option requires an argument: %s\nTry 'tamso --help' for more information.\n",
                     argument);
        return {kExitUsage, nullptr, {}, {}};
      }
      for (int k = 0; k < length; ++k) request.qtArguments.push_back(argv[i + k]);
      i += length - 1;
    } else if (options && argument[0] == '-' && argument[1] != '\0') {
      std::fprintf(stderr, "tamso: unknown option %s\nTry 'tamso --help' for more information.\n",
                   argument);
      return {kExitUsage, nullptr, {}, {}};
    } else if (!request.file.isEmpty()) {
      // A desktop may pass more than one file; the window still comes up.
      std::fprintf(stderr, "tamso: one file only; %s ignored\n", argument);
    } else {
      // A full path, as the dialog gives one.
      request.file = QFileInfo(FileArgument(argc, argv, i)).absoluteFilePath();
    }
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed descriptor 2 would otherwise be
  // the next file opened, and messages would land in it.
  tamso::OpenStandardDescriptors();
  // An interrupted "convert" leaves no temporary beside its output.
  tamso::InstallExitCleanup();
  const Request request = ParseCommandLine(argc, argv);
  if (request.exitStatus) {
    const int status = request.answer ? Answer(request.answer) : 0;
    return status != 0 ? status : *request.exitStatus;
  }
  // Qt sees its own options (-style, -platform...) and nothing else: a file
  // named like one of its options is still a file.
  std::vector<char*> qtArgv{argv[0]};
  qtArgv.insert(qtArgv.end(), request.qtArguments.begin(), request.qtArguments.end());
  int qtArgc = static_cast<int>(qtArgv.size());
  qtArgv.push_back(nullptr);
  // Qt's threads (X events, D-Bus, file information) never take the exit
  // signals: they start with them blocked, and the main thread, which
  // alone registers temporaries, takes them once they are up.
  tamso::BlockExitSignals();
  const auto application = StartApplication(qtArgc, qtArgv.data());
  tamso::UnblockExitSignals();
  // The name only, no display name: Qt would append a display name to the
  // window title.
  QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
  TForm1 Form1;
  Form1.show();
  // Opened from the message loop, once the window is up.
  const QString file = request.file;
  if (!file.isEmpty()) QTimer::singleShot(0, &Form1, [&Form1, &file] { Form1.OpenFile(file); });
  return application->exec();
}
