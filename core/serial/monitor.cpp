#include "serial/monitor.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tamso {
namespace {

using Clock = TargetInput::Clock;

// How long DTR stays low in a pulse: long enough for a reset circuit.
constexpr auto kDtrPulse = std::chrono::milliseconds(100);

constexpr char ControlKey(char letter) { return static_cast<char>(letter & 0x1F); }

// Writes all of `bytes` to the port, reading what it says meanwhile; stops
// early when `input` is halted.
void WriteToPort(SerialPort& port, TargetInput& input, std::string_view bytes) {
  while (!bytes.empty() && !input.Halted()) {
    const std::size_t written = port.WriteSome(bytes);
    if (written == 0) input.Wait(Clock::time_point::max(), true);
    bytes.remove_prefix(written);
  }
}

// Waits for `duration` while reading the port, unless halted.
void Pause(TargetInput& input, std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until && !input.Halted()) input.Wait(until);
}

// The keys typed into the terminal, the escape key's commands among them.
class Keyboard {
 public:
  Keyboard(SerialPort& port, TargetInput& input, const ShowFunction& screen, const TerminalSettings& settings)
      : port_(port), input_(input), screen_(screen), settings_(settings), echo_(settings.echo) {}

  // Acts on the keys typed; true once the escape key and q came.
  bool Take(std::string_view keys) {
    std::string plain;
    for (const char key : keys) {
      if (escaped_) {
        escaped_ = false;
        Send(plain);
        plain.clear();
        if (Command(key)) return true;
      } else if (key == settings_.escape) {
        escaped_ = true;
      } else {
        plain += key;
      }
    }
    Send(plain);
    return false;
  }

 private:
  void Send(std::string_view keys) {
    if (keys.empty()) return;
    const std::string mapped = MapLineEnds(settings_.toPort, keys);
    if (echo_) screen_(mapped);
    WriteToPort(port_, input_, mapped);
  }

  // The command `key` after the escape key; true when it ends the terminal.
  bool Command(char key) {
    if (key == settings_.escape) {
      Send(std::string_view(&key, 1));
    } else if (key == 'q' || key == 'x' || key == ControlKey('Q') || key == ControlKey('X')) {
      return true;
    } else if (key == 'b' || key == ControlKey('\\')) {
      Try("BREAK sent", [&] { port_.SendBreak(); });
    } else if (key == 'p' || key == ControlKey('P')) {
      Try("DTR pulsed", [&] {
        port_.SetDtr(false);
        Pause(input_, kDtrPulse);
        port_.SetDtr(true);
      });
    } else if (key == 'c' || key == ControlKey('C')) {
      echo_ = !echo_;
      Note(echo_ ? "local echo on" : "local echo off");
    } else if (key == 'h' || key == '?' || key == ControlKey('H')) {
      Note(kTerminalKeys);
    } else {
      Note("no command for that key; h lists them");
    }
    return false;
  }

  template <typename Action>
  void Try(const char* done, Action action) {
    try {
      action();
      Note(done);
    } catch (const SerialError& error) {
      Note(error.file() + ": " + error.what());
    }
  }

  void Note(const std::string& text) const {
    if (settings_.note) settings_.note(text);
  }

  SerialPort& port_;
  TargetInput& input_;
  const ShowFunction& screen_;
  const TerminalSettings& settings_;
  bool echo_;
  bool escaped_ = false;
};

}  // namespace

std::optional<LineEndMap> ParseLineEndMap(std::string_view names) {
  struct Name {
    std::string_view name;
    bool forCr;
    std::string_view becomes;
  };
  static constexpr Name kNames[] = {
      {"crlf", true, "\n"},  {"crcrlf", true, "\r\n"},  {"igncr", true, ""},
      {"lfcr", false, "\r"}, {"lfcrlf", false, "\r\n"}, {"ignlf", false, ""},
  };
  LineEndMap map;
  for (bool more = !names.empty(); more;) {
    const std::size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) names.remove_prefix(comma + 1);
    const Name* found = nullptr;
    for (const auto& known : kNames) {
      if (known.name == name) found = &known;
    }
    if (!found) return std::nullopt;
    auto& byte = found->forCr ? map.cr : map.lf;
    if (byte) return std::nullopt;  // two ways for one byte
    byte = std::string(found->becomes);
  }
  return map;
}

std::string MapLineEnds(const LineEndMap& map, std::string_view bytes) {
  std::string mapped;
  mapped.reserve(bytes.size());
  for (const char byte : bytes) {
    if (byte == '\r' && map.cr) {
      mapped += *map.cr;
    } else if (byte == '\n' && map.lf) {
      mapped += *map.lf;
    } else {
      mapped += byte;
    }
  }
  return mapped;
}

TerminalEnd RunTerminal(SerialPort& port, TargetInput& input, int in, const ShowFunction& screen,
                        const TerminalSettings& settings) {
  const bool inputIsTerminal = ::isatty(in) != 0;
  std::optional<Clock::time_point> inputEnded;
  input.ShowOn([&](std::string_view bytes) { return screen(MapLineEnds(settings.toScreen, bytes)); });
  // The showing above refers to this call's arguments: it ends with it.
  struct ShowingEnds {
    TargetInput& input;
    ~ShowingEnds() { input.ShowOn({}); }
  } showingEnds{input};
  Keyboard keyboard(port, input, screen, settings);
  for (;;) {
    if (input.Halted()) return TerminalEnd::kStopped;
    if (!input.showing()) return TerminalEnd::kOutputGone;
    auto deadline = Clock::time_point::max();
    if (inputEnded) {
      // Quiet since the input ended and since the target last spoke.
      deadline = std::max(*inputEnded, input.lastArrival()) + settings.quietAfterInput;
      if (Clock::now() >= deadline) return TerminalEnd::kInputDone;
    }
    const auto ready = input.Wait(deadline, false, inputEnded ? -1 : in);
    if (!ready.keysReadable) continue;
    char keys[256];
    const ssize_t got = ::read(in, keys, sizeof keys);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (inputIsTerminal) return TerminalEnd::kInputDone;
      inputEnded = Clock::now();
      continue;
    }
    if (keyboard.Take(std::string_view(keys, static_cast<std::size_t>(got)))) return TerminalEnd::kEscape;
  }
}

}  // namespace tamso
