// The exit cleanup on Windows: a console control handler (Ctrl-C,
// Ctrl-Break, the console closed, the session ending) removes the
// registered temporaries and ends the process as the system's own handler
// would. The handler runs on a thread of its own, so the registry is
// guarded by a lock that ExitSignalsHeld also takes. While a stop is
// deferred, the handler only records it and sets the stop event, which
// every wait of a port includes.
#include "files/exit_cleanup.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <csignal>
#include <string>

#include "files/exit_stop.h"
#include "files/exit_stop_windows.h"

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

std::atomic<bool> deferring{false};
std::atomic<int> deferredSignal{0};

// The C library's name for what a console event asks: Ctrl-C raises
// SIGINT, Ctrl-Break SIGBREAK; a closed console or an ending session is a
// request to terminate.
int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return SIGINT;
    case CTRL_BREAK_EVENT: return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return SIGTERM;
    default: return 0;
  }
}

[[noreturn]] void UndoAndEnd() {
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
  for (;;) ::Sleep(INFINITE);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int signal = SignalOf(event);
  if (signal == 0) return FALSE;
  if (deferring.load()) {
    int none = 0;
    deferredSignal.compare_exchange_strong(none, signal);
    ::SetEvent(StopEvent());
    // After a closed console's handler returns the system ends the process:
    // the owner ends it first, once it has put back what it changed.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(INFINITE);
    return TRUE;
  }
  UndoAndEnd();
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

void* StopEvent() {
  // Manual reset: once a stop came, every later wait ends at once too.
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

DeferredExitSignals::DeferredExitSignals() : state_{} {
  StopEvent();
  deferredSignal.store(0);
  ::ResetEvent(StopEvent());
  deferring.store(true);
}

DeferredExitSignals::~DeferredExitSignals() {
  deferring.store(false);
  // One recorded that its owner did not act on ends the process now, as
  // it would have without the deferral.
  if (const int signal = deferredSignal.load()) EndBySignal(signal);
}

int DeferredExitSignals::Received() const { return deferredSignal.load(); }

void EndBySignal(int) { UndoAndEnd(); }

const char* ExitSignalName(int signal) {
  switch (signal) {
    case SIGINT: return "INT";
    case SIGBREAK: return "BREAK";
    case SIGTERM: return "TERM";
    default: return "?";
  }
}

}  // namespace tamso
