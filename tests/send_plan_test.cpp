// The sending plan that the page carries out: the bytes it has written are
// those tamso-send writes to a simulated target for the same image and
// options; its pacing, XON/XOFF, prompt, error texts and stop, driven on a
// clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "send_session.h"
#include "serial/send_plan.h"
#include "serial/send_records.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::Converted;
using testing::Exchange;
using testing::ExitedWith;
using testing::kExamples;
using testing::SendArguments;
using testing::SendProcess;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;

// One write of the plan and the time it was made at.
struct PlanWrite {
  // The bytes exactly as the plan handed them out in one write step, so Joined can rebuild the
  // whole stream in order.
  std::string bytes;
  // The Drive clock's value when the write was made, in milliseconds; PacesAsAsked compares the
  // gaps between these values with the asked delays.
  double atMs;
};

// Carries a plan out on a clock that jumps to each wait's end; `onWrite`
// may answer for the target. Returns the outcome.
SendOutcome Drive(SendPlan& plan, std::vector<PlanWrite>& writes,
                  const std::function<void(SendPlan&, const std::string&)>& onWrite = {}) {
  double now = 0;
  // The step cap turns a plan that keeps stepping forever into a test failure instead of a hang.
  for (int steps = 0; steps < 10'000'000; ++steps) {
    const SendStep step = plan.NextStep(now);
    switch (step.kind) {
      case SendStep::Kind::kWrite:
        // The write is copied into its own string before onWrite runs, so anything onWrite feeds
        // back into the plan does not change the recorded bytes.
        writes.push_back({std::string(step.bytes), now});
        if (onWrite) onWrite(plan, writes.back().bytes);
        // The clock moves on only a little, so every longer gap between writes must come from a
        // wait the plan asked for.
        now += 0.01;  // a write takes a little while
        break;
      case SendStep::Kind::kWait:
        // A wait without a deadline can only end on received bytes, as after XOFF, and Drive feeds
        // none of its own, so the run ends as stopped.
        if (step.untilMs == SendStep::kNoDeadline) return SendOutcome::kStopped;  // nothing will come
        // Jumping straight to the wait's end makes pacing cost no real time: a 1000 ms line delay
        // is one step.
        now = step.untilMs;
        break;
      case SendStep::Kind::kDone:
        return step.outcome;
    }
  }
  ADD_FAILURE() << "the plan never ended";
  return SendOutcome::kStopped;
}

std::string Joined(const std::vector<PlanWrite>& writes) {
  std::string all;
  for (const auto& write : writes) all += write.bytes;
  return all;
}

// An image as a user may keep it: blank lines, LF or CR LF, blanks about
// the records.
std::string UntidyImage() {
  // Leading blank lines, two spaces before every third record, trailing blanks with CR LF on odd
  // records, and an extra blank line after records 1, 5, 9 and so on.
  const std::string records = Converted(kExamples + "/squares.kvb");
  std::string image = "\r\n\n";
  std::size_t from = 0;
  for (int line = 0; from < records.size(); ++line) {
    const std::size_t end = records.find('\n', from);
    std::string record = records.substr(from, end - from);
    // A CR left from the converter's own line end is dropped so that each record gets only the
    // ending chosen below.
    if (!record.empty() && record.back() == '\r') record.pop_back();
    image += (line % 3 == 0 ? "  " : "") + record + (line % 2 == 0 ? "\n" : "  \r\n") + (line % 4 == 1 ? "\n" : "");
    from = end + 1;
  }
  return image;
}

// --- the same bytes as tamso-send --------------------------------------------

struct SameBytesCase {
  std::string name;
  std::vector<std::string> sendOptions;  // tamso-send's
  SendPlanOptions planOptions;           // the plan's for the same
};

void PrintTo(const SameBytesCase& sameCase, std::ostream* out) { *out << sameCase.name; }

class WritesWhatTamsoSendWrites : public ::testing::TestWithParam<SameBytesCase> {};

