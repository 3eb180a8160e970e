// The waits on the target that a sending makes, apart from the terminal in
// monitor.cpp: they use no descriptor of the system, so the page has them too.
#include "serial/monitor.h"

namespace tamso {
namespace {

using Clock = TargetInput::Clock;

}  // namespace

bool WaitForExpected(TargetInput& input, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  input.ReadAvailable();
  while (!input.expectedArrived() && !input.Halted() && Clock::now() < deadline) input.Wait(deadline);
  return input.expectedArrived() && !input.Halted();
}

void ListenFor(TargetInput& input, std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  input.ReadAvailable();
  while (input.showing() && !input.Halted() && Clock::now() < deadline) input.Wait(deadline);
}

}  // namespace tamso
