// tamso-send started as a child process for the send tests: its standard
// error goes to a file, its end is waited for with a bound and timed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso::testing {

class SendChild {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendChild(const std::vector<std::string>& argv, ProcessOptions options = {})
      : errorFile_(dir_ / "stderr") {
    options.errorFile = errorFile_;
    pid_ = StartProcess(argv, options);
  }
  SendChild(const SendChild&) = delete;
  SendChild& operator=(const SendChild&) = delete;
  ~SendChild() {
    if (ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }

  pid_t pid() const { return pid_; }
  void Signal(int signal) const { ::kill(pid_, signal); }

  bool Ended() {
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  // Waits up to `bound` for the end, looking every millisecond.
  bool WaitFor(Clock::duration bound) {
    const auto giveUp = Clock::now() + bound;
    while (!Ended() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ended_;
  }
  bool ExitedWith(int code) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
  bool KilledBy(int signal) const { return ended_ && WIFSIGNALED(status_) && WTERMSIG(status_) == signal; }
  std::string errors() const { return ReadFile(errorFile_); }

 private:
  TempDir dir_;
  std::string errorFile_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// `send` (the tamso-send binary) on the target's port, then `more`.
inline std::vector<std::string> SendArguments(const std::string& send, const SimulatedTarget& target,
                                              const std::vector<std::string>& more) {
  std::vector<std::string> args{send, "--port", target.device()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What `convert` (the tamso-convert binary) writes for `file`.
inline std::string ConvertedBy(const std::string& convert, const std::string& file) {
  const auto run = RunProcess({convert, "-q", "-o", "-", file});
  return run.exitCode == 0 ? run.out : "tamso-convert failed: " + run.err;
}

// Lets the target read while the sender runs, at most `block` bytes every
// `every` (a slow target holds the sender back); then what is left.
inline void ServeUntilEnd(SimulatedTarget& target, SendChild& sender,
                          std::chrono::milliseconds every = std::chrono::milliseconds(0),
                          std::chrono::seconds guard = std::chrono::seconds(120)) {
  const auto giveUp = SendChild::Clock::now() + guard;
  while (!sender.Ended() && SendChild::Clock::now() < giveUp) {
    target.Receive(std::chrono::milliseconds(10));
    if (every.count() > 0) std::this_thread::sleep_for(every);
  }
  target.ReceiveAllWritten();
}

// How far a stopped sending says it got: "R of RT records (B of BT bytes) sent".
struct HowFar {
  std::size_t records = 0;
  std::size_t bytes = 0;
};

inline std::optional<HowFar> ParseHowFar(const std::string& message) {
  static const std::regex kForm(R"((\d+) of \d+ records \((\d+) of \d+ bytes\) sent)");
  std::smatch match;
  if (!std::regex_search(message, match, kForm)) return std::nullopt;
  return HowFar{std::stoul(match[1]), std::stoul(match[2])};
}

// A program of `lines` numbered lines.
inline std::string ProgramOfLines(std::size_t lines) {
  std::string text;
  for (std::size_t i = 1; i <= lines; ++i) text += std::to_string(i * 10) + " print \"line " + std::to_string(i) + "\"\n";
  return text;
}

}  // namespace tamso::testing