TEST_P(WritesWhatTamsoSendWrites, ForTheSameImageAndOptions) {
  const SameBytesCase& sameCase = GetParam();
  TempDir dir;
  const std::string file = dir / "image.s";
  const std::string image = UntidyImage();
  WriteFile(file, image);
  SimulatedTarget target;
  std::vector<std::string> options = sameCase.sendOptions;
  options.push_back(file);
  // tamso-send runs against the simulated target until it exits, and what remains on the line is
  // read afterwards so that Received holds every byte written.
  SendProcess sender(SendArguments(target, options));
  ASSERT_TRUE(ExitedWith(Exchange(target, sender), 0)) << sender.errors();
  target.ReceiveAllWritten();

  // The plan is given the same untidy image, tidied by RecordsForSending, and must write exactly
  // what tamso-send wrote, byte for byte.
  SendPlan plan(RecordsForSending(image), sameCase.planOptions);
  std::vector<PlanWrite> writes;
  EXPECT_EQ(Drive(plan, writes), SendOutcome::kSent);
  EXPECT_EQ(Joined(writes), target.Received());
  EXPECT_EQ(plan.progress().bytesSent, plan.progress().bytesTotal);
  EXPECT_EQ(plan.progress().linesSent, plan.progress().linesTotal);
  // With at least ten lines, every combination of ending and blanks in UntidyImage occurs at least
  // once.
  EXPECT_GE(plan.progress().linesTotal, 10u);  // the image is no trifle
}

SendPlanOptions PlanOptions(std::string before, bool xonXoff, long charDelayMs = 0, long lineDelayMs = 0) {
  SendPlanOptions options;
  options.before = std::move(before);
  options.xonXoff = xonXoff;
  options.pacing.charDelay = std::chrono::milliseconds(charDelayMs);
  options.pacing.lineDelay = std::chrono::milliseconds(lineDelayMs);
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Options, WritesWhatTamsoSendWrites,
    ::testing::Values(SameBytesCase{"plain", {}, PlanOptions("", false)},
                      SameBytesCase{"before", {"--before", "L\\r\\x00\\\\"}, PlanOptions(std::string("L\r\0\\", 4), false)},
                      SameBytesCase{"xonxoff", {"--flow", "xonxoff", "--before", "LOAD\\r\\n"},
                                    PlanOptions("LOAD\r\n", true)},
                      SameBytesCase{"paced", {"--char-delay", "1", "--line-delay", "2"}, PlanOptions("", false, 1, 2)}),
    [](const auto& info) { return info.param.name; });

// --- pacing -----------------------------------------------------------------

struct PacingCase {
  std::string name;
  long charDelayMs;
  long lineDelayMs;
  bool xonXoff;
};

void PrintTo(const PacingCase& pacing, std::ostream* out) { *out << pacing.name; }

class PacesAsAsked : public ::testing::TestWithParam<PacingCase> {};

