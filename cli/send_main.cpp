// tamso-send: converts a Kelvra program (or takes a finished image) and
// sends its S-records to the target's monitor over a serial line.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "arguments.h"
#include "command_line.h"
#include "convert/conversion.h"
#include "diagnostics.h"
#include "operand_input.h"
#include "errors.h"
#include "files/exit_cleanup.h"
#include "image/image_reader.h"
#include "serial/serial_payload.h"
#include "serial/serial_port.h"
#include "serial/serial_sender.h"
#include "convert/source.h"
#include "files/input_file.h"
#include "files/standard_descriptors.h"

namespace {

using tamso::cli::DisplayName;
using tamso::cli::kExitFailed;
using tamso::cli::kExitSuccess;
constexpr long kLongestDelayMs = 3'600'000;  // an hour

constexpr const char* kUsage =
    "Usage: tamso-send --port DEVICE [--baud N] [--flow none|xonxoff|rtscts]\n"
    "                  [--char-delay MS] [--line-delay MS] [-a ADDRESS] [-q] [--strict] FILE\n"
    "Sends a Kelvra program, converted to S-records, or a finished S-record image\n"
    "to the target over a serial line (8 data bits, no parity, 1 stop bit).\n"
    "\n"
    "  FILE              a program text or an S-record image, or - for standard input\n"
    "                    (an image: its first non-blank line is a sound S-record)\n"
    "  -p, --port DEVICE the serial device, e.g. /dev/ttyUSB0\n"
    "  -b, --baud N      bits per second (default 9600)\n"
    "      --flow F      flow control: none (default), xonxoff or rtscts\n"
    "      --char-delay MS  wait MS milliseconds after every character (default 0)\n"
    "      --line-delay MS  wait MS milliseconds more after every record (default 0)\n"
    "  -a ADDRESS        destination address: 0xhex, '$hex' or decimal (default 0x10000);\n"
    "                    for an image, the start its check walks from\n"
    "  -q, --quiet       print no warnings and no progress bar\n"
    "      --strict      treat every warning as an error: nothing is sent\n"
    "  -h, --help        show this help\n"
    "  -V, --version     show the version\n"
    "\n"
    "Exit status: 0 sent and drained, 1 not converted, not sound or not sent,\n"
    "2 usage error; stopped by Ctrl-C, the program ends by SIGINT (130 in a shell).\n";

struct Options {
  std::string port;
  tamso::SerialSettings serial;
  tamso::Pacing pacing;
  std::string address{tamso::kDefaultAddressText};
  bool addressGiven = false;
  bool quiet = false;
  bool strict = false;
  std::string file;
};

tamso::cli::Diagnostics diagnostics;

tamso::cli::CommandLine commandLine("tamso-send", kUsage, TAMSO_VERSION, diagnostics);

int UsageError(const std::string& message) { return commandLine.UsageError(message); }

// A whole decimal number from 0 to `most`.
std::optional<long> ParseCount(std::string_view text, long most) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

enum OptionIndex { kPort, kBaud, kFlow, kCharDelay, kLineDelay, kAddress, kQuiet, kStrict };
constexpr tamso::cli::OptionDefinition kOptions[] = {
    {"port", 'p', true},        {"baud", 'b', true},    {"flow", 0, true},
    {"char-delay", 0, true},    {"line-delay", 0, true}, {"address", 'a', true},
    {"quiet", 'q', false},      {"strict", 0, false},
};

// Takes one option into `options`; an exit status for a wrong value.
std::optional<int> TakeOption(std::size_t option, const char* argument, Options& options) {
  switch (option) {
    case kPort: options.port = argument; break;
    case kBaud: {
      const auto baud = ParseCount(argument, std::numeric_limits<int>::max());
      if (!baud || *baud == 0) return UsageError(std::string("not a baud rate: ") + argument);
      options.serial.baud = static_cast<unsigned>(*baud);
      break;
    }
    case kFlow: {
      const auto flow = tamso::ParseFlowControl(argument);
      if (!flow) return UsageError(std::string("--flow takes none, xonxoff or rtscts, not ") + argument);
      options.serial.flow = *flow;
      break;
    }
    case kCharDelay:
    case kLineDelay: {
      const auto ms = ParseCount(argument, kLongestDelayMs);
      if (!ms) return UsageError(std::string("not a delay in milliseconds (0 to 3600000): ") + argument);
      (option == kCharDelay ? options.pacing.charDelay : options.pacing.lineDelay) =
          std::chrono::milliseconds(*ms);
      break;
    }
    case kAddress: options.address = argument; options.addressGiven = true; break;
    case kQuiet: options.quiet = true; break;
    case kStrict: options.strict = true; break;
  }
  return std::nullopt;
}

std::optional<int> ParseCommandLine(int argc, char** argv, Options& options) {
  const auto status = commandLine.ParseOptions(argc, argv, kOptions, [&](std::size_t option, const char* argument) {
    return TakeOption(option, argument, options);
  });
  if (status) return status;
  if (options.addressGiven) {
    const auto address = tamso::cli::ParseAddressArgument(options.address);
    if (!address) return UsageError(tamso::cli::InvalidAddressMessage(options.address));
    options.address = tamso::Address(*address);
  }
  if (options.port.empty()) return UsageError("no --port DEVICE given");
  const auto operands = commandLine.operands();
  if (operands.empty()) return UsageError("no FILE given");
  if (operands.size() > 1) return UsageError("one FILE only");
  options.file = operands.front();
  return std::nullopt;
}

// The whole of FILE, or of standard input for "-". Throws ConversionError.
std::string ReadWholeFile(const std::string& file) {
  const tamso::cli::OperandInput input(file);
  tamso::FileByteSource bytes(input.fd(), input.name());
  std::string text;
  text.reserve(input.size());
  for (std::string_view chunk; !(chunk = bytes.Read()).empty();) text += chunk;
  return text;
}

// The records of a program text, converted as tamso-convert converts it;
// nothing under --strict when it warned.
std::optional<std::string> ConvertProgram(std::string_view text, const std::string& name,
                                          const Options& options) {
  const tamso::ConversionOptions conversion =
      tamso::cli::ReportingOptions(diagnostics, name, options.quiet, options.strict);
  tamso::MemoryByteSource bytes(text);
  tamso::SplitLineSource lines(bytes);
  tamso::StringSink records;
  const auto report = tamso::ConvertLines(lines, options.address, records, conversion);
  if (options.strict && report.warnings > 0) {
    diagnostics.Add(name, 0, "error",
                    "not sent: " + tamso::Counted(report.warnings, "warning") + " treated as " +
                        (report.warnings == 1 ? "an error" : "errors"));
    return std::nullopt;
  }
  return records.Text();
}

// The records of an image, once it has been checked as --verify checks it.
std::optional<std::string> CheckImage(std::string_view text, const std::string& name,
                                      const Options& options) {
  std::optional<std::uint32_t> start;
  if (options.addressGiven) start = tamso::cli::ParseAddressArgument(options.address);
  tamso::MemoryByteSource bytes(text);
  const tamso::ImageReader reader(bytes, text.size());
  const tamso::ImageReport report = reader.Check(start, !options.quiet);
  diagnostics.AddImageReport(name, report);
  if (!report.ok()) {
    diagnostics.Add(name, 0, "error",
                    "not sent: the image has " + tamso::Counted(report.errorCount, "error"));
    return std::nullopt;
  }
  return tamso::RecordsForSending(text);
}

// What goes over the line, or nothing when FILE cannot be sent.
std::optional<std::string> PrepareRecords(const Options& options) {
  const std::string name = DisplayName(options.file);
  try {
    const std::string text = ReadWholeFile(options.file);
    return tamso::IsRecordImage(text) ? CheckImage(text, name, options)
                                      : ConvertProgram(text, name, options);
  } catch (const tamso::ConversionError& error) {
    diagnostics.Add(error.file(), 0, "error", error.commandLineText());
    return std::nullopt;
  }
}

// A one-line bar on standard error, redrawn in place, for a terminal only.
class ProgressBar {
 public:
  ProgressBar(bool enabled, const tamso::SerialSettings& serial, const tamso::Pacing& pacing)
      : enabled_(enabled), serial_(serial), pacing_(pacing) {}
  ~ProgressBar() { Finish(); }

