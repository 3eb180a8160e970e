#include "serial/serial_sender.h"

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace tamso {
namespace {

// Under XON/XOFF the driver holds at most this many bytes, so that few are
// still on their way when the receiver says stop.
constexpr std::size_t kQueuedUnderXonXoff = 16;

constexpr auto kForever = std::chrono::nanoseconds::max();

// Far more line ends than any driver's queue holds.
constexpr std::size_t kLineEndsKept = 1 << 16;

}  // namespace

SerialSender::SerialSender(SerialPort& port, const Pacing& pacing, const DeferredExitSignals& stop)
    : port_(port),
      pacing_(pacing),
      stop_(stop),
      xonXoff_(port.settings().flow == FlowControl::kXonXoff) {}

bool SerialSender::Send(ByteSource& text, const SendTotals& totals, const ProgressFunction& onProgress) {
  onProgress_ = onProgress;
  progress_ = {};
  written_ = 0;
  lineEnds_.clear();
  progress_.bytesTotal = totals.bytes;
  progress_.linesTotal = totals.lines;
  Report();
  bool finished = true;
  for (std::string_view block; finished && !(block = text.Read()).empty();) finished = SendBlock(block);
  if (finished) finished = Drain();
  if (!finished) TakeBackQueued();
  progress_.bytesSent = written_;
  Report();
  return finished;
}

bool SerialSender::SendBlock(std::string_view block) {
  // A line that a block ends in the middle of goes on in the next block;
  // its line delay comes after its LF.
  while (!block.empty()) {
    const auto end = block.find('\n');
    const std::string_view line = block.substr(0, end == std::string_view::npos ? end : end + 1);
    if (!SendLine(line)) return false;
    block.remove_prefix(line.size());
  }
  return true;
}

bool SerialSender::SendLine(std::string_view line) {
  if (!xonXoff_ && pacing_.charDelay.count() == 0) {
    if (!WriteBytes(line)) return false;
  } else {
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (xonXoff_) {
        ReadInput();
        if (!WaitWhilePaused() || !WaitForQueueBelow(kQueuedUnderXonXoff)) return false;
      }
      if (!WriteBytes(line.substr(i, 1))) return false;
      if (pacing_.charDelay.count() > 0) {
        if (!Drain() || !SleepUntil(Clock::now() + pacing_.charDelay)) return false;
      }
    }
  }
  if (line.ends_with('\n') && pacing_.lineDelay.count() > 0) {
    if (!Drain() || !SleepUntil(Clock::now() + pacing_.lineDelay)) return false;
  }
  return true;
}

bool SerialSender::WriteBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stop_.Received()) return false;
    const ssize_t written = ::write(port_.fd(), bytes.data(), bytes.size());
    if (written > 0) {
      CountWritten(bytes.substr(0, static_cast<std::size_t>(written)));
      bytes.remove_prefix(static_cast<std::size_t>(written));
      // Where the driver never makes the sender wait (a pseudo-terminal
      // takes all at once), this is the only place a stop gets in.
      if (StopArrived()) return false;
    } else if (written < 0 && errno == EAGAIN) {
      if (!Wait(kForever, true)) return false;
    } else if (written == 0 || errno != EINTR) {
      Fail("cannot write", written < 0 ? errno : EIO);
    }
  }
  return !stop_.Received();
}

void SerialSender::CountWritten(std::string_view bytes) {
  bool lineEnded = false;
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    lineEnds_.push_back(written_ + at + 1);
    if (lineEnds_.size() > kLineEndsKept) lineEnds_.pop_front();
    ++progress_.linesSent;
    lineEnded = true;
  }
  written_ += bytes.size();
  progress_.bytesSent = written_;
  if (lineEnded) Report();
}

void SerialSender::TakeBackQueued() {
  // A pseudo-terminal has handed on all it was given: nothing to discard.
  if (!port_.CountsQueue()) return;
  // What is still queued has not left the port, and will not. Bytes that
  // leave between the count and the discard are counted as not sent: the
  // count stays at or below what went out.
  const std::size_t queued = std::min(port_.QueuedBytes(), written_);
  port_.DiscardQueued();
  written_ -= queued;
  while (!lineEnds_.empty() && lineEnds_.back() > written_) {
    lineEnds_.pop_back();
    --progress_.linesSent;
  }
}

