// tamso-send run against a simulated target, and what a test checks of
// what arrived.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "serial_target.h"

namespace tamso::testing {

const std::string kSend = TAMSO_SEND;
const std::string kConvert = TAMSO_CONVERT;
const std::string kExamples = TAMSO_EXAMPLES;

// The longest a run may take before the test gives up on it: a guard
// against a sender that hangs, not a measure of its speed.
constexpr auto kHangGuard = std::chrono::seconds(120);

// tamso-send as a child process; its standard error goes to a pipe, or to a
// terminal of its own to see the progress bar.
class SendProcess {
 public:
  explicit SendProcess(const std::vector<std::string>& args, const std::string& input = "",
                       bool errorsToTerminal = false);
  SendProcess(const SendProcess&) = delete;
  SendProcess& operator=(const SendProcess&) = delete;
  ~SendProcess();

  bool Exited();
  void Signal(int signal) const;
  // Waits for the end (within the hang guard) and returns the wait status.
  int Wait();
  const std::string& errors();

 private:
  void CollectErrors();

  pid_t pid_ = -1;
  int errRead_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string errors_;
};

bool ExitedWith(int status, int code);
bool KilledBy(int status, int signal);

std::vector<std::string> SendArguments(const SimulatedTarget& target, std::vector<std::string> more);

// Lets the target read while the sender runs; `onReceived` may answer.
// Returns the sender's wait status.
int Exchange(SimulatedTarget& target, SendProcess& sender,
             const std::function<void()>& onReceived = {});

// The records the target could not take: no CR LF, not "S" and a digit,
// pairs of hexadecimal digits that do not match their count, or a checksum
// that does not hold.
std::vector<std::string> BadRecords(const std::string& received);

// What tamso-convert writes for FILE.
std::string Converted(const std::string& file, std::vector<std::string> more = {});

// srec_info on what arrived: it reads every record and says nothing but
// that the header record, which the format leaves out, is missing.
void ExpectSrecInfoReads(const std::string& received);

// What a target must see of any complete send: every record sound, the
// whole image as tamso-convert writes it, and the port as it was.
void ExpectWholeImage(const SimulatedTarget& target, const std::string& image);

// A program of `lines` numbered lines, each a stored line of two records.
std::string Program(int lines);

std::size_t Count(const std::string& text, char byte);

}  // namespace tamso::testing
