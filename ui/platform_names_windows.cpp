#include "platform_names.h"

#include <windows.h>
#include <shellapi.h>

std::string CorePath(const QString& path) { return path.toUtf8().toStdString(); }

// The C library's argv has the ANSI code page, which lacks most names; the
// wide command line has every one.
QString FileArgument(int argc, char** argv, int index) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  QString name = wide && count == argc ? QString::fromWCharArray(wide[index])
                                       : QString::fromLocal8Bit(argv[index]);
  ::LocalFree(wide);
  return name;
}

std::optional<std::string> DisplaysNamed() { return std::nullopt; }