bool SerialSender::StopArrived() {
  // The stop signals are blocked but in waits: a wait of no time lets a
  // pending one in.
  const timespec noTime{};
  ::ppoll(nullptr, 0, &noTime, &stop_.WaitMask());
  return stop_.Received() != 0;
}

bool SerialSender::WaitWhilePaused() {
  while (progress_.paused) {
    if (!Wait(kForever)) return false;
  }
  return true;
}

bool SerialSender::WaitForQueueBelow(std::size_t bytes) {
  for (;;) {
    if (progress_.paused) {
      if (!WaitWhilePaused()) return false;
      continue;
    }
    const std::size_t queued = port_.QueuedBytes();
    if (queued < bytes) return !stop_.Received();
    if (!Wait(CharacterTime() * static_cast<long>(queued - bytes + 1))) return false;
  }
}

bool SerialSender::Drain() {
  // Wait in poll while the driver's queue empties, where a stop gets
  // through; then tcdrain for the last bits in the hardware.
  for (std::size_t queued; (queued = port_.QueuedBytes()) > 0;) {
    if (!Wait(CharacterTime() * static_cast<long>(queued))) return false;
  }
  sigset_t blocked;
  ::pthread_sigmask(SIG_SETMASK, &stop_.WaitMask(), &blocked);
  int reason = 0;
  if (!stop_.Received() && ::tcdrain(port_.fd()) != 0) reason = errno;
  ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  if (reason != 0 && reason != EINTR) Fail("cannot drain", reason);
  return !stop_.Received();
}

bool SerialSender::SleepUntil(Clock::time_point deadline) {
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (!Wait(deadline - now)) return false;
  }
  return !stop_.Received();
}

bool SerialSender::Wait(std::chrono::nanoseconds timeout, bool forWriting) {
  if (stop_.Received()) return false;
  pollfd port{port_.fd(), static_cast<short>(POLLIN | (forWriting ? POLLOUT : 0)), 0};
  timespec limit{};
  if (timeout != kForever) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_nsec = static_cast<long>((timeout - seconds).count());
  }
  const int ready = ::ppoll(&port, 1, timeout == kForever ? nullptr : &limit, &stop_.WaitMask());
  if (ready < 0 && errno != EINTR) Fail("cannot wait", errno);
  if (ready > 0 && (port.revents & (POLLIN | POLLHUP | POLLERR))) ReadInput();
  return !stop_.Received();
}

void SerialSender::ReadInput() {
  char block[256];
  for (;;) {
    const ssize_t got = ::read(port_.fd(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got < 0) Fail("cannot read", errno);
    if (got == 0) Fail("hung up", 0);  // a terminal reads no end of file but after a hangup
    if (onInput_) onInput_(std::string_view(block, static_cast<std::size_t>(got)));
    if (!xonXoff_) continue;  // what the receiver says is not looked at
    const bool wasPaused = progress_.paused;
    for (const char byte : std::string_view(block, static_cast<std::size_t>(got))) {
      if (byte == kXoff) progress_.paused = true;
      if (byte == kXon) progress_.paused = false;
    }
    if (progress_.paused != wasPaused) Report();
  }
}

void SerialSender::Report() {
  if (onProgress_) onProgress_(progress_);
}

void SerialSender::Fail(const char* step, int reason) const {
  // A pulled adapter or a closed pseudo-terminal master shows as a hangup
  // or as these errors.
  if (reason == 0 || reason == EIO || reason == ENXIO || reason == ENODEV) {
    std::string cause = step;
    if (reason != 0) cause += std::string(": ") + std::strerror(reason);
    throw SerialError(port_.path(), "the device is gone (" + cause + ")");
  }
  throw SerialError(port_.path(), step, reason);
}

std::chrono::nanoseconds SerialSender::CharacterTime() const {
  // Start bit, 8 data bits, stop bit.
  return std::chrono::nanoseconds(10'000'000'000LL / port_.settings().baud);
}

}  // namespace tamso
