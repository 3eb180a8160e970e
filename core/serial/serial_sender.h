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
#include "serial/send_records.h"
#include "serial/serial_port.h"
#include "serial/target_input.h"

namespace tamso {

// Sends a text over an open port, while `input` reads (and hands on) all
// the receiver says. Throws SerialError when the device fails or vanishes;
// progress() then says how far it got.
class SerialSender {
 public:
  using ProgressFunction = std::function<void(const SendProgress&)>;

  SerialSender(SerialPort& port, TargetInput& input, const Pacing& pacing);

  // Sends every byte `text` gives, read a block at a time, and returns once
  // the last one has left the port (true), or once `input` is halted (an
  // exit signal, an error text from the receiver: false): then what was
  // still queued is discarded. `totals` are what the progress is told of.
  // `onProgress` is called after each line end, when a pause begins or
  // ends, and at the end.
  bool Send(ByteSource& text, const SendTotals& totals, const ProgressFunction& onProgress = {});

  // Bytes that have left the port, and the line ends among them. Where the
  // port cannot tell what it still holds (a pseudo-terminal), the bytes
  // written: they are in the other side's buffer. After a failure, what is
  // known to have left, and how much more was written.
  const SendProgress& progress() const { return progress_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool SendBlock(std::string_view block);
  bool SendPaced(const PacedWrite& write);
  bool WriteBytes(std::string_view bytes);
  void CountWritten(std::string_view bytes);
  void TakeBackQueued();
  bool StopArrived();
  void NoteQueue(std::size_t queued);
  void CountKnownLeft(std::size_t bytes);
  bool WaitWhilePaused();
  bool WaitForQueueBelow(std::size_t bytes);
  bool Drain();
  bool SleepUntil(Clock::time_point deadline);
  // Waits for input (and for room to write, if asked) up to `timeout`,
  // takes in what arrived; false when a stop signal came.
  bool Wait(std::chrono::nanoseconds timeout, bool forWriting = false);
  void ReadInput();
  void SyncPause();
  void Report();
  void CountOnlyKnownLeft();
  std::chrono::nanoseconds CharacterTime() const;

  SerialPort& port_;
  TargetInput& input_;
  Pacing pacing_;
  bool xonXoff_;
  std::size_t written_ = 0;
  // Bytes known to have left the port: written, less what the driver still
  // held when it was last asked.
  std::size_t knownLeft_ = 0;
  // Where the last lines written end (just past their LF), to take back
  // those whose end was still queued when a stop discarded the queue.
  std::deque<std::size_t> lineEnds_;
  SendProgress progress_;
  ProgressFunction onProgress_;
};

}  // namespace tamso
