// The page's sending: the same session as tamso-send's (SendSession, the
// paced SerialSender, one TargetInput reading the port) over Web Serial, in
// a WebAssembly module of its own built with Asyncify, whose waits and
// writes await the page's line (core/serial/serial_port_web.cpp). The
// conversion module stays without Asyncify, which would slow it. web/tamso.js
// wraps these functions; what they report goes out through
// web/tamso_library.js and the calls below.
#include <emscripten.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/source.h"
#include "files/exit_stop.h"
#include "image/image_reader.h"
#include "serial/send_records.h"
#include "serial/send_session.h"
#include "serial/serial_port.h"
#include "serial/target_input.h"

// Provided by web/tamso_library.js.
extern "C" void tamso_js_message(int kind, std::size_t line, const char* text, std::size_t size);

namespace {

enum MessageKind : int { kError = 1, kNote = 2 };

void Message(MessageKind kind, std::size_t line, std::string_view text) {
  tamso_js_message(kind, line, text.data(), text.size());
}

EM_JS(void, tamso_js_progress,
      (double bytesSent, double bytesTotal, double linesSent, double linesTotal, int paused, int phase), {
        Module['tamsoProgress']({ bytesSent, bytesTotal, linesSent, linesTotal, paused: paused !== 0, phase });
      });
EM_JS(void, tamso_js_shown, (const char* bytes, std::size_t size), {
  Module['tamsoShown'](HEAPU8.slice(bytes, bytes + size));
});

std::string_view View(const char* bytes, std::size_t size) { return {bytes, size}; }

// The error texts of a sending, packed by tamso.js: each a 32-bit length
// (little endian) and its bytes.
std::vector<std::string> UnpackTexts(std::string_view packed) {
  std::vector<std::string> texts;
  while (packed.size() >= 4) {
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(packed[static_cast<std::size_t>(i)]);
    packed.remove_prefix(4);
    texts.emplace_back(packed.substr(0, size));
    packed.remove_prefix(std::min<std::size_t>(size, packed.size()));
  }
  return texts;
}

// The phases as tamso.js names them.
int NumberOf(tamso::SendPhase phase) {
  switch (phase) {
    case tamso::SendPhase::kBefore: return 0;
    case tamso::SendPhase::kPrompt: return 1;
    case tamso::SendPhase::kRecords: return 2;
    case tamso::SendPhase::kListen: return 4;
    case tamso::SendPhase::kDone: break;
  }
  return 3;
}

// The outcomes as tamso.js names them.
int NumberOf(tamso::SendEnd end) {
  switch (end) {
    case tamso::SendEnd::kSent: return 0;
    case tamso::SendEnd::kStopped: return 1;
    case tamso::SendEnd::kTargetError: return 2;
    case tamso::SendEnd::kNoPrompt: return 3;
    case tamso::SendEnd::kPortFailed: break;
  }
  return 4;
}

// The records' progress as the page shows it, with the phase it is in.
class PageProgress {
 public:
  explicit PageProgress(const tamso::SendTotals& totals) {
    progress_.bytesTotal = totals.bytes;
    progress_.linesTotal = totals.lines;
  }
  void Show(const tamso::SendProgress& progress) {
    progress_ = progress;
    Report();
  }
  void Enter(tamso::SendPhase phase) {
    phase_ = phase;
    Report();
  }

 private:
  void Report() const {
    tamso_js_progress(static_cast<double>(progress_.bytesSent), static_cast<double>(progress_.bytesTotal),
                      static_cast<double>(progress_.linesSent), static_cast<double>(progress_.linesTotal),
                      progress_.paused ? 1 : 0, NumberOf(phase_));
  }

