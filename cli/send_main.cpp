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
#include <memory>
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
#include "files/output_file.h"
#include "files/standard_descriptors.h"
#include "progress_bar.h"

namespace {

using tamso::cli::DisplayName;
using tamso::cli::kExitFailed;
using tamso::cli::kExitSuccess;
constexpr long kLongestDelayMs = 3'600'000;  // an hour

constexpr const char* kUsage =
    "Usage: tamso-send --port DEVICE [--baud N] [--flow none|xonxoff|rtscts]\n"
    "                  [--char-delay MS] [--line-delay MS] [--dtr on|off] [--rts on|off]\n"
    "                  [--hangup] [-a ADDRESS] [-q] [--strict] FILE\n"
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
    "      --dtr on|off  raise or lower DTR once the port is open\n"
    "      --rts on|off  raise or lower RTS (not with --flow rtscts)\n"
    "      --hangup      drop DTR at the end (resets a board with an auto-reset\n"
    "                    circuit); without it DTR stays as it is\n"
    "  -a ADDRESS        destination address: 0xhex, '$hex' or decimal (default 0x10000);\n"
    "                    for an image, the start its check walks from\n"
    "  -q, --quiet       print no warnings and no progress bar\n"
    "      --strict      treat every warning as an error: nothing is sent\n"
    "  -h, --help        show this help\n"
    "  -V, --version     show the version\n"
    "\n"
    "Exit status: 0 sent and drained, 1 not converted, not sound, nothing to send\n"
    "or not sent, 2 usage error; stopped by Ctrl-C, the program ends by SIGINT\n"
    "(130 in a shell).\n";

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

enum OptionIndex {
  kPort, kBaud, kFlow, kCharDelay, kLineDelay, kDtr, kRts, kHangup, kAddress, kQuiet, kStrict
};
constexpr tamso::cli::OptionDefinition kOptions[] = {
    {"port", 'p', true},     {"baud", 'b', true},       {"flow", 0, true},
    {"char-delay", 0, true}, {"line-delay", 0, true},   {"dtr", 0, true},
    {"rts", 0, true},        {"hangup", 0, false},      {"address", 'a', true},
    {"quiet", 'q', false},   {"strict", 0, false},
};

// --dtr or --rts, by its long name.
std::optional<int> TakeLineOption(std::string_view name, const char* argument, Options& options) {
  const auto state = tamso::ParseLineState(argument);
  if (!state) return UsageError("--" + std::string(name) + " takes on or off, not " + argument);
  (name == "dtr" ? options.serial.dtr : options.serial.rts) = *state;
  return std::nullopt;
}

std::optional<int> CheckLineOptions(const Options& options) {
  // Under RTS/CTS the port's hardware drives RTS itself.
  if (options.serial.rts && options.serial.flow == tamso::FlowControl::kRtsCts) {
    return UsageError("--rts cannot be set with --flow rtscts: the hardware drives RTS");
  }
  return std::nullopt;
}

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
    case kDtr:
    case kRts: return TakeLineOption(option == kDtr ? "dtr" : "rts", argument, options);
    case kHangup: options.serial.hangup = true; break;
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
  if (const auto status = CheckLineOptions(options)) return status;
  if (options.port.empty()) return UsageError("no --port DEVICE given");
  const auto operands = commandLine.operands();
  if (operands.empty()) return UsageError("no FILE given");
  if (operands.size() > 1) return UsageError("one FILE only");
  options.file = operands.front();
  return std::nullopt;
}

// The records of a program text, converted as tamso-convert converts it;
// false, with the reason told, under --strict when it warned or when no
// line has a number (an empty program would replace the one on the board).
bool ConvertProgram(tamso::ByteSource& text, const std::string& name, const Options& options,
                    tamso::RecordSpool& records) {
  const tamso::ConversionOptions conversion =
      tamso::cli::ReportingOptions(diagnostics, name, options.quiet, options.strict);
  tamso::SplitLineSource lines(text);
  const auto report = tamso::ConvertLines(lines, options.address, records, conversion);
  if (options.strict && report.warnings > 0) {
    diagnostics.Add(name, 0, "error",
                    "not sent: " + tamso::Counted(report.warnings, "warning") + " treated as " +
                        (report.warnings == 1 ? "an error" : "errors"));
    return false;
  }
  if (report.storedLines == 0) {
    diagnostics.Add(name, 0, "error",
                    "not sent: no line has a line number, so there is no program to send "
                    "(an image's first line that is not blank must be a record)");
    return false;
  }
  return true;
}

