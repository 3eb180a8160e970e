#include "serial/monitor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tamso {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what the port has now (it is non-blocking) into `into`; throws when
// it failed or hung up.
void ReadPort(const SerialPort& port, std::string& into) {
  char block[512];
  for (;;) {
    const ssize_t got = ::read(port.fd(), block, sizeof block);
    if (got > 0) {
      into += WithoutFlowBytes(std::string_view(block, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    // A terminal reads no end of file but after a hangup; EIO is a pulled adapter.
    if (got == 0 || errno == EIO) throw SerialError(port.path(), "hung up");
    throw SerialError(port.path(), "cannot read", errno);
  }
}

// Waits until one of `fds` is ready or `deadline` passes; false when a stop
// signal came.
bool Wait(pollfd* fds, nfds_t count, Clock::time_point deadline, const DeferredExitSignals& stop) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
  const bool forever = deadline == Clock::time_point::max();
  const int ready = ::ppoll(fds, count, forever ? nullptr : &timeout, &stop.WaitMask());
  if (ready < 0 && errno != EINTR) throw SerialError("poll", "cannot wait", errno);
  if (ready < 0) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  }
  return stop.Received() == 0;
}

void WriteAll(int fd, std::string_view bytes, const std::string& name, const DeferredExitSignals& stop) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      if (!Wait(&out, 1, Clock::time_point::max(), stop)) return;
    } else if (written < 0 && errno != EINTR) {
      throw SerialError(name, "cannot write", errno);
    }
  }
}

}  // namespace

std::string WithoutFlowBytes(std::string_view bytes) {
  std::string kept(bytes);
  std::erase_if(kept, [](char c) { return c == kXon || c == kXoff; });
  return kept;
}

ExpectOutcome WaitForText(const SerialPort& port, std::string_view text,
                          std::chrono::milliseconds timeout, const DeferredExitSignals& stop) {
  ExpectOutcome outcome;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    ReadPort(port, outcome.received);
    if (outcome.received.find(text) != std::string::npos) {
      outcome.found = true;
      return outcome;
    }
    if (Clock::now() >= deadline) return outcome;
    pollfd in{port.fd(), POLLIN, 0};
    if (!Wait(&in, 1, deadline, stop)) return outcome;
  }
}

bool ListenFor(const SerialPort& port, std::chrono::milliseconds duration, const DeferredExitSignals& stop,
               const OutputFunction& show) {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    std::string received;
    ReadPort(port, received);
    if (!received.empty()) show(received);
    if (Clock::now() >= deadline) return true;
    pollfd in{port.fd(), POLLIN, 0};
    if (!Wait(&in, 1, deadline, stop)) return false;
  }
}

RawInput::RawInput(int fd) : fd_(fd) {
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) return;  // no terminal: nothing to set
  original_ = settings;
  ::cfmakeraw(&settings);
  settings.c_oflag = original_->c_oflag;  // what is shown keeps its line ends
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  const ExitSignalsHeld held;
  cleanupSlot_ = RegisterTerminal(fd_, *original_, false);
  ::tcsetattr(fd_, TCSAFLUSH, &settings);
}

RawInput::~RawInput() {
  if (!original_) return;
  const ExitSignalsHeld held;
  ::tcsetattr(fd_, TCSAFLUSH, &*original_);
  DropRegistration(cleanupSlot_);
}

TerminalEnd RunTerminal(const SerialPort& port, int in, int out, char escape,
                        const DeferredExitSignals& stop) {
  for (;;) {
    pollfd fds[2] = {{port.fd(), POLLIN, 0}, {in, POLLIN, 0}};
    if (!Wait(fds, 2, Clock::time_point::max(), stop)) return TerminalEnd::kStopped;
    if (fds[0].revents != 0) {
      std::string received;
      ReadPort(port, received);
      WriteAll(out, received, "standard output", stop);
    }
    if (fds[1].revents == 0) continue;
    char keys[256];
    const ssize_t got = ::read(in, keys, sizeof keys);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return TerminalEnd::kInputClosed;
    const std::string_view typed(keys, static_cast<std::size_t>(got));
    const std::size_t end = typed.find(escape);
    WriteAll(port.fd(), typed.substr(0, end), port.path(), stop);
    if (end != std::string_view::npos) return TerminalEnd::kEscape;
  }
}

}  // namespace tamso