  tamso::SendProgress progress_;
  tamso::SendPhase phase_ = tamso::SendPhase::kBefore;
};

// How a sending ended, for tamso.js: the target's error text (an error)
// and its line (a note); or what came instead of the prompt (a note) and
// how many bytes that was (`insteadCount`); or the port's failure (an error).
void Answer(const tamso::SendSessionResult& result, const tamso::TargetInput& input, double* insteadCount) {
  switch (result.end) {
    case tamso::SendEnd::kTargetError:
      Message(kError, 0, input.error()->text);
      Message(kNote, 0, input.error()->line);
      break;
    case tamso::SendEnd::kNoPrompt:
      Message(kNote, 0, input.beforeExpected().bytes());
      *insteadCount = static_cast<double>(input.beforeExpected().count());
      break;
    case tamso::SendEnd::kPortFailed: Message(kError, 0, result.failureText); break;
    case tamso::SendEnd::kSent:
    case tamso::SendEnd::kStopped: break;
  }
}

}  // namespace

extern "C" {

// Checks an S-record image as tamso-send checks one before sending it: 1
// when it may be sent, else 0 with its errors sent out as messages.
EMSCRIPTEN_KEEPALIVE int tamso_send_check(const char* image, std::size_t imageSize) {
  const std::string_view text = View(image, imageSize);
  if (!tamso::IsRecordImage(text)) {
    Message(kError, 0, "not an S-record image: its first line that is not blank is no record");
    return 0;
  }
  tamso::MemoryByteSource bytes(text);
  const tamso::ImageReader reader(bytes, imageSize);
  const tamso::ImageReport report = reader.Check(std::nullopt, false);
  for (const auto& error : report.errors) Message(kError, error.line, error.text);
  return report.ok() ? 1 : 0;
}

// Sends a checked image's records over the page's line (Module.tamsoLine,
// open already): `before`, the prompt `expect` (with `hasExpect`) awaited
// for `expectTimeoutMs`, the records, the error texts (`errors`, packed)
// watched for. Flow: 0 none, 1 XON/XOFF, 2 RTS/CTS. Returns the outcome: 0
// sent, 1 stopped, 2 an error text, 3 no prompt, 4 the port failed;
// `insteadCount` gets the count for 3. Progress and what the target says go
// out as they come.
EMSCRIPTEN_KEEPALIVE int tamso_send_run(const char* image, std::size_t imageSize, int flow, unsigned baud,
                                        std::uint32_t charDelayMs, std::uint32_t lineDelayMs, const char* before,
                                        std::size_t beforeSize, int hasExpect, const char* expect,
                                        std::size_t expectSize, std::uint32_t expectTimeoutMs, const char* errors,
                                        std::size_t errorsSize, double* insteadCount) {
  tamso::SerialSettings settings;
  settings.baud = std::max(baud, 1u);
  settings.flow = flow == 1 ? tamso::FlowControl::kXonXoff
                            : flow == 2 ? tamso::FlowControl::kRtsCts : tamso::FlowControl::kNone;
  tamso::SendSessionOptions options;
  options.pacing.charDelay = std::chrono::milliseconds(charDelayMs);
  options.pacing.lineDelay = std::chrono::milliseconds(lineDelayMs);
  options.before = std::string(View(before, beforeSize));
  if (hasExpect) options.expect = std::string(View(expect, expectSize));
  options.expectTimeout = std::chrono::milliseconds(expectTimeoutMs);
  options.errors = UnpackTexts(View(errors, errorsSize));

  const std::string records = tamso::RecordsForSending(View(image, imageSize));
  const tamso::SendTotals totals = tamso::CountForSending(records);
  const tamso::DeferredExitSignals stop;
  const auto port = tamso::OpenSerialPort("the port", settings);
  tamso::TargetInput input(*port, stop);
  input.ShowOn([](std::string_view bytes) {
    tamso_js_shown(bytes.data(), bytes.size());
    return true;
  });
  tamso::SendSession session(*port, input, options);
  PageProgress progress(totals);
  tamso::MemoryByteSource text(records);
  const tamso::SendSessionResult result = session.Run(
      &text, totals, [&](const tamso::SendProgress& p) { progress.Show(p); },
      [&](tamso::SendPhase phase) { progress.Enter(phase); });
  progress.Enter(tamso::SendPhase::kDone);
  Answer(result, input, insteadCount);
  return NumberOf(result.end);
}

}  // extern "C"
