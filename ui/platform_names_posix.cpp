/*
 * Spells paths and arguments in the file-name encoding Qt takes from the locale, and lists the
 * display variables that are set.
 */
#include "platform_names.h"

#include <QFile>
#include <cstdlib>

std::string CorePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString FileArgument(int, char** argv, int index) { return QFile::decodeName(argv[index]); }

std::optional<std::string> DisplaysNamed() {
  std::string named;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    // An empty value counts as unset: it names no display.
    if (!value || !*value) continue;
    if (!named.empty()) named += ", ";
    named += std::string(variable) + "=" + value;
  }
  return named;
}
