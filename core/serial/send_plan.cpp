/*
 * SendPlan is a step machine: the caller calls NextStep with the current time and gets a Write,
 * Wait or Done step. It first sends the options' text that goes before the records, then, when a
 * prompt is expected, waits for it until the timeout, and then sends the records in paced chunks
 * from NextPacedWrite. words_ tracks the expected prompt, error texts and the XON/XOFF pause.
 * Progress counts only record bytes and lines. After Done, each call returns the same outcome
 * again.
 */
#include "serial/send_plan.h"

#include <algorithm>

namespace tamso {

// recordsTotal_ is counted from records_, so records_ must be declared, and therefore initialised,
// before it.
SendPlan::SendPlan(std::string records, const SendPlanOptions& options)
    : records_(std::move(records)),
      options_(options),
      words_(options.xonXoff),
      recordsTotal_(CountForSending(records_)) {
  // The prompt may come while the text before the records is still paced out.
  if (options_.expect) words_.Expect(*options_.expect);
  words_.WatchForErrors(options_.errors);
}

SendProgress SendPlan::progress() const {
  SendProgress progress;
  progress.bytesSent = recordsSent_.bytes;
  progress.bytesTotal = recordsTotal_.bytes;
  progress.linesSent = recordsSent_.lines;
  progress.linesTotal = recordsTotal_.lines;
  progress.paused = words_.paused();
  return progress;
}

SendStep SendPlan::NextStep(double nowMs) {
  // A finished plan keeps its outcome; a stop or a target error ends the plan before any wait is
  // honoured.
  if (phase_ == Phase::kDone) return Finish(outcome_);
  if (stopped_) return Finish(SendOutcome::kStopped);
  if (words_.error()) return Finish(SendOutcome::kTargetError);
  // The delay after a write starts from this call's time: a 20 ms delay seen at 1000 ms means
  // waiting until 1020 ms.
  if (pendingDelayMs_ > 0) {
    notBeforeMs_ = nowMs + pendingDelayMs_;
    pendingDelayMs_ = 0;
  }
  if (nowMs < notBeforeMs_) return SendStep::Wait(notBeforeMs_);
  // The loop lets a phase with nothing left move on within the same call; empty before-text with
  // no prompt goes straight to the records.
  for (;;) {
    switch (phase_) {
      case Phase::kBefore:
        if (at_ < options_.before.size()) return WriteFrom(options_.before);
        Enter(options_.expect ? Phase::kPrompt : Phase::kRecords, nowMs);
        break;
      case Phase::kPrompt:
        if (words_.expectedArrived()) {
          Enter(Phase::kRecords, nowMs);
          break;
        }
        // With a 5000 ms timeout entered at 1000 ms, the first call at 6000 ms or later ends with
        // kNoPrompt.
        if (nowMs >= promptDeadlineMs_) return Finish(SendOutcome::kNoPrompt);
        return SendStep::Wait(promptDeadlineMs_);
      case Phase::kRecords:
        if (at_ < records_.size()) return WriteFrom(records_);
        // Empty records finish as kSent straight away.
        return Finish(SendOutcome::kSent);
      case Phase::kDone:
        return Finish(outcome_);
    }
  }
}

void SendPlan::Enter(Phase phase, double nowMs) {
  phase_ = phase;
  at_ = 0;
  if (phase == Phase::kPrompt) promptDeadlineMs_ = nowMs + static_cast<double>(options_.expectTimeout.count());
}

SendStep SendPlan::WriteFrom(const std::string& text) {
  // Under XON/XOFF every byte waits for the target's leave, as tamso-send's.
  if (options_.xonXoff && words_.paused()) return SendStep::Wait();
  const PacedWrite write = NextPacedWrite(std::string_view(text).substr(at_), options_.pacing, options_.xonXoff);
  const std::string_view chunk = write.bytes;
  at_ += chunk.size();
  pendingDelayMs_ = static_cast<double>(write.delayAfter.count());
  // Only record bytes are counted, to match totals taken from records_ alone.
  if (phase_ == Phase::kRecords) {
    recordsSent_.bytes += chunk.size();
    recordsSent_.lines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  }
  return SendStep::Write(chunk);
}

SendStep SendPlan::Finish(SendOutcome outcome) {
  // Setting kDone makes every later NextStep return this same outcome.
  phase_ = Phase::kDone;
  outcome_ = outcome;
  return SendStep::Done(outcome);
}

}  // namespace tamso
