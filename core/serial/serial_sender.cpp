#include "serial/serial_sender.h"

#include <algorithm>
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

SerialSender::SerialSender(SerialPort& port, TargetInput& input, const Pacing& pacing)
    : port_(port),
      input_(input),
      pacing_(pacing),
      xonXoff_(port.settings().flow == FlowControl::kXonXoff) {}

bool SerialSender::Send(ByteSource& text, const SendTotals& totals, const ProgressFunction& onProgress) {
  onProgress_ = onProgress;
  progress_ = {};
  written_ = 0;
  knownLeft_ = 0;
  lineEnds_.clear();
  progress_.bytesTotal = totals.bytes;
  progress_.linesTotal = totals.lines;
  SyncPause();
  Report();
  bool finished = !input_.Halted();
  try {
    for (std::string_view block; finished && !(block = text.Read()).empty();) finished = SendBlock(block);
    if (finished) finished = Drain();
  } catch (const SerialError&) {
    CountOnlyKnownLeft();
    throw;
  }
  if (!finished) TakeBackQueued();
  progress_.bytesSent = written_;
  Report();
  return finished;
}

bool SerialSender::SendBlock(std::string_view block) {
  // A line that a block ends in the middle of goes on in the next block;
  // its line delay comes after its LF.
  while (!block.empty()) {
    const PacedWrite write = NextPacedWrite(block, pacing_, xonXoff_);
    if (!SendPaced(write)) return false;
    block.remove_prefix(write.bytes.size());
  }
  return true;
}

bool SerialSender::SendPaced(const PacedWrite& write) {
  if (xonXoff_) {
    ReadInput();
    if (!WaitWhilePaused() || !WaitForQueueBelow(kQueuedUnderXonXoff)) return false;
  }
  if (!WriteBytes(write.bytes)) return false;
  if (write.delayAfter.count() > 0) {
    if (!Drain() || !SleepUntil(Clock::now() + write.delayAfter)) return false;
  }
  return true;
}

bool SerialSender::WriteBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    if (input_.Halted()) return false;
    const std::size_t written = port_.WriteSome(bytes);
    if (written == 0) {
      if (!Wait(kForever, true)) return false;
      continue;
    }
    CountWritten(bytes.substr(0, written));
    bytes.remove_prefix(written);
    // Where the driver never makes the sender wait (a pseudo-terminal
    // takes all at once), this is the only place a stop gets in.
    if (StopArrived()) return false;
  }
  return !input_.Halted();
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
  if (port_.CountsQueue()) {
    if (const auto queued = port_.QueuedBytes()) NoteQueue(*queued);
  } else {
    knownLeft_ = written_;
  }
  if (lineEnded) Report();
}

void SerialSender::NoteQueue(std::size_t queued) {
  knownLeft_ = std::max(knownLeft_, written_ - std::min(queued, written_));
}

void SerialSender::CountKnownLeft(std::size_t bytes) {
  // What is written past `bytes` is not counted, nor the line ends in it.
  written_ = bytes;
  while (!lineEnds_.empty() && lineEnds_.back() > written_) {
    lineEnds_.pop_back();
    --progress_.linesSent;
  }
  progress_.bytesSent = written_;
}

void SerialSender::TakeBackQueued() {
  // A pseudo-terminal has handed on all it was given: nothing to discard.
  if (!port_.CountsQueue()) return;
  // What is still queued has not left the port, and will not. Bytes that
  // leave between the count and the discard are counted as not sent: the
  // count stays at or below what went out. A driver that cannot count its
  // queue any more leaves what it last said.
  if (const auto queued = port_.QueuedBytes()) NoteQueue(*queued);
  port_.DiscardQueued();
  CountKnownLeft(knownLeft_);
}

bool SerialSender::StopArrived() {
  // The stop is held back but in waits: a look without waiting lets a
  // pending one in.
  input_.Wait(TargetInput::Clock::now());
  SyncPause();
  return input_.Halted();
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
    const std::size_t queued = port_.QueuedBytes().value_or(0);
    if (queued < bytes) return !input_.Halted();
    if (!Wait(CharacterTime() * static_cast<long>(queued - bytes + 1))) return false;
  }
}

bool SerialSender::Drain() {
  // Wait while the driver's queue empties, where a stop gets through (a
  // low CTS can hold it for ever). Only then the port's drain, for the last
  // bits in the hardware: with the queue empty the driver bounds that wait
  // by its own FIFO's time.
  for (;;) {
    const auto queued = port_.QueuedBytes();
    if (!queued) break;  // the drain tells why
    NoteQueue(*queued);
    if (*queued == 0) break;
    if (!Wait(CharacterTime() * static_cast<long>(*queued))) return false;
  }
  if (input_.Halted() || !port_.Drain(input_.stop())) return false;
  knownLeft_ = written_;
  return !input_.Halted();
}

bool SerialSender::SleepUntil(Clock::time_point deadline) {
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (!Wait(deadline - now)) return false;
  }
  return !input_.Halted();
}

bool SerialSender::Wait(std::chrono::nanoseconds timeout, bool forWriting) {
  const auto deadline = timeout == kForever ? TargetInput::Clock::time_point::max()
                                            : TargetInput::Clock::now() + timeout;
  input_.Wait(deadline, forWriting);
  SyncPause();
  return !input_.Halted();
}

void SerialSender::ReadInput() {
  input_.ReadAvailable();
  SyncPause();
}

void SerialSender::SyncPause() {
  if (progress_.paused == input_.paused()) return;
  progress_.paused = input_.paused();
  Report();
}

void SerialSender::Report() {
  if (onProgress_) onProgress_(progress_);
}

void SerialSender::CountOnlyKnownLeft() {
  // The port failed: only what is known to have left counts, the rest is
  // told apart.
  const std::size_t written = written_;
  CountKnownLeft(knownLeft_);
  progress_.bytesUnknown = written - knownLeft_;
}

std::chrono::nanoseconds SerialSender::CharacterTime() const {
  // Start bit, 8 data bits, stop bit.
  return std::chrono::nanoseconds(10'000'000'000LL / port_.settings().baud);
}

}  // namespace tamso
