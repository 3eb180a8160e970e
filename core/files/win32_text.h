// What the Windows implementations in files/ share: the program's UTF-8
// names as Windows' wide ones and back, and the system's words for a
// failure. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "errors.h"

namespace tamso {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The system's message for `code` (a GetLastError value), without its
// final full stop and line break.
std::string SystemReason(DWORD code);

// A ConversionError at `step` on `path` for the last error of this thread.
ConversionError LastSystemError(FileStep step, const std::string& path);

}  // namespace tamso
