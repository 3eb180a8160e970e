// A serial port opened for sending: exclusively, in raw 8N1 mode at a chosen
// rate, and put back as it was found, DTR left as it is, when it is closed
// or a signal ends the process.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cstddef>
#include <memory>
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

// The termios constant for a rate in bits per second, if termios has one.
std::optional<speed_t> BaudRateConstant(unsigned baud);
// The rates termios knows, "50, 75, ... 4000000".
std::string SupportedBaudRates();

class UucpLock;

class SerialPort {
 public:
  // Takes the UUCP lock file, opens `path` without making it the controlling
  // terminal and without waiting for carrier, refuses it when it is no
  // terminal, a pseudo-terminal master, or already in use (exclusive mode
  // set by another program, a lock held on it, a live lock file), takes it
  // exclusively, sets it up and sets the modem lines asked for. Throws
  // SerialError.
  SerialPort(std::string path, const SerialSettings& settings);
  // A port another program has opened and set up, on `fd` (standard input,
  // as picocom and minicom hand it to the programs they run): used as it
  // is, without a lock, its settings and modem lines untouched, its rate
  // read from it; only `settings.flow` counts. `name` is what messages call
  // it. Throws SerialError when `fd` is no terminal or not open for both
  // reading and writing.
  SerialPort(int fd, std::string name, const SerialSettings& settings);
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  // Restores what was found and closes.
  ~SerialPort();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const SerialSettings& settings() const { return settings_; }

  // Bytes written but still waiting in the driver's queue; nothing when the
  // driver cannot tell (a vanished device).
  std::optional<std::size_t> QueuedBytes() const;
  // False where the driver does not count its queue: a pseudo-terminal's
  // bytes are in the other side's buffer as soon as they are written.
  bool CountsQueue() const { return !pseudoTerminal_; }
  // Throws away what is queued and not yet sent.
  void DiscardQueued() noexcept;
  // A BREAK on the line (a quarter second or so of zero bits). Throws SerialError.
  void SendBreak();
  // Raises or lowers DTR. Throws SerialError, as on a port without modem lines.
  void SetDtr(bool raised) { SetModemLine(TIOCM_DTR, raised, "DTR"); }

 private:
  void RefusePseudoTerminalMaster() const;
  void TakeExclusively();
  void Configure();
  void ChooseHangUp(termios& settings) const;
  void SetModemLines();
  void SetModemLine(int line, bool raised, const char* name);
  void RestoreAndClose() noexcept;

  std::string path_;
  SerialSettings settings_;
  std::unique_ptr<UucpLock> lock_;
  int fd_ = -1;
  bool borrowed_ = false;  // another program's: left open, as it was
  std::optional<int> borrowedFlags_;  // its file status flags, put back
  bool exclusive_ = false;
  bool pseudoTerminal_ = false;
  bool modemLines_ = false;  // DTR and RTS can be read and set
  std::optional<termios> original_;
  int cleanupSlot_ = -1;  // the settings found, in the exit cleanup's registry
};

}  // namespace tamso
