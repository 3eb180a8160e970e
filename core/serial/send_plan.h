// A sending as a plan that its driver carries out step by step: which bytes
// to write now, how long to wait, when it is over. The plan makes no system
// call and reads no clock; its driver (the page over Web Serial, a test)
// tells it the time, hands it what the target says and does the writing.
// The plan follows tamso-send's rules: the text before the records and the
// records paced alike (a delay after every byte, another after every LF),
// XON/XOFF from the target, the prompt awaited before the records, and an
// error text from the target stopping everything.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/send_records.h"
#include "serial/text_watch.h"

namespace tamso {

struct SendPlanOptions {
  Pacing pacing;
  bool xonXoff = false;
  std::string before;                 // sent first, paced as the records
  std::optional<std::string> expect;  // awaited after `before`, before the records
  std::chrono::milliseconds expectTimeout{10'000};
  std::vector<std::string> errors;  // any of them from the target ends the sending
};

enum class SendOutcome { kSent, kStopped, kTargetError, kNoPrompt };

// Times are milliseconds on the driver's clock (in a page, performance.now()).
struct SendStep {
  enum class Kind { kWrite, kWait, kDone };
  static constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

  Kind kind = Kind::kDone;
  // kWrite: all of these, before the next step is asked for. Valid until then.
  std::string_view bytes;
  // kWait: ask again at this time, or as soon as the target has said
  // something (kNoDeadline: only then).
  double untilMs = kNoDeadline;
  SendOutcome outcome = SendOutcome::kSent;  // kDone

  static SendStep Write(std::string_view bytes) { return {Kind::kWrite, bytes, kNoDeadline, SendOutcome::kSent}; }
  static SendStep Wait(double untilMs = kNoDeadline) { return {Kind::kWait, {}, untilMs, SendOutcome::kSent}; }
  static SendStep Done(SendOutcome outcome) { return {Kind::kDone, {}, kNoDeadline, outcome}; }
};

class SendPlan {
 public:
  enum class Phase { kBefore, kPrompt, kRecords, kDone };

  // `records`: the bytes of the records as they go out (RecordsForSending).
  SendPlan(std::string records, const SendPlanOptions& options);

  // What to do at `nowMs`. A delay runs from the step that follows a write,
  // that is from when the write was done.
  SendStep NextStep(double nowMs);
  // Takes what the target said; returns it without the flow bytes, for a
  // screen (valid until the next call).
  std::string_view OnReceived(std::string_view bytes) { return words_.Take(bytes); }
  // Ends the sending at the next step, as a stop signal ends tamso-send's.
  void Stop() { stopped_ = true; }

  Phase phase() const { return phase_; }
  // The records' progress (the text before them is not counted).
  SendProgress progress() const;
  const TargetWords& words() const { return words_; }

 private:
  SendStep WriteFrom(const std::string& text);
  SendStep Finish(SendOutcome outcome);
  void Enter(Phase phase, double nowMs);

  std::string records_;
  SendPlanOptions options_;
  TargetWords words_;
  Phase phase_ = Phase::kBefore;
  SendOutcome outcome_ = SendOutcome::kSent;
  std::size_t at_ = 0;  // the next byte of the text being sent
  bool stopped_ = false;
  double pendingDelayMs_ = 0;  // the delay after the last write, to start at the next step
  double notBeforeMs_ = -SendStep::kNoDeadline;
  double promptDeadlineMs_ = 0;
  SendTotals recordsTotal_;
  SendTotals recordsSent_;
};

}  // namespace tamso
