// tamso: the window for converting Kelvra program text into S-records.
// Usage: tamso [FILE]; FILE is opened as "open" would open it.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Unit1.h"
#include "application_start.h"
#include "files/exit_cleanup.h"
#include "files/standard_descriptors.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kHelp[] =
    "usage: tamso [FILE]\n"
    "Opens the window for converting Kelvra program text into a Motorola\n"
    "S-record file; FILE, when given, is opened as \"open\" opens it.\n"
    "\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the version\n";

// What the command line asks for: the window (with a file, or none), or an
// answer printed on the terminal, which needs no display.
struct Request {
  std::optional<int> exitStatus;  // set: print `answer` (if any) and exit
  const char* answer = nullptr;
  QString file;
};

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
      return {0, kHelp, {}};
    } else if (options &&
               (std::strcmp(argument, "-V") == 0 || std::strcmp(argument, "--version") == 0)) {
      return {0, "tamso " TAMSO_VERSION "\n", {}};
    } else if (options && argument[0] == '-' && argument[1] != '\0') {
      std::fprintf(stderr, "tamso: unknown option %s\nTry 'tamso --help' for more information.\n",
                   argument);
      return {kExitUsage, nullptr, {}};
    } else if (!request.file.isEmpty()) {
      // A desktop may pass more than one file; the window still comes up.
      std::fprintf(stderr, "tamso: one file only; %s ignored\n", argument);
    } else {
      // A full path, as the dialog gives one.
      request.file = QFileInfo(QFile::decodeName(argument)).absoluteFilePath();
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
  // Qt sees no arguments: its own options (-style, -platform...) are not
  // this program's, and a file named like one is still a file.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  // Qt's threads (X events, D-Bus, file information) never take the exit
  // signals: they start with them blocked, and the main thread, which
  // alone registers temporaries, takes them once they are up.
  tamso::BlockExitSignals();
  const auto application = StartApplication(qtArgc, qtArgv);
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
