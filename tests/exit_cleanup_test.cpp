// The exit cleanup as a process meets it: each case runs in a child of its
// own, which a signal ends (or, where the signal was ignored, does not).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "files/exit_signals.h"
#include "serial/serial_port_posix.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Runs `body` in a child; returns its wait status. The child exits 0 when
// `body` returns.
int InChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

bool KilledBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A child that never dumps core when a signal of core action ends it.
void NoCore() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

TEST(ExitCleanup, EachSignalRemovesTheTemporariesAndEndsTheProcessByItself) {
  for (const int signal : kExitSignals) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    WriteFile(dir / ".tamso-one", "x");
    WriteFile(dir / "kept", "x");
    const int status = InChild([&] {
      NoCore();
      InstallExitCleanup();
      const int directory = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
      CleanupSlot relative = RegisterTemporary(directory, ".tamso-one");
      CleanupSlot dropped = RegisterTemporary(AT_FDCWD, dir / "kept");
      DropRegistration(dropped);
      (void)relative;
      ::kill(::getpid(), signal);
      ::_exit(3);  // not reached
    });
    EXPECT_TRUE(KilledBy(status, signal)) << status;
    EXPECT_FALSE(Exists(dir / ".tamso-one"));
    EXPECT_TRUE(Exists(dir / "kept"));  // dropped: no longer the cleanup's
  }
}

TEST(ExitCleanup, ASignalIgnoredAtTheStartStaysIgnored) {
  for (const int signal : kExitSignals) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    WriteFile(dir / ".tamso-one", "x");
    const int status = InChild([&] {
      std::signal(signal, SIG_IGN);
      InstallExitCleanup();
      CleanupSlot slot = RegisterTemporary(AT_FDCWD, dir / ".tamso-one");
      ::kill(::getpid(), signal);
      struct sigaction now {};
      ::sigaction(signal, nullptr, &now);
      if (now.sa_handler != SIG_IGN) ::_exit(4);
      DropRegistration(slot);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Exists(dir / ".tamso-one"));
  }
}

// A terminal opened as a port is put back as it was found, exclusive mode
// too, when a signal ends the process with the port still open.
TEST(ExitCleanup, APortIsPutBackWhenASignalEndsTheProcess) {
  for (const int signal : kExitSignals) {
    SCOPED_TRACE(strsignal(signal));
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string device = ::ptsname(master);
    const int slave = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios found{};
    ASSERT_EQ(::tcgetattr(slave, &found), 0);
    const int status = InChild([&] {
      NoCore();
      InstallExitCleanup();
      SerialSettings settings;
      settings.baud = 115200;
      settings.flow = FlowControl::kRtsCts;
      PosixSerialPort port(device, settings);
      ::kill(::getpid(), signal);
      ::_exit(3);
    });
    EXPECT_TRUE(KilledBy(status, signal)) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&found));
    int exclusive = 1;
    ASSERT_EQ(::ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(slave);
    ::close(master);
  }
}

// A signal that another thread takes waits for the main thread to let the
// signals in, so that it never meets a registry changed half way.
TEST(ExitCleanup, ASignalAnotherThreadTakesIsHandledOnTheMainThread) {
  TempDir dir;
  const int status = InChild([&] {
    InstallExitCleanup();
    std::atomic<bool> sent{false};
    {
      const ExitSignalsHeld held;
      // The thread lets the signals in: the only one of the process that does.
      std::thread other([&] {
        UnblockExitSignals();
        ::kill(::getpid(), SIGTERM);
        sent = true;
        for (;;) ::pause();
      });
      other.detach();
      // A signal the thread lets in is handled before its kill() returns.
      while (!sent) std::this_thread::yield();
      WriteFile(dir / ".tamso-late", "x");
      if (RegisterTemporary(AT_FDCWD, dir / ".tamso-late") < 0) ::_exit(4);
      WriteFile(dir / "held", "the signal waited");
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::_exit(3);
  });
  EXPECT_TRUE(KilledBy(status, SIGTERM)) << status;
  EXPECT_TRUE(Exists(dir / "held"));
  EXPECT_FALSE(Exists(dir / ".tamso-late"));
}

// In a child: the cleanup installed, `dir`'s .tamso-one registered, a
// deferral made and `signal` sent to the child itself; `inside` runs in the
// deferral. The child exits 3 if it outlives the deferral.
int DeferredInChild(const TempDir& dir, int signal, const std::function<void(const DeferredExitSignals&)>& inside) {
  WriteFile(dir / ".tamso-one", "x");
  return InChild([&] {
    InstallExitCleanup();
    CleanupSlot slot = RegisterTemporary(AT_FDCWD, dir / ".tamso-one");
    (void)slot;
    {
      const DeferredExitSignals deferred;
      ::kill(::getpid(), signal);
      inside(deferred);
    }
    ::_exit(3);
  });
}

// Deferred: the signal is recorded, ends a wait with the wait mask, and
// EndBySignal then ends the process by it after the cleanup.
TEST(ExitCleanup, ADeferredSignalIsRecordedAndEndsTheProcessWhenAskedTo) {
  TempDir dir;
  const int status = DeferredInChild(dir, SIGHUP, [&](const DeferredExitSignals& deferred) {
    if (deferred.Received() != 0) ::_exit(4);  // blocked outside a wait
    const timespec second{1, 0};
    if (::ppoll(nullptr, 0, &second, &WaitMask(deferred)) != -1 || errno != EINTR) ::_exit(5);
    if (deferred.Received() != SIGHUP) ::_exit(6);
    if (!Exists(dir / ".tamso-one")) ::_exit(7);
    EndBySignal(deferred.Received());
  });
  EXPECT_TRUE(KilledBy(status, SIGHUP)) << status;
  EXPECT_FALSE(Exists(dir / ".tamso-one"));
}

// A signal that came after the owner's last look, recorded or still
// pending, is not lost: the end of the deferral ends the process by it,
// after the cleanup (the child does not reach its exit 3).
TEST(ExitCleanup, ASignalTheOwnerDidNotActOnEndsTheProcessWhenTheDeferralEnds) {
  for (const bool letIn : {true, false}) {
    SCOPED_TRACE(letIn ? "recorded in a wait" : "still pending");
    TempDir dir;
    const int status = DeferredInChild(dir, SIGTERM, [&](const DeferredExitSignals& deferred) {
      if (!letIn) return;
      const timespec second{1, 0};
      ::ppoll(nullptr, 0, &second, &WaitMask(deferred));
      if (deferred.Received() != SIGTERM) ::_exit(5);
    });
    EXPECT_TRUE(KilledBy(status, SIGTERM)) << status;
    EXPECT_FALSE(Exists(dir / ".tamso-one"));
  }
}

}  // namespace
}  // namespace tamso