// Each write is a byte where a byte's delay or XON/XOFF asks it, a line at
// most otherwise; the next comes no sooner than the delays after the last.
TEST_P(PacesAsAsked, DelaysAfterEveryByteAndLine) {
  const PacingCase& pacing = GetParam();
  SendPlan plan("S1AB\r\nS9CD\r\n", PlanOptions("L\r\n", pacing.xonXoff, pacing.charDelayMs, pacing.lineDelayMs));
  std::vector<PlanWrite> writes;
  ASSERT_EQ(Drive(plan, writes), SendOutcome::kSent);
  ASSERT_EQ(Joined(writes), "L\r\nS1AB\r\nS9CD\r\n");
  // A character delay or XON/XOFF makes every write one byte long, so the plan can pause or be
  // held between any two bytes.
  const bool byteByByte = pacing.xonXoff || pacing.charDelayMs > 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string& bytes = writes[i].bytes;
    if (byteByByte) {
      EXPECT_EQ(bytes.size(), 1u) << i;
    }
    // A line end appears only as the last byte of a write, so no write ever crosses from one line
    // into the next.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), bytes.back() == '\n' ? 1 : 0) << i;
    if (i + 1 == writes.size()) break;
    // For the "both" case this is 2 ms after any byte and 2 + 5 = 7 ms after a write that ends a
    // line.
    const double delay = static_cast<double>(pacing.charDelayMs) +
                         (bytes.back() == '\n' ? static_cast<double>(pacing.lineDelayMs) : 0.0);
    EXPECT_GE(writes[i + 1].atMs - writes[i].atMs, delay) << "after write " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, PacesAsAsked,
                         ::testing::Values(PacingCase{"none", 0, 0, false}, PacingCase{"char", 3, 0, false},
                                           PacingCase{"line", 0, 7, false}, PacingCase{"both", 2, 5, false},
                                           PacingCase{"xonxoff", 0, 4, true}),
                         [](const auto& info) { return info.param.name; });

// --- what the target says ------------------------------------------------------

