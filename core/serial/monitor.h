// Talking with the target's monitor around a sending: waiting for its
// prompt, listening to its answer, and a terminal on the line. All that the
// target says is read by a TargetInput, which shows it as it comes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serial/serial_port.h"
#include "serial/target_input.h"

namespace tamso {

// Waits until the text `input` expects has come, `timeout` has passed, or
// `input` is halted; true when it came. Throws SerialError when the port
// fails or the device is gone.
bool WaitForExpected(TargetInput& input, std::chrono::milliseconds timeout);

// Lets what the port sends be shown for `duration`; ends early when `input`
// is halted or its showing ends (its reader has gone). Throws as above.
void ListenFor(TargetInput& input, std::chrono::milliseconds duration);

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
  struct Saved;  // the platform's settings found
  int fd_;
  std::unique_ptr<Saved> saved_;
};

// What CR and LF become on their way, as picocom's --imap and --omap name
// it: "crlf" (CR to LF), "crcrlf" (CR to CR LF), "igncr" (CR left out),
// "lfcr", "lfcrlf", "ignlf" likewise for LF. Unset: unchanged.
struct LineEndMap {
  std::optional<std::string> cr;
  std::optional<std::string> lf;
};

// A list of those names split by commas; nothing for an unknown name or
// two that change the same byte.
std::optional<LineEndMap> ParseLineEndMap(std::string_view names);
std::string MapLineEnds(const LineEndMap& map, std::string_view bytes);

// The keys that follow the escape key in the terminal, as picocom's.
inline constexpr const char* kTerminalKeys =
    "q or x: end the terminal; the escape key again: send it; b or Ctrl-\\: send a BREAK; "
    "p or Ctrl-P: pulse DTR (resets many boards); c or Ctrl-C: local echo on or off; "
    "h or ?: these keys";

struct TerminalSettings {
  char escape = 0x1D;  // Ctrl-], as telnet's
  bool echo = false;   // show the keys sent, as they are sent
  LineEndMap toScreen;
  LineEndMap toPort;
  // With standard input that is no terminal: once it ends, how long the
  // target must have been quiet before the terminal ends.
  std::chrono::milliseconds quietAfterInput{1000};
  // Tells the user something (a command's outcome, the keys).
  std::function<void(const std::string& text)> note;
};

enum class TerminalEnd { kEscape, kInputDone, kOutputGone, kStopped };

// Shows what the port sends on `screen` and sends the bytes of `in` to the
// port until the escape key and q come (kEscape), `in` ends and the target
// has been quiet long enough after it (kInputDone), `screen` has gone
// (kOutputGone) or `input` is halted (kStopped). Throws SerialError when the
// port fails or the device is gone.
TerminalEnd RunTerminal(SerialPort& port, TargetInput& input, int in, const ShowFunction& screen,
                        const TerminalSettings& settings);

}  // namespace tamso