// The records of an image, once it has been checked as --verify checks it.
// The check reads the whole image first: it is copied to a spool meanwhile,
// and the records are taken from there.
bool CheckImage(tamso::ByteSource& text, const std::string& name, const Options& options,
                tamso::RecordSpool& records) {
  std::optional<std::uint32_t> start;
  if (options.addressGiven) start = tamso::cli::ParseAddressArgument(options.address);
  tamso::SpoolFile image;
  tamso::ImageReport report;
  {
    tamso::CopyingSource copying(text, image);
    const tamso::ImageReader reader(copying);
    report = reader.Check(start, !options.quiet);
  }
  diagnostics.AddImageReport(name, report);
  if (!report.ok()) {
    diagnostics.Add(name, 0, "error",
                    "not sent: the image has " + tamso::Counted(report.errorCount, "error"));
    return false;
  }
  tamso::FileByteSource copy(image.Rewind(), name);
  tamso::WriteRecordsForSending(copy, records);
  return true;
}

// What goes over the line, spooled, or nothing when FILE cannot be sent.
std::unique_ptr<tamso::RecordSpool> PrepareRecords(const Options& options) {
  const std::string name = DisplayName(options.file);
  try {
    const tamso::cli::OperandInput input(options.file);
    tamso::FileByteSource bytes(input.fd(), input.name());
    tamso::LookaheadSource text(bytes);
    auto records = std::make_unique<tamso::RecordSpool>();
    const bool ready = text.IsImage() ? CheckImage(text, name, options, *records)
                                      : ConvertProgram(text, name, options, *records);
    if (ready) return records;
  } catch (const tamso::ConversionError& error) {
    diagnostics.Add(error.file(), 0, "error", error.commandLineText());
  }
  return nullptr;
}

std::string HowFar(const tamso::SendProgress& progress) {
  return std::to_string(progress.linesSent) + " of " + std::to_string(progress.linesTotal) +
         " records (" + std::to_string(progress.bytesSent) + " of " +
         std::to_string(progress.bytesTotal) + " bytes) sent";
}

// Sends the records; returns the exit status, or dies of the stop signal.
int SendRecords(tamso::RecordSpool& records, const Options& options) {
  const tamso::DeferredExitSignals stop;
  int stoppedBy = 0;
  {
    tamso::cli::ProgressBar bar(!options.quiet && ::isatty(STDERR_FILENO), options.serial, options.pacing);
    const auto failed = [&bar](const std::string& file, const std::string& text) {
      bar.Finish();
      diagnostics.Add(file, 0, "error", text);
      return kExitFailed;
    };
    try {
      tamso::SerialPort port(options.port, options.serial);
      tamso::SerialSender sender(port, options.pacing, stop);
      try {
        const auto show = [&bar](const tamso::SendProgress& p) { bar.Show(p); };
        if (sender.Send(records.ReadBack(), records.totals(), show)) return kExitSuccess;
      } catch (const tamso::SerialError& error) {
        return failed(error.file(), std::string(error.what()) + "; " + HowFar(sender.progress()));
      } catch (const tamso::ConversionError& error) {  // the spool could not be read back
        return failed(error.file(), error.commandLineText() + "; " + HowFar(sender.progress()));
      }
      bar.Finish();
      stoppedBy = stop.Received();
      diagnostics.Add(port.path(), 0, "error",
                      std::string("stopped by SIG") + ::sigabbrev_np(stoppedBy) + "; " +
                          HowFar(sender.progress()) + "; the port's settings are restored");
    } catch (const tamso::SerialError& error) {
      return failed(error.file(), error.what());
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
