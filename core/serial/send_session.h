// One sending as every front end does it, over any SerialPort: the text
// before the records (the monitor's load command), the prompt awaited, the
// records paced with their progress, the target's answer listened to, and
// how it ended. All the target says is read by one TargetInput meanwhile;
// its error texts halt the sending wherever it is.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/source.h"
#include "serial/send_records.h"
#include "serial/serial_port.h"
#include "serial/serial_sender.h"
#include "serial/target_input.h"

namespace tamso {

struct SendSessionOptions {
  Pacing pacing;
  std::string before;                 // sent first, paced as the records
  std::optional<std::string> expect;  // awaited after `before`, before the records
  std::chrono::milliseconds expectTimeout{10'000};
  std::vector<std::string> errors;  // any of them from the target halts the sending
  // How long the target is listened to after the records.
  std::optional<std::chrono::milliseconds> listen;
};

// Where a sending is, in the order it goes through them.
enum class SendPhase { kBefore, kPrompt, kRecords, kListen, kDone };

enum class SendEnd {
  kSent,         // all sent and drained (and listened to)
  kStopped,      // the stop came
  kTargetError,  // the target said an error text: TargetInput::error()
  kNoPrompt,     // the prompt did not come in time: TargetInput::beforeExpected()
  kPortFailed,   // the port failed or vanished: failureFile, failureText
};

struct SendSessionResult {
  SendEnd end = SendEnd::kSent;
  SendPhase phase = SendPhase::kDone;  // where it ended
  SendProgress progress;               // the records'
  std::string failureFile;
  std::string failureText;
};

class SendSession {
 public:
  using PhaseFunction = std::function<void(SendPhase)>;

  // Sets `input` to expect the prompt and to watch for the error texts.
  SendSession(SerialPort& port, TargetInput& input, const SendSessionOptions& options);

  // Runs the sending; `records` may be null (nothing but the text before,
  // the prompt and the listening). `onProgress` is the records' progress,
  // `onPhase` called as each phase begins. A failure to read `records`
  // (ConversionError) is thrown on; progress() then says how far they got.
  SendSessionResult Run(ByteSource* records, const SendTotals& totals,
                        const SerialSender::ProgressFunction& onProgress = {}, const PhaseFunction& onPhase = {});

  const SendProgress& progress() const { return progress_; }

 private:
  void Enter(SendPhase phase);
  void SendBefore();
  bool SendRecords(ByteSource& records, const SendTotals& totals, const SerialSender::ProgressFunction& onProgress);
  SendSessionResult Ended(SendEnd end) const;
  SendSessionResult Halted() const;

  SerialPort& port_;
  TargetInput& input_;
  SendSessionOptions options_;
  PhaseFunction onPhase_;
  SendPhase phase_ = SendPhase::kBefore;
  SendProgress progress_;
};

}  // namespace tamso
