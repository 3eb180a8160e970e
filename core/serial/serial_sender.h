// core/serial: a serial port and the paced sending of a program's records.
// Uses convert/ and image/ to build and check what it sends.
//
// Sending a text over a serial port at the pace a slow receiver needs:
// delays after each character and each line, XON/XOFF from the receiver,
// and a stop on an exit signal that takes effect between two bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>

#include "convert/source.h"
#include "files/exit_cleanup.h"
#include "serial/serial_port.h"

namespace tamso {

inline constexpr char kXoff = 0x13;  // the receiver asks the sender to stop
inline constexpr char kXon = 0x11;   // and to go on

struct Pacing {
  std::chrono::milliseconds charDelay{0};  // after every byte
  std::chrono::milliseconds lineDelay{0};  // after every LF, besides the byte's own delay
};

struct SendProgress {
  std::size_t bytesSent = 0;
  std::size_t bytesTotal = 0;
  std::size_t linesSent = 0;
  std::size_t linesTotal = 0;
  bool paused = false;  // the receiver said XOFF
};

// What is to be sent, counted beforehand.
struct SendTotals {
  std::size_t bytes = 0;
  std::size_t lines = 0;  // line ends (LF)
};

// Sends a text over an open port. Throws SerialError when the device fails
// or vanishes; progress() then says how far it got.
class SerialSender {
 public:
  using ProgressFunction = std::function<void(const SendProgress&)>;

  SerialSender(SerialPort& port, const Pacing& pacing, const DeferredExitSignals& stop);

  // Sends every byte `text` gives, read a block at a time, and returns once
  // the last one has left the port (true), or once an exit signal came
  // (false): then what was still queued is discarded. `totals` are what
  // the progress is told of. `onProgress` is called after each line end,
  // when a pause begins or ends, and at the end.
  bool Send(ByteSource& text, const SendTotals& totals, const ProgressFunction& onProgress = {});

  // What the receiver sends while the sending goes on, as it comes (XON and
  // XOFF included); by default it is read and dropped.
  using InputFunction = std::function<void(std::string_view bytes)>;
  void OnInput(InputFunction onInput) { onInput_ = std::move(onInput); }

  // Bytes that have left the port, and the line ends among them. Where the
  // port cannot tell what it still holds (a pseudo-terminal), the bytes
  // written: they are in the other side's buffer.
  const SendProgress& progress() const { return progress_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool SendBlock(std::string_view block);
  bool SendLine(std::string_view line);
  bool WriteBytes(std::string_view bytes);
  void CountWritten(std::string_view bytes);
  void TakeBackQueued();
  bool StopArrived();
  bool WaitWhilePaused();
  bool WaitForQueueBelow(std::size_t bytes);
  bool Drain();
  bool SleepUntil(Clock::time_point deadline);
  // Waits for input (and for room to write, if asked) up to `timeout`,
  // takes in what arrived; false when a stop signal came.
  bool Wait(std::chrono::nanoseconds timeout, bool forWriting = false);
  void ReadInput();
  void Report();
  [[noreturn]] void Fail(const char* step, int reason) const;
  std::chrono::nanoseconds CharacterTime() const;

  SerialPort& port_;
  Pacing pacing_;
  const DeferredExitSignals& stop_;
  bool xonXoff_;
  std::size_t written_ = 0;
  // Where the last lines written end (just past their LF), to take back
  // those whose end was still queued when a stop discarded the queue.
  std::deque<std::size_t> lineEnds_;
  SendProgress progress_;
  ProgressFunction onProgress_;
  InputFunction onInput_;
};

}  // namespace tamso