TEST(SendPlanFlow, XoffHoldsEveryByteUntilXon) {
  SendPlan plan("S1AB\r\nS9CD\r\n", PlanOptions("", true));
  // With XON/XOFF the first write is a single byte, so a pause can take hold before the second
  // one.
  ASSERT_EQ(plan.NextStep(0).bytes, "S");
  // XOFF and XON are taken out of what is shown; the rest passes.
  EXPECT_EQ(plan.OnReceived("a\x13" "b"), "ab");
  EXPECT_TRUE(plan.progress().paused);
  // While the plan is paused, any amount of time still gives an endless wait, never a write.
  for (const double now : {1.0, 100.0, 10'000.0}) {
    const SendStep step = plan.NextStep(now);
    EXPECT_EQ(step.kind, SendStep::Kind::kWait);
    EXPECT_EQ(step.untilMs, SendStep::kNoDeadline);
  }
  EXPECT_EQ(plan.OnReceived("\x11"), "");
  EXPECT_FALSE(plan.progress().paused);
  EXPECT_EQ(plan.NextStep(10'001).bytes, "1");
}

TEST(SendPlanFlow, WithoutXonXoffTheirBytesAreNoPause) {
  SendPlan plan("S1AB\r\n", PlanOptions("", false));
  // Without flow control, 0x13 is shown like any other byte, and the whole record still goes out
  // in a single write.
  EXPECT_EQ(plan.OnReceived("\x13"), "\x13");
  EXPECT_FALSE(plan.progress().paused);
  EXPECT_EQ(plan.NextStep(0).bytes, "S1AB\r\n");
}

TEST(SendPlanPrompt, RecordsWaitForThePromptEvenWhenItComesInPieces) {
  SendPlanOptions options = PlanOptions("L\r", false);
  options.expect = "\r\n> ";
  options.expectTimeout = 500ms;
  SendPlan plan("S1AB\r\n", options);
  EXPECT_EQ(plan.NextStep(0).bytes, "L\r");
  SendStep step = plan.NextStep(1);
  EXPECT_EQ(step.kind, SendStep::Kind::kWait);
  // The 500 ms timeout starts when the text before has been written, at time 1, so the wait ends
  // at 501.
  EXPECT_EQ(step.untilMs, 501);  // the timeout runs from the end of the text before
  EXPECT_EQ(plan.phase(), SendPlan::Phase::kPrompt);
  // The echo "L\r\n" and the pieces that follow only make up "\r\n> " once the final space has
  // arrived; until then the plan keeps waiting.
  plan.OnReceived("L\r\n");
  EXPECT_EQ(plan.NextStep(2).kind, SendStep::Kind::kWait);
  plan.OnReceived(">");
  EXPECT_EQ(plan.NextStep(3).kind, SendStep::Kind::kWait);
  plan.OnReceived(" ");
  step = plan.NextStep(4);
  ASSERT_EQ(step.kind, SendStep::Kind::kWrite);
  EXPECT_EQ(step.bytes, "S1AB\r\n");
}

TEST(SendPlanPrompt, APromptDuringTheTextBeforeCounts) {
  // A 1 ms character delay writes "LOAD\r" one byte at a time, and the prompt arrives after the
  // first of those bytes.
  SendPlanOptions options = PlanOptions("LOAD\r", false, 1);
  options.expect = ">";
  SendPlan plan("S1AB\r\n", options);
  std::vector<PlanWrite> writes;
  bool prompted = false;
  EXPECT_EQ(Drive(plan, writes,
                  [&](SendPlan& p, const std::string&) {
                    // The prompt is fed in only once, during the text before, and is still enough
                    // to let the record go out with no further wait.
                    if (!prompted) p.OnReceived(">");
                    prompted = true;
                  }),
            SendOutcome::kSent);
  EXPECT_EQ(Joined(writes), "LOAD\rS1AB\r\n");
}

TEST(SendPlanPrompt, NoPromptInTimeSendsNoRecord) {
  SendPlanOptions options = PlanOptions("L\r", false);
  options.expect = ">";
  options.expectTimeout = 2000ms;
  SendPlan plan("S1AB\r\n", options);
  std::vector<PlanWrite> writes;
  // These words arrive before any step and are kept as what came before the prompt; Drive then
  // jumps past the 2000 ms timeout.
  plan.OnReceived("?\r\n");
  EXPECT_EQ(Drive(plan, writes), SendOutcome::kNoPrompt);
  EXPECT_EQ(Joined(writes), "L\r");
  EXPECT_EQ(plan.words().beforeExpected().bytes(), "?\r\n");
  // The counts cover records only: "L\r" was written, yet no record byte is counted.
  EXPECT_EQ(plan.progress().bytesSent, 0u);
}

TEST(SendPlanErrors, AnErrorTextEndsTheSendingWithItsLine) {
  SendPlanOptions options = PlanOptions("", false);
  options.errors = {"ERROR", "FULL"};
  SendPlan plan("S1AB\r\nS1CD\r\nS9EF\r\n", options);
  std::vector<PlanWrite> writes;
  EXPECT_EQ(Drive(plan, writes,
                  [](SendPlan& p, const std::string&) {
                    // "FULL" is split across two pieces of input and is still matched; the
                    // reported line is the whole line without its CR LF.
                    p.OnReceived("OK\r\nmemory F");
                    p.OnReceived("ULL at 8000\r\n");
                  }),
            SendOutcome::kTargetError);
  EXPECT_EQ(Joined(writes), "S1AB\r\n");
  ASSERT_TRUE(plan.words().error());
  EXPECT_EQ(plan.words().error()->text, "FULL");
  EXPECT_EQ(plan.words().error()->line, "memory FULL at 8000");
  EXPECT_EQ(plan.progress().linesSent, 1u);
}

TEST(SendPlanStop, StopEndsItAtTheNextStepAndForGood) {
  SendPlan plan("S1AB\r\nS9CD\r\n", PlanOptions("", false, 0, 1000));
  EXPECT_EQ(plan.NextStep(0).kind, SendStep::Kind::kWrite);
  EXPECT_EQ(plan.NextStep(1).kind, SendStep::Kind::kWait);
  plan.Stop();
  for (const double now : {2.0, 5000.0}) {
    const SendStep step = plan.NextStep(now);
    EXPECT_EQ(step.kind, SendStep::Kind::kDone);
    EXPECT_EQ(step.outcome, SendOutcome::kStopped);
  }
  // Only the first record's 6 of the 12 record bytes were counted before the stop.
  EXPECT_EQ(plan.progress().bytesSent, 6u);
  EXPECT_EQ(plan.progress().bytesTotal, 12u);
}

}  // namespace
}  // namespace tamso
