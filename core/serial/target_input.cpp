/*
 * Bytes read from the port pass through the word matcher, which strips flow bytes and tracks the
 * prompt and error texts, and what is left goes to the show function.
 */
#include "serial/target_input.h"

namespace tamso {

TargetInput::TargetInput(SerialPort& port, const DeferredExitSignals& stop)
    : port_(port),
      stop_(stop),
      words_(port.settings().flow == FlowControl::kXonXoff),
      lastArrival_(Clock::now()) {}

void TargetInput::Take(std::string_view bytes) {
  lastArrival_ = Clock::now();
  const std::string_view kept = words_.Take(bytes);
  // A show function that returns false is cleared, so it is never called again.
  if (!kept.empty() && show_ && !show_(kept)) show_ = nullptr;
}

void TargetInput::ReadAvailable() {
  char block[512];
  while (const std::size_t got = port_.ReadSome(block, sizeof block)) Take(std::string_view(block, got));
}

TargetInput::Ready TargetInput::Wait(Clock::time_point deadline, bool forWriting, int keys) {
  Ready ready;
  // Once halted, an empty Ready comes back without the port being touched.
  if (Halted()) return ready;
  const SerialPort::Ready found = port_.Wait(deadline, forWriting, keys, stop_);
  if (found.input) ReadAvailable();
  ready.portWritable = found.writable;
  ready.keysReadable = found.keys;
  return ready;
}

}  // namespace tamso
