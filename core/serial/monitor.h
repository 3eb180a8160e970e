// Talking with the target's monitor around a sending: waiting for its
// prompt, showing what it answers, and a terminal on the line.
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/exit_cleanup.h"
#include "serial/serial_port.h"
#include "serial/serial_sender.h"

namespace tamso {

// What the target sent, but the XON and XOFF bytes of its flow control.
std::string WithoutFlowBytes(std::string_view bytes);

using OutputFunction = std::function<void(std::string_view bytes)>;

struct ExpectOutcome {
  bool found = false;
  std::string received;  // everything read while waiting, flow bytes left out
};

// Reads the port until `text` has arrived or `timeout` has passed; a stop
// signal ends the wait at once (stop.Received() then tells). Throws
// SerialError when the port fails or hangs up.
ExpectOutcome WaitForText(const SerialPort& port, std::string_view text,
                          std::chrono::milliseconds timeout, const DeferredExitSignals& stop);

// Hands what the port sends to `show` for `duration`; false when a stop
// signal ended it early. Throws SerialError as above.
bool ListenFor(const SerialPort& port, std::chrono::milliseconds duration, const DeferredExitSignals& stop,
               const OutputFunction& show);

// A terminal for standard input in raw mode while it exists (when it is a
// terminal at all): keys pass one by one and unchanged. Its settings are put
// back by the destructor, and by the exit cleanup when a signal ends the
// process.
class RawInput {
 public:
  explicit RawInput(int fd);
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;
  ~RawInput();

 private:
  int fd_;
  std::optional<termios> original_;
  int cleanupSlot_ = -1;
};

enum class TerminalEnd { kEscape, kInputClosed, kStopped };

// Copies the port's bytes to `out` and the bytes of `in` to the port until
// `escape` is read from `in` (kEscape), `in` ends (kInputClosed) or a stop
// signal comes. Throws SerialError when the port fails or hangs up.
TerminalEnd RunTerminal(const SerialPort& port, int in, int out, char escape,
                        const DeferredExitSignals& stop);

}  // namespace tamso