  void Show(const tamso::SendProgress& progress) {
    if (!enabled_) return;
    const auto now = Clock::now();
    const bool finished = progress.linesSent == progress.linesTotal;
    if (drawn_ && !finished && progress.paused == shownPaused_ && now - lastDrawn_ < kRedrawEvery) {
      return;
    }
    lastDrawn_ = now;
    shownPaused_ = progress.paused;
    drawn_ = true;
    Write(Line(progress, now));
  }

  // Ends the bar's line, so that what follows starts on a line of its own.
  void Finish() {
    if (drawn_) Write("\n");
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
  static constexpr std::size_t kWidth = 24;

  std::string Line(const tamso::SendProgress& progress, Clock::time_point now) const {
    const std::size_t total = std::max<std::size_t>(progress.bytesTotal, 1);
    const std::size_t filled = kWidth * progress.bytesSent / total;
    std::string line = "\r[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    line += std::to_string(progress.linesSent) + "/" + std::to_string(progress.linesTotal) +
            " records, " + std::to_string(progress.bytesSent) + "/" +
            std::to_string(progress.bytesTotal) + " bytes, " +
            std::to_string(100 * progress.bytesSent / total) + "%, ";
    line += progress.paused ? "paused by the target (XOFF)" : TimeLeft(progress, now) + " left";
    return line + "\033[K";
  }

  // From the pace so far once there is one, else from the settings.
  std::string TimeLeft(const tamso::SendProgress& progress, Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const auto bytesLeft = static_cast<double>(progress.bytesTotal - progress.bytesSent);
    double seconds = 0;
    if (progress.bytesSent > 0 && elapsed >= 1.0) {
      seconds = bytesLeft * elapsed / static_cast<double>(progress.bytesSent);
    } else {
      const double perByte = 10.0 / serial_.baud + std::chrono::duration<double>(pacing_.charDelay).count();
      seconds = bytesLeft * perByte + static_cast<double>(progress.linesTotal - progress.linesSent) *
                                          std::chrono::duration<double>(pacing_.lineDelay).count();
    }
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
  }

  static void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  bool enabled_;
  tamso::SerialSettings serial_;
  tamso::Pacing pacing_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastDrawn_{};
  bool drawn_ = false;
  bool shownPaused_ = false;
};

std::string HowFar(const tamso::SendProgress& progress) {
  return std::to_string(progress.linesSent) + " of " + std::to_string(progress.linesTotal) +
         " records (" + std::to_string(progress.bytesSent) + " of " +
         std::to_string(progress.bytesTotal) + " bytes) sent";
}

// Sends the records; returns the exit status, or dies of the stop signal.
int SendRecords(const std::string& records, const Options& options) {
  const tamso::DeferredExitSignals stop;
  int stoppedBy = 0;
  {
    ProgressBar bar(!options.quiet && ::isatty(STDERR_FILENO), options.serial, options.pacing);
    try {
      tamso::SerialPort port(options.port, options.serial);
      tamso::SerialSender sender(port, options.pacing, stop);
      try {
        if (sender.Send(records, [&bar](const tamso::SendProgress& p) { bar.Show(p); })) return kExitSuccess;
      } catch (const tamso::SerialError& error) {
        bar.Finish();
        diagnostics.Add(error.file(), 0, "error",
                        std::string(error.what()) + "; " + HowFar(sender.progress()));
        return kExitFailed;
      }
      bar.Finish();
      stoppedBy = stop.Received();
      diagnostics.Add(port.path(), 0, "error",
                      std::string("stopped by SIG") + ::sigabbrev_np(stoppedBy) + "; " +
                          HowFar(sender.progress()) + "; the port's settings are restored");
    } catch (const tamso::SerialError& error) {
      bar.Finish();
      diagnostics.Add(error.file(), 0, "error", error.what());
      return kExitFailed;
    }
  }
  diagnostics.Flush();
  tamso::EndBySignal(stoppedBy);
}

}  // namespace

int main(int argc, char** argv) {
  if (!tamso::OpenStandardDescriptors()) return kExitFailed;
  // A port is put back, and a stop reported, on any of the exit signals.
  tamso::InstallExitCleanup();
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  if (const auto status = ParseCommandLine(argc, argv, options)) return *status;
  const auto records = PrepareRecords(options);
  diagnostics.Flush();  // the warnings stand above the progress bar
  if (!records) return kExitFailed;
  const int status = SendRecords(*records, options);
  diagnostics.Flush();
  return status;
}
