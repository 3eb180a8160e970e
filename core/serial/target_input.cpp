#include "serial/target_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tamso {
namespace {

timespec TimeLeft(TargetInput::Clock::time_point deadline) {
  const auto left = std::max(deadline - TargetInput::Clock::now(), TargetInput::Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return {static_cast<time_t>(seconds.count()),
          static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
}

}  // namespace

void ThrowPortFailure(const std::string& path, const char* step, int reason) {
  // A pulled adapter or a closed pseudo-terminal master shows as a hangup
  // or as these errors.
  if (reason == 0 || reason == EIO || reason == ENXIO || reason == ENODEV) {
    std::string cause = step;
    cause += reason == 0 ? std::string(": hung up") : std::string(": ") + std::strerror(reason);
    throw SerialError(path, "the device is gone (" + cause + ")");
  }
  throw SerialError(path, step, reason);
}

TargetInput::TargetInput(const SerialPort& port, const DeferredExitSignals& stop)
    : port_(port),
      stop_(stop),
      words_(port.settings().flow == FlowControl::kXonXoff),
      lastArrival_(Clock::now()) {}

void TargetInput::Take(std::string_view bytes) {
  lastArrival_ = Clock::now();
  const std::string_view kept = words_.Take(bytes);
  if (!kept.empty() && show_ && !show_(kept)) show_ = nullptr;
}

void TargetInput::ReadAvailable() {
  char block[512];
  for (;;) {
    const ssize_t got = ::read(port_.fd(), block, sizeof block);
    if (got > 0) {
      Take(std::string_view(block, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    // A terminal reads no end of file but after a hangup.
    ThrowPortFailure(port_.path(), "cannot read", got == 0 ? 0 : errno);
  }
}

TargetInput::Ready TargetInput::Wait(Clock::time_point deadline, bool forWriting, int other) {
  Ready ready;
  if (Halted()) return ready;
  pollfd fds[2] = {{port_.fd(), static_cast<short>(POLLIN | (forWriting ? POLLOUT : 0)), 0},
                   {other, POLLIN, 0}};
  const nfds_t count = other >= 0 ? 2 : 1;
  const timespec limit = TimeLeft(deadline);
  const bool forever = deadline == Clock::time_point::max();
  const int got = ::ppoll(fds, count, forever ? nullptr : &limit, &stop_.WaitMask());
  if (got < 0 && errno != EINTR) ThrowPortFailure(port_.path(), "cannot wait", errno);
  if (got <= 0) return ready;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable();
  ready.portWritable = (fds[0].revents & POLLOUT) != 0;
  ready.otherReadable = count == 2 && fds[1].revents != 0;
  return ready;
}

}  // namespace tamso
