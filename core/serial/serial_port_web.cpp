// The serial port in a page: Web Serial, driven from JavaScript by the line
// that web/page/tamso.js hands the module as Module.tamsoLine. Its reader
// queues what arrives; reads take from that queue at once; writes, waits
// and the drain await the line's promises (the module runs under Asyncify,
// so they look synchronous here). The browser hands a write on whole to
// the system: no queue is counted, as on a pseudo-terminal.
#include <emscripten.h>

#include <chrono>
#include <limits>
#include <string>

#include "serial/serial_port.h"

namespace tamso {
namespace {

// Each returns -1 for a failure of the line, whose text tamso_js_failure
// then gives.
EM_ASYNC_JS(int, tamso_js_write, (const char* bytes, int size), {
  return await Module['tamsoLine'].write(HEAPU8.slice(bytes, bytes + size));
});
EM_JS(int, tamso_js_read, (char* block, int size), {
  const taken = Module['tamsoLine'].read(size);
  if (taken === null) return -1;
  HEAPU8.set(taken, block);
  return taken.length;
});
// 1 when input (or a failure) waits to be read.
EM_JS(int, tamso_js_input_ready, (), { return Module['tamsoLine'].inputReady() ? 1 : 0; });
// Resolves on an arrival, after `ms` (Infinity: never), or on the stop.
EM_ASYNC_JS(int, tamso_js_wait, (double ms), { return await Module['tamsoLine'].wait(ms); });
// 1 once the last write has been taken, 0 when the stop came first.
EM_ASYNC_JS(int, tamso_js_drain, (), { return await Module['tamsoLine'].drain(); });
// `line`: 0 DTR, 1 BREAK (on, then off after a quarter second).
EM_ASYNC_JS(int, tamso_js_signal, (int line, int raised), {
  return await Module['tamsoLine'].signal(line, raised !== 0);
});
EM_JS(void, tamso_js_failure, (char* text, int size), {
  stringToUTF8(String(Module['tamsoLine'].failure ?? 'the port failed'), text, size);
});

constexpr int kDtr = 0;
constexpr int kBreak = 1;

class WebSerialPort final : public SerialPort {
 public:
  WebSerialPort(std::string path, const SerialSettings& settings) : SerialPort(std::move(path), settings) {}

  std::size_t WriteSome(std::string_view bytes) override {
    if (bytes.empty()) return 0;
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), kLargestWrite));
    if (tamso_js_write(bytes.data(), size) < 0) Fail("cannot write");
    return static_cast<std::size_t>(size);
  }

  std::size_t ReadSome(char* block, std::size_t size) override {
    const int got = tamso_js_read(block, static_cast<int>(std::min<std::size_t>(size, kLargestWrite)));
    if (got < 0) Fail("cannot read");
    return static_cast<std::size_t>(got);
  }

  Ready Wait(Clock::time_point deadline, bool forWriting, int, const DeferredExitSignals& stop) override {
    Ready ready;
    if (stop.Received() != 0) return ready;
    // A write always takes all it is given (awaiting the line): never full.
    ready.writable = forWriting;
    ready.input = tamso_js_input_ready() != 0;
    if (ready.input || ready.writable) return ready;
    const auto now = Clock::now();
    if (deadline <= now) return ready;  // a look, no wait
    const double ms = deadline == Clock::time_point::max()
                          ? std::numeric_limits<double>::infinity()
                          : std::chrono::duration<double, std::milli>(deadline - now).count();
    tamso_js_wait(ms);
    ready.input = stop.Received() == 0 && tamso_js_input_ready() != 0;
    return ready;
  }

  std::optional<std::size_t> QueuedBytes() const override { return std::nullopt; }
  bool CountsQueue() const override { return false; }
  void DiscardQueued() noexcept override {}

  bool Drain(const DeferredExitSignals& stop) override {
    if (stop.Received() != 0) return false;
    const int drained = tamso_js_drain();
    if (drained < 0) Fail("cannot drain");
    return drained == 1 && stop.Received() == 0;
  }

  void SendBreak() override { Signal(kBreak, true, "cannot send a BREAK"); }
  void SetDtr(bool raised) override { Signal(kDtr, raised, "cannot set DTR"); }

 private:
  static constexpr std::size_t kLargestWrite = 1 << 16;

  void Signal(int line, bool raised, const char* what) {
    if (tamso_js_signal(line, raised ? 1 : 0) < 0) Fail(what);
  }

  [[noreturn]] void Fail(const std::string& what) const {
    char reason[256];
    tamso_js_failure(reason, sizeof reason);
    throw SerialError(path_, what + ": " + reason);
  }
};

}  // namespace

std::unique_ptr<SerialPort> OpenSerialPort(std::string path, const SerialSettings& settings) {
  return std::make_unique<WebSerialPort>(std::move(path), settings);
}

std::optional<std::string> PortUnreachable(const std::string&) { return std::nullopt; }

std::string SupportedBaudRates() { return "any the browser's port takes"; }

}  // namespace tamso
