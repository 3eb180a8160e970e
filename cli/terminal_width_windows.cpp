// The console's width on Windows: its window's columns, asked at each
// redraw (the console sends no signal when it is resized).
#include <windows.h>

#include "progress_bar.h"

namespace tamso::cli {
namespace {

constexpr std::size_t kColumnsUnknown = 80;

std::size_t ReadColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return kColumnsUnknown;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : kColumnsUnknown;
}

}  // namespace

struct TerminalWidth::Watch {};

TerminalWidth::TerminalWidth() : columns_(ReadColumns()) {}

TerminalWidth::~TerminalWidth() = default;

std::size_t TerminalWidth::Columns() { return columns_ = ReadColumns(); }

}  // namespace tamso::cli
