// What the target sends, read from the port in one place whatever the
// sender waits for (a delay, a pause, a drain, a prompt, the keyboard), and
// handed at once to whoever listens then: the prompt's matcher, the
// watchers of the error texts, the screen. Under XON/XOFF flow control
// those two bytes are taken out here and kept as the pause they ask for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/exit_stop.h"
#include "serial/serial_port.h"
#include "serial/text_watch.h"

namespace tamso {

// Shows bytes; false when what shows them has gone (a closed pipe): then
// nothing more is handed to it.
using ShowFunction = std::function<bool(std::string_view bytes)>;

class TargetInput {
 public:
  using Clock = SerialPort::Clock;

  TargetInput(SerialPort& port, const DeferredExitSignals& stop);

  // Shows what comes from now on; an empty function shows nothing.
  void ShowOn(ShowFunction show) { show_ = std::move(show); }
  bool showing() const { return static_cast<bool>(show_); }

  // Looks for `text` in what comes from now on.
  void Expect(const std::string& text) { words_.Expect(text); }
  bool expectedArrived() const { return words_.expectedArrived(); }
  // What came while the expected text had not: its last bytes, and the count.
  const ByteTail& beforeExpected() const { return words_.beforeExpected(); }

  // Watches for each of `texts` in what comes from now on, until
  // StopWatching(); the first that comes halts every wait.
  void WatchForErrors(const std::vector<std::string>& texts) { words_.WatchForErrors(texts); }
  void StopWatching() { words_.StopWatching(); }
  const std::optional<TargetError>& error() const { return words_.error(); }

  // The target has said XOFF and not yet XON (under XON/XOFF only).
  bool paused() const { return words_.paused(); }
  // A stop signal came, or the target said an error text: every wait ends.
  bool Halted() const { return stop_.Received() != 0 || words_.error().has_value(); }
  const DeferredExitSignals& stop() const { return stop_; }
  // When the last byte came (the opening, before the first one).
  Clock::time_point lastArrival() const { return lastArrival_; }

  // Reads what the port holds now and hands it on. Throws SerialError when
  // the port failed or the device is gone.
  void ReadAvailable();

  struct Ready {
    bool portWritable = false;
    bool keysReadable = false;
  };
  // Waits until the port has input (read and handed on at once), or room to
  // write when `forWriting`, or `keys` (a descriptor, -1 for none) has
  // input, or `deadline` passes, or a stop signal comes. A stop signal ends
  // the wait at once; callers ask Halted(). A deadline passed already
  // makes a look without waiting, where a pending stop gets in.
  Ready Wait(Clock::time_point deadline, bool forWriting = false, int keys = -1);

 private:
  void Take(std::string_view bytes);

  SerialPort& port_;
  const DeferredExitSignals& stop_;
  TargetWords words_;
  ShowFunction show_;
  Clock::time_point lastArrival_;
};

}  // namespace tamso
