#include "files/exit_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tamso {
namespace {

// The registry, which the handler may only read: a fixed table, each entry
// claimed by a thread, filled, and then published to the handler.
enum EntryState : int { kFree, kClaimed, kPublished };
enum class EntryKind { Temporary, Terminal };

struct Entry {
  std::atomic<int> state{kFree};
  EntryKind kind = EntryKind::Temporary;
  int fd = -1;  // the temporary's directory, or the terminal
  char name[PATH_MAX] = {};
  termios saved{};
  bool exclusive = false;
};
std::array<Entry, 16> registry;
static_assert(std::atomic<int>::is_always_lock_free);

// What was found at installation, put back before the signal is raised.
struct InstalledSignal {
  bool installed = false;
  struct sigaction previous {};
};
std::array<InstalledSignal, kExitSignals.size()> installed;
pthread_t mainThread;
std::atomic<bool> anyInstalled{false};

volatile sig_atomic_t deferring = 0;
volatile sig_atomic_t deferredSignal = 0;

sigset_t ExitSignalSet() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : kExitSignals) ::sigaddset(&set, signal);
  return set;
}

int IndexOf(int signal) {
  for (std::size_t i = 0; i < kExitSignals.size(); ++i) {
    if (kExitSignals[i] == signal) return static_cast<int>(i);
  }
  return -1;
}

// Async-signal-safe: unlinkat, tcsetattr and ioctl only.
void UndoRegistered() {
  for (auto& entry : registry) {
    if (entry.state.load() != kPublished) continue;
    if (entry.kind == EntryKind::Temporary) {
      ::unlinkat(entry.fd, entry.name, 0);
    } else {
      ::tcsetattr(entry.fd, TCSANOW, &entry.saved);
      if (entry.exclusive) ::ioctl(entry.fd, TIOCNXCL);
    }
  }
}

// Puts back the disposition found at installation, unblocks the signal and
// raises it: the default action ends the process here.
void RaiseAsFound(int signal) {
  const int index = IndexOf(signal);
  if (index >= 0 && installed[static_cast<std::size_t>(index)].installed) {
    ::sigaction(signal, &installed[static_cast<std::size_t>(index)].previous, nullptr);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
  }
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
}

extern "C" void OnExitSignal(int signal) {
  // Only the main thread changes the registry in steps it holds the
  // signals for; a signal another thread took is handed to it.
  if (!::pthread_equal(::pthread_self(), mainThread)) {
    ::pthread_kill(mainThread, signal);
    return;
  }
  if (deferring) {
    deferredSignal = signal;
    return;
  }
  UndoRegistered();
  RaiseAsFound(signal);
}

CleanupSlot Publish(EntryKind kind, int fd, std::string_view name, const termios* saved,
                    bool exclusive) {
  if (name.size() >= PATH_MAX) return -1;
  for (std::size_t slot = 0; slot < registry.size(); ++slot) {
    auto& entry = registry[slot];
    int free = kFree;
    if (!entry.state.compare_exchange_strong(free, kClaimed)) continue;
    entry.kind = kind;
    entry.fd = fd;
    name.copy(entry.name, name.size());  // an empty name has no data to copy
    entry.name[name.size()] = '\0';
    if (saved) entry.saved = *saved;
    entry.exclusive = exclusive;
    entry.state.store(kPublished);
    return static_cast<CleanupSlot>(slot);
  }
  return -1;
}

}  // namespace

void InstallExitCleanup() {
  if (anyInstalled.exchange(true)) return;
  mainThread = ::pthread_self();
  for (std::size_t i = 0; i < kExitSignals.size(); ++i) {
    auto& found = installed[i];
    if (::sigaction(kExitSignals[i], nullptr, &found.previous) != 0) continue;
    if (found.previous.sa_handler == SIG_IGN) continue;  // as nohup leaves it
    struct sigaction action {};
    action.sa_handler = OnExitSignal;
    action.sa_mask = ExitSignalSet();  // one cleanup at a time
    action.sa_flags = 0;               // no SA_RESTART: a deferred signal ends a wait
    found.installed = ::sigaction(kExitSignals[i], &action, nullptr) == 0;
  }
}

void EndBySignal(int signal) {
  deferring = 0;
  {
    const ExitSignalsHeld held;  // no second cleanup while this one runs
    UndoRegistered();
  }
  RaiseAsFound(signal);
  ::_exit(128 + signal);  // an earlier handler that returned
}

// The signal mask found is kept in the holder's own storage.
static_assert(sizeof(sigset_t) <= sizeof(ExitSignalsHeld) && alignof(sigset_t) <= 8);

ExitSignalsHeld::ExitSignalsHeld() {
  const sigset_t set = ExitSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(previous_));
}

ExitSignalsHeld::~ExitSignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous_), nullptr);
}

void BlockExitSignals() {
  const sigset_t set = ExitSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockExitSignals() {
  const sigset_t set = ExitSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

CleanupSlot RegisterTemporary(int directory, std::string_view name) {
  return Publish(EntryKind::Temporary, directory, name, nullptr, false);
}

CleanupSlot RegisterTerminal(int fd, const termios& saved, bool exclusive) {
  return Publish(EntryKind::Terminal, fd, {}, &saved, exclusive);
}

void DropRegistration(CleanupSlot& slot) {
  if (slot >= 0) registry[static_cast<std::size_t>(slot)].state.store(kFree);
  slot = -1;
}

namespace {

// The masks a deferral keeps: the one found, put back at the end, and the
// one to wait with.
struct DeferralMasks {
  sigset_t found;
  sigset_t wait;
};
static_assert(sizeof(DeferralMasks) <= 256 && alignof(DeferralMasks) <= 8);

DeferralMasks& MasksOf(DeferredExitSignals& stop) { return *static_cast<DeferralMasks*>(stop.platformState()); }

}  // namespace

const sigset_t& WaitMask(const DeferredExitSignals& stop) {
  return static_cast<const DeferralMasks*>(stop.platformState())->wait;
}

DeferredExitSignals::DeferredExitSignals() : state_{} {
  deferredSignal = 0;
  deferring = 1;
  const sigset_t set = ExitSignalSet();
  DeferralMasks& masks = MasksOf(*this);
  ::pthread_sigmask(SIG_BLOCK, &set, &masks.found);
  masks.wait = masks.found;
  for (const int signal : kExitSignals) ::sigdelset(&masks.wait, signal);
}

DeferredExitSignals::~DeferredExitSignals() {
  // A signal still pending is let in first, while it is only recorded; one
  // recorded that its owner did not act on (it came after the last look)
  // ends the process now, as it would have without the deferral.
  const DeferralMasks& masks = MasksOf(*this);
  ::pthread_sigmask(SIG_SETMASK, &masks.wait, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &masks.found, nullptr);
  deferring = 0;
  if (deferredSignal != 0) EndBySignal(deferredSignal);
}

int DeferredExitSignals::Received() const { return deferredSignal; }

const char* ExitSignalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? name : "?";
}

}  // namespace tamso
