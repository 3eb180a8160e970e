/*
 * Converts names between UTF-8 and UTF-16 by calling each Windows converter twice, once to measure
 * and once to fill, and turns GetLastError codes into English message text for ConversionError.
 */
#include "files/win32_text.h"

namespace tamso {

std::wstring Widen(std::string_view utf8) {
  // Empty input returns at once, because the converters reject a zero length.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // Passing the length instead of -1 counts no terminator, so the string holds exactly the
  // converted characters.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::string SystemReason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0,
      nullptr);
  std::string reason = length > 0 ? Narrow(std::wstring_view(text, length)) : "";
  if (text) ::LocalFree(text);
  // Strips the line break, spaces and full stop: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                             reason.back() == '.')) {
    reason.pop_back();
  }
  // Falls back to the number when the system has no text for the code.
  return reason.empty() ? "system error " + std::to_string(code) : reason;
}

ConversionError LastSystemError(FileStep step, const std::string& path) {
  // Read first, before SystemReason's own calls can change the thread's last error.
  const DWORD code = ::GetLastError();
  return ConversionError(step, path, SystemReason(code));
}

}  // namespace tamso
