// A serial port as the sending, the talk with the monitor and the terminal
// use it, whatever the system under it: opened for sending, exclusively, in
// raw 8N1 mode at a chosen rate, and put back as it was found, DTR left as
// it is, when it is closed or a stop ends the process. Each platform has
// its own implementation (serial_port_posix.cpp, serial_port_windows.cpp,
// and serial_port_web.cpp over a page's Web Serial, which the page opens);
// every wait it makes ends at once when a stop comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "files/exit_stop.h"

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
  // Modem lines to raise (true) or lower (false) once the port is open;
  // unset: as the open left them.
  std::optional<bool> dtr;
  std::optional<bool> rts;
  // Drop DTR at the close (HUPCL), which resets a board with an auto-reset
  // circuit. Without it DTR stays as it is.
  bool hangup = false;
};

// "on", "off".
std::optional<bool> ParseLineState(std::string_view text);

// The rates the platform's ports can be set to, "50, 75, ... 4000000".
std::string SupportedBaudRates();

class SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& path() const { return path_; }
  const SerialSettings& settings() const { return settings_; }

  // Takes what it can of `bytes` now, without waiting: how many (0 when
  // its queue is full). Throws SerialError.
  virtual std::size_t WriteSome(std::string_view bytes) = 0;
  // What has arrived, up to `size` bytes into `block`, without waiting
  // (0 when nothing has). Throws SerialError, as when the device is gone.
  virtual std::size_t ReadSome(char* block, std::size_t size) = 0;

  struct Ready {
    bool input = false;     // something to read (or a failure to find by reading)
    bool writable = false;  // room to write
    bool keys = false;      // the keys' descriptor has input
  };
  // Waits until input arrives, there is room to write (when `forWriting`),
  // `keys` (a descriptor of typed keys, -1 for none) has input, `deadline`
  // passes, or `stop` comes (then at once, nothing ready). Throws SerialError.
  virtual Ready Wait(Clock::time_point deadline, bool forWriting, int keys, const DeferredExitSignals& stop) = 0;

  // Bytes written but still waiting in the driver's queue; nothing when the
  // driver cannot tell (a vanished device).
  virtual std::optional<std::size_t> QueuedBytes() const = 0;
  // False where the driver does not count its queue: a pseudo-terminal's
  // bytes are in the other side's buffer as soon as they are written.
  virtual bool CountsQueue() const = 0;
  // Throws away what is queued and not yet sent.
  virtual void DiscardQueued() noexcept = 0;
  // Waits until the last byte written has left the line, its hardware
  // too; false when `stop` came first. Throws SerialError.
  virtual bool Drain(const DeferredExitSignals& stop) = 0;
  // A BREAK on the line (a quarter second or so of zero bits). Throws SerialError.
  virtual void SendBreak() = 0;
  // Raises or lowers DTR. Throws SerialError, as on a port without modem lines.
  virtual void SetDtr(bool raised) = 0;

 protected:
  SerialPort(std::string path, const SerialSettings& settings) : path_(std::move(path)), settings_(settings) {}

  std::string path_;
  SerialSettings settings_;
};

// Takes the port at `path` for this program alone: refuses a device that is
// no serial port or that another program uses, sets it up and sets the
// modem lines asked for. Throws SerialError.
std::unique_ptr<SerialPort> OpenSerialPort(std::string path, const SerialSettings& settings);

// Why the port at `path` cannot be used (the system's reason), or nothing
// when it may be; asked without opening it, which would move its modem
// lines (and reset many boards).
std::optional<std::string> PortUnreachable(const std::string& path);

// A port another program has opened and set up, on `fd` (standard input,
// as picocom and minicom hand it to the programs they run): used as it is,
// without a lock, its settings and modem lines untouched, its rate read
// from it; only `settings.flow` counts. `name` is what messages call it.
// Throws SerialError when `fd` is no terminal or not open for both reading
// and writing.
std::unique_ptr<SerialPort> AdoptSerialPort(int fd, std::string name, const SerialSettings& settings);

}  // namespace tamso
