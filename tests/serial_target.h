// A simulated target for tamso-send: the master side of a pseudo-terminal
// pair, whose slave is the "serial port" the sender opens. It records each
// byte with the time it was read, and can talk back (XOFF, XON, anything).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tamso::testing {

class SimulatedTarget {
 public:
  using Clock = std::chrono::steady_clock;
  struct Arrival {
    char byte;
    Clock::time_point at;  // when the target's read returned it
  };

  // Opens a new pair, and the slave too, as a second user of the line would,
  // so that the line stays up between two senders. The slave starts in
  // settings no sender would choose (1200 baud, 7E2, echo), so a restore shows.
  SimulatedTarget();
  SimulatedTarget(const SimulatedTarget&) = delete;
  SimulatedTarget& operator=(const SimulatedTarget&) = delete;
  ~SimulatedTarget();

  // The device path the sender is given.
  const std::string& device() const { return device_; }
  // The target's own descriptor of the slave (for locks and exclusive mode).
  int slave() const { return slave_; }

  // The slave's settings now, as the sender left or set them.
  termios Settings() const;
  const termios& initialSettings() const { return initial_; }
  // True when exclusive mode is set on the line.
  bool Exclusive() const;
  // True once the sender has set the line up: raw, without echo, with 0x11
  // and 0x13 kept. What the target says before then may be changed by the
  // line's old settings before the sender reads it.
  bool SetUpBySender() const;

  // Sends bytes to the sender.
  void Say(const std::string& bytes);
  // Closes the line as a pulled adapter does: the sender's next write fails.
  void HangUp();

  // Reads what has arrived, waiting up to `timeout` for it; returns how many
  // bytes were read.
  std::size_t Receive(std::chrono::milliseconds timeout);
  // Reads everything the sender wrote to the line before this call, once the
  // sender has ended: a mark written to the line behind its bytes arrives
  // after them (the line keeps their order), and is not kept. Returns how
  // many bytes came before it. Fails after `guard` without the mark.
  std::size_t ReceiveAllWritten(std::chrono::seconds guard = std::chrono::seconds(60));

  const std::vector<Arrival>& arrivals() const { return arrivals_; }
  std::string Received() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string device_;
  termios initial_{};
  std::vector<Arrival> arrivals_;
};

// True when both hold the same settings: modes, rates and control characters.
bool SameSettings(const termios& a, const termios& b);

}  // namespace tamso::testing
