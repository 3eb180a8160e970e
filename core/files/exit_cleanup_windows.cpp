// The exit cleanup on Windows: a console control handler (Ctrl-C,
// Ctrl-Break, the console closed, the session ending) removes the
// registered temporaries and ends the process as the system's own handler
// would. The handler runs on a thread of its own, so the registry is
// guarded by a lock that ExitSignalsHeld also takes.
#include "files/exit_cleanup.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <string>

#include "files/win32_text.h"

namespace tamso {
namespace {

struct Entry {
  bool used = false;
  std::wstring path;
};
std::array<Entry, 16> registry;
constexpr std::size_t kMaxName = 32767;  // the longest path Windows takes

// Taken by a holder and by the handler; a holder may take it again inside.
CRITICAL_SECTION& RegistryLock() {
  static CRITICAL_SECTION lock = [] {
    CRITICAL_SECTION made;
    ::InitializeCriticalSection(&made);
    return made;
  }();
  return lock;
}

std::atomic<bool> installed{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  ::EnterCriticalSection(&RegistryLock());
  // The temporaries are open with FILE_SHARE_DELETE: they go once the
  // process's handles close, which ending it does.
  for (const auto& entry : registry) {
    if (entry.used) ::DeleteFileW(entry.path.c_str());
  }
  // With the status the system's own handler ends a process with; ended
  // at once, not by ExitProcess, whose clean-up of the C library would wait
  // for a lock the main thread may hold in a read or write.
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void InstallExitCleanup() {
  if (installed.exchange(true)) return;
  RegistryLock();
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void BlockExitSignals() {}
void UnblockExitSignals() {}

ExitSignalsHeld::ExitSignalsHeld() : previous_{} { ::EnterCriticalSection(&RegistryLock()); }

ExitSignalsHeld::~ExitSignalsHeld() { ::LeaveCriticalSection(&RegistryLock()); }

CleanupSlot RegisterTemporary(int, std::string_view name) {
  if (name.size() >= kMaxName) return -1;
  const ExitSignalsHeld held;
  for (std::size_t slot = 0; slot < registry.size(); ++slot) {
    if (registry[slot].used) continue;
    registry[slot].path = Widen(name);
    registry[slot].used = true;
    return static_cast<CleanupSlot>(slot);
  }
  return -1;
}

void DropRegistration(CleanupSlot& slot) {
  if (slot >= 0) {
    const ExitSignalsHeld held;
    registry[static_cast<std::size_t>(slot)].used = false;
  }
  slot = -1;
}

}  // namespace tamso
