// The stop in a page: a flag that the page's stop sets on the line it
// sends over (web/page/tamso.js), which also ends the wait under way at
// once. Nothing is held back from the system: a page has no signals.
#include <emscripten.h>

#include <csignal>

#include "files/exit_stop.h"

namespace tamso {
namespace {

EM_JS(int, tamso_js_stopped, (), { return Module['tamsoLine'] && Module['tamsoLine'].stopped ? 1 : 0; });

}  // namespace

DeferredExitSignals::DeferredExitSignals() : state_{} {}

DeferredExitSignals::~DeferredExitSignals() = default;

// As Ctrl-C would have asked it.
int DeferredExitSignals::Received() const { return tamso_js_stopped() != 0 ? SIGINT : 0; }

void EndBySignal(int) { emscripten_force_exit(1); }

const char* ExitSignalName(int signal) { return signal == SIGINT ? "INT" : "?"; }

}  // namespace tamso
