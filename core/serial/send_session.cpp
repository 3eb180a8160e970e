/*
 * Drives one sending through its phases in order, skipping any whose option is unset: the text
 * before, the prompt, the records, the listening. After each step the input's halted state is
 * checked, and Halted chooses between a stop and an error text. A SerialError anywhere becomes
 * kPortFailed with the device and its text; other exceptions pass through, and progress_ keeps how
 * far the records got.
 */
#include "serial/send_session.h"

#include <algorithm>

#include "serial/monitor.h"

namespace tamso {

SendSession::SendSession(SerialPort& port, TargetInput& input, const SendSessionOptions& options)
    : port_(port), input_(input), options_(options) {
  // The prompt may come while the text before it is still paced out.
  if (options_.expect) input_.Expect(*options_.expect);
  input_.WatchForErrors(options_.errors);
}

SendSessionResult SendSession::Run(ByteSource* records, const SendTotals& totals,
                                   const SerialSender::ProgressFunction& onProgress, const PhaseFunction& onPhase) {
  onPhase_ = onPhase;
  // Reset on each Run, so progress starts at zero with the given totals.
  progress_ = {};
  progress_.bytesTotal = totals.bytes;
  progress_.linesTotal = totals.lines;
  try {
    Enter(SendPhase::kBefore);
    if (!options_.before.empty()) SendBefore();
    if (input_.Halted()) return Halted();
    if (options_.expect) {
      Enter(SendPhase::kPrompt);
      if (!WaitForExpected(input_, options_.expectTimeout)) {
        // A timeout and a halt both return false; the halted check tells them apart.
        return input_.Halted() ? Halted() : Ended(SendEnd::kNoPrompt);
      }
    }
    if (records) {
      Enter(SendPhase::kRecords);
      // A sender that returned true still ends as halted if the input has halted by then.
      if (!SendRecords(*records, totals, onProgress) || input_.Halted()) return Halted();
    }
    if (options_.listen) {
      Enter(SendPhase::kListen);
      ListenFor(input_, *options_.listen);
      if (input_.Halted()) return Halted();
    }
  } catch (const SerialError& error) {
    SendSessionResult result = Ended(SendEnd::kPortFailed);
    result.failureFile = error.file();
    result.failureText = error.what();
    return result;
  }
  input_.StopWatching();
  Enter(SendPhase::kDone);
  return Ended(SendEnd::kSent);
}

void SendSession::Enter(SendPhase phase) {
  phase_ = phase;
  if (onPhase_) onPhase_(phase);
}

void SendSession::SendBefore() {
  // Paced as the records, but not counted with them.
  SerialSender sender(port_, input_, options_.pacing);
  MemoryByteSource text(options_.before);
  sender.Send(text, CountForSending(options_.before));
}

bool SendSession::SendRecords(ByteSource& records, const SendTotals& totals,
                              const SerialSender::ProgressFunction& onProgress) {
  SerialSender sender(port_, input_, options_.pacing);
  const auto show = [&](const SendProgress& progress) {
    progress_ = progress;
    if (onProgress) onProgress(progress);
  };
  try {
    const bool sent = sender.Send(records, totals, show);
    progress_ = sender.progress();
    return sent;
  } catch (...) {
    // Keeps the sender's count before rethrowing, so progress() still shows how far the records
    // got.
    progress_ = sender.progress();
    throw;
  }
}

SendSessionResult SendSession::Ended(SendEnd end) const {
  SendSessionResult result;
  result.end = end;
  // Each phase is entered before it runs, so phase_ names the one the sending ended in.
  result.phase = phase_;
  result.progress = progress_;
  return result;
}

SendSessionResult SendSession::Halted() const {
  // A stop and an error text may both have come: the stop counts.
  return Ended(input_.stop().Received() != 0 ? SendEnd::kStopped : SendEnd::kTargetError);
}

}  // namespace tamso
