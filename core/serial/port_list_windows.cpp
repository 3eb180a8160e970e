// The serial ports present on Windows: HARDWARE\DEVICEMAP\SERIALCOMM names
// each port a driver made (value: the driver's device, data: "COM5").
#include <windows.h>

#include <algorithm>

#include "files/win32_text.h"
#include "serial/port_list.h"

namespace tamso {
namespace {

// COM2 before COM10.
bool ComesBefore(const PortDescription& a, const PortDescription& b) {
  // A shorter name sorts first, so COM2 comes before COM10, which plain text order would reverse.
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

}  // namespace

std::vector<PortDescription> ListSerialPorts(const std::string&) {
  std::vector<PortDescription> ports;
  HKEY key = nullptr;
  // If the key cannot be opened, no port has been named, and the list is empty.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ports;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t device[256];
    wchar_t name[256];
    // The value name's size counts characters and the data's size counts bytes; both are reset on
    // each pass because the call overwrites them.
    DWORD deviceSize = static_cast<DWORD>(std::size(device));
    DWORD nameBytes = sizeof name;
    DWORD type = 0;
    const LONG got = ::RegEnumValueW(key, index, device, &deviceSize, nullptr, &type,
                                     reinterpret_cast<BYTE*>(name), &nameBytes);
    if (got == ERROR_NO_MORE_ITEMS) break;
    // Entries that fail, such as names too long for the buffers, or that hold no string are
    // skipped.
    if (got != ERROR_SUCCESS || type != REG_SZ) continue;
    std::wstring_view portName(name, nameBytes / sizeof(wchar_t));
    while (!portName.empty() && portName.back() == L'\0') portName.remove_suffix(1);
    ports.push_back({Narrow(portName), Narrow(std::wstring_view(device, deviceSize)), ""});
  }
  ::RegCloseKey(key);
  std::sort(ports.begin(), ports.end(), ComesBefore);
  return ports;
}

}  // namespace tamso
