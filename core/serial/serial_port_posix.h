// The serial port on POSIX: a terminal device, exclusive (TIOCEXCL, flock
// and a UUCP lock file), set up with termios and put back as found, also by
// the exit cleanup when a signal ends the process.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "serial/serial_port.h"

namespace tamso {

class UucpLock;

class PosixSerialPort final : public SerialPort {
 public:
  // Takes the UUCP lock file, opens `path` without making it the controlling
  // terminal and without waiting for carrier, refuses it when it is no
  // terminal, a pseudo-terminal master, or already in use (exclusive mode
  // set by another program, a lock held on it, a live lock file), takes it
  // exclusively, sets it up and sets the modem lines asked for.
  PosixSerialPort(std::string path, const SerialSettings& settings);
  // Another program's port on `fd`, as AdoptSerialPort says.
  PosixSerialPort(int fd, std::string name, const SerialSettings& settings);
  // Restores what was found and closes.
  ~PosixSerialPort() override;

  int fd() const { return fd_; }

  std::size_t WriteSome(std::string_view bytes) override;
  std::size_t ReadSome(char* block, std::size_t size) override;
  Ready Wait(Clock::time_point deadline, bool forWriting, int keys, const DeferredExitSignals& stop) override;
  std::optional<std::size_t> QueuedBytes() const override;
  bool CountsQueue() const override { return !pseudoTerminal_; }
  void DiscardQueued() noexcept override;
  bool Drain(const DeferredExitSignals& stop) override;
  void SendBreak() override;
  void SetDtr(bool raised) override { SetModemLine(TIOCM_DTR, raised, "DTR"); }

 private:
  void RefusePseudoTerminalMaster() const;
  void TakeExclusively();
  void Configure();
  void ChooseHangUp(termios& settings) const;
  void SetModemLines();
  void SetModemLine(int line, bool raised, const char* name);
  void RestoreAndClose() noexcept;
  [[noreturn]] void Fail(const char* step, int reason) const;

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
