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

#include "files/exit_cleanup.h"
#include "serial/serial_port.h"

namespace tamso {

inline constexpr char kXoff = 0x13;  // the receiver asks the sender to stop
inline constexpr char kXon = 0x11;   // and to go on

// Throws the SerialError for a failed `step` on the port at `path`: a
// vanished device (a hangup, EIO, ENXIO, ENODEV; `reason` 0 for a hangup)
// says so, any other reason is told as it is.
[[noreturn]] void ThrowPortFailure(const std::string& path, const char* step, int reason);

// Finds a text in bytes that come in pieces, keeping only how much of the
// text the last bytes match (Knuth, Morris and Pratt): memory and time stay
// in proportion to the text and the bytes fed, never to what came before.
class TextWatch {
 public:
  explicit TextWatch(std::string text);
  // Feeds the next bytes; returns how many of them reach to the end of the
  // text's first occurrence, or npos while it has not come.
  std::size_t Feed(std::string_view bytes);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::size_t> border_;  // for each prefix, its longest proper border
  std::size_t matched_ = 0;
};

// The last bytes of a stream, at most `most` of them, and how many came.
class ByteTail {
 public:
  explicit ByteTail(std::size_t most) : most_(most) {}
  void Add(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }
  std::size_t count() const { return count_; }

 private:
  std::size_t most_;
  std::string bytes_;
  std::size_t count_ = 0;
};

// An error text the target said, and its line as far as it had come.
struct TargetError {
  std::string text;
  std::string line;
};

// Shows bytes; false when what shows them has gone (a closed pipe): then
// nothing more is handed to it.
using ShowFunction = std::function<bool(std::string_view bytes)>;

class TargetInput {
 public:
  using Clock = std::chrono::steady_clock;

  TargetInput(const SerialPort& port, const DeferredExitSignals& stop);

  // Shows what comes from now on; an empty function shows nothing.
  void ShowOn(ShowFunction show) { show_ = std::move(show); }
  bool showing() const { return static_cast<bool>(show_); }

  // Looks for `text` in what comes from now on.
  void Expect(const std::string& text);
  bool expectedArrived() const { return expectedArrived_; }
  // What came while the expected text had not: its last bytes, and the count.
  const ByteTail& beforeExpected() const { return beforeExpected_; }

  // Watches for each of `texts` in what comes from now on, until
  // StopWatching(); the first that comes halts every wait.
  void WatchForErrors(const std::vector<std::string>& texts);
  void StopWatching() { watches_.clear(); }
  const std::optional<TargetError>& error() const { return error_; }

  // The target has said XOFF and not yet XON (under XON/XOFF only).
  bool paused() const { return paused_; }
  // A stop signal came, or the target said an error text: every wait ends.
  bool Halted() const { return stop_.Received() != 0 || error_.has_value(); }
  const DeferredExitSignals& stop() const { return stop_; }
  // When the last byte came (the opening, before the first one).
  Clock::time_point lastArrival() const { return lastArrival_; }

  // Reads what the port holds now and hands it on. Throws SerialError when
  // the port failed or the device is gone.
  void ReadAvailable();

  struct Ready {
    bool portWritable = false;
    bool otherReadable = false;
  };
  // Waits until the port has input (read and handed on at once), or room to
  // write when `forWriting`, or `other` (a descriptor, -1 for none) has
  // input, or `deadline` passes, or a stop signal comes. A stop signal ends
  // the wait at once; callers ask Halted().
  Ready Wait(Clock::time_point deadline, bool forWriting = false, int other = -1);

 private:
  void Take(std::string_view bytes);
  std::string_view WithoutFlowBytes(std::string_view bytes);
  void Watch(std::string_view bytes);

  const SerialPort& port_;
  const DeferredExitSignals& stop_;
  bool xonXoff_;
  bool paused_ = false;
  ShowFunction show_;
  std::optional<TextWatch> expected_;
  bool expectedArrived_ = false;
  ByteTail beforeExpected_;
  std::vector<TextWatch> watches_;
  std::optional<TargetError> error_;
  ByteTail currentLine_;  // since the last line end: what an error is quoted with
  std::string kept_;      // the last read without its flow bytes
  Clock::time_point lastArrival_;
};

}  // namespace tamso
