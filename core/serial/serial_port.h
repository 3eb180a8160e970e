// A serial port opened for sending: exclusively, in raw 8N1 mode at a chosen
// rate, and put back as it was found when it is closed or a signal ends the
// process.
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tamso {

// A failure of the port, in English: what() is the text, file() the device.
class SerialError : public std::runtime_error {
 public:
  SerialError(std::string file, std::string text) : std::runtime_error(text), file_(std::move(file)) {}
  // `text`, then ": " and the system's reason for `reason` (an errno value).
  SerialError(std::string file, const std::string& text, int reason);
  const std::string& file() const noexcept { return file_; }

 private:
  std::string file_;
};

enum class FlowControl { kNone, kXonXoff, kRtsCts };

// "none", "xonxoff", "rtscts".
std::optional<FlowControl> ParseFlowControl(std::string_view text);

struct SerialSettings {
  unsigned baud = 9600;
  FlowControl flow = FlowControl::kNone;
};

// The termios constant for a rate in bits per second, if termios has one.
std::optional<speed_t> BaudRateConstant(unsigned baud);
// The rates termios knows, "50, 75, ... 4000000".
std::string SupportedBaudRates();

class SerialPort {
 public:
  // Opens `path` without making it the controlling terminal and without
  // waiting for carrier, refuses it when it is no terminal or already in use
  // (exclusive mode set by another program, or a lock held on it), takes it
  // exclusively and sets it up. Throws SerialError.
  SerialPort(std::string path, const SerialSettings& settings);
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  // Restores what was found and closes.
  ~SerialPort();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const SerialSettings& settings() const { return settings_; }

  // Bytes written but still waiting in the driver's queue.
  std::size_t QueuedBytes() const;
  // Throws away what is queued and not yet sent.
  void DiscardQueued() noexcept;

 private:
  void TakeExclusively();
  void Configure();
  void RestoreAndClose() noexcept;

  std::string path_;
  SerialSettings settings_;
  int fd_ = -1;
  bool exclusive_ = false;
  std::optional<termios> original_;
  int cleanupSlot_ = -1;  // the settings found, in the exit cleanup's registry
};

}  // namespace tamso
