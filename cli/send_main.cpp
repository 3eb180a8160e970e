// tamso-send: converts a Kelvra program (or takes a finished image) and
// sends its S-records to the target's monitor over a serial line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include <vector>

#include "arguments.h"
#include "command_line.h"
#include "convert/conversion.h"
#include "diagnostics.h"
#include "operand_input.h"
#include "errors.h"
#include "files/exit_cleanup.h"
#include "files/exit_stop.h"
#include "image/image_reader.h"
#include "serial/escapes.h"
#include "serial/monitor.h"
#include "serial/port_list.h"
#include "serial/send_session.h"
#include "serial/serial_payload.h"
#include "serial/serial_port.h"
#include "serial/serial_sender.h"
#include "serial/target_input.h"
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
    "                  [--hangup] [--before TEXT] [--expect TEXT] [--timeout SECONDS]\n"
    "                  [--listen MS] [--error TEXT]... [-a ADDRESS] [-q] [--strict] FILE\n"
    "       tamso-send --port DEVICE [options] --terminal [--escape CHAR] [--echo]\n"
    "                  [--imap MAP] [--omap MAP] [FILE]\n"
    "       tamso-send --list-ports\n"
    "Sends a Kelvra program, converted to S-records, or a finished S-record image\n"
    "to the target over a serial line (8 data bits, no parity, 1 stop bit).\n"
    "\n"
    "  FILE              a program text or an S-record image, or - for standard input\n"
    "                    (an image: its first non-blank line is a sound S-record)\n"
    "  -p, --port DEVICE the serial device, e.g. /dev/ttyUSB0; - for the port on standard\n"
    "                    input and output, as picocom's --send-cmd and minicom's upload\n"
    "                    protocols give it (its settings left as they are; --listen\n"
    "                    then shows on standard error)\n"
    "  -b, --baud N      bits per second (default 9600)\n"
    "      --flow F      flow control: none (default), xonxoff or rtscts\n"
    "      --char-delay MS  wait MS milliseconds after every character (default 0)\n"
    "      --line-delay MS  wait MS milliseconds more after every record (default 0)\n"
    "      --dtr on|off  raise or lower DTR once the port is open\n"
    "      --rts on|off  raise or lower RTS (not with --flow rtscts)\n"
    "      --hangup      drop DTR at the end (resets a board with an auto-reset\n"
    "                    circuit); without it DTR stays as it is\n"
    "      --before TEXT send TEXT first, paced as the records (C escapes: \\r \\n \\t\n"
    "                    \\xHH \\\\), e.g. the monitor's load command 'L\\r'\n"
    "      --expect TEXT wait for TEXT from the target before the records (its prompt)\n"
    "      --timeout SECONDS  how long --expect waits (default 10)\n"
    "      --listen MS   show what the target sends, as it comes, from the start and\n"
    "                    for MS milliseconds after the records, on standard output\n"
    "      --error TEXT  when the target says TEXT (until --listen ends), stop at\n"
    "                    once: status 1, with its line; may be given more than once\n"
    "      --terminal    afterwards (or at once, without FILE) stay connected: the\n"
    "                    port to standard output, the keyboard to the port\n"
    "      --escape CHAR the terminal's command key: a character or ^X (default ^]);\n"
    "                    then q ends, the key again sends it, b a BREAK, p a DTR\n"
    "                    pulse, c local echo, h the list\n"
    "      --echo        the terminal shows the keys sent (local echo)\n"
    "      --imap MAP    the terminal changes CR and LF from the port: crlf, crcrlf,\n"
    "                    igncr, lfcr, lfcrlf, ignlf, split by commas\n"
    "      --omap MAP    likewise for the keys sent to the port\n"
    "      --list-ports  list the serial ports present: name, device, description\n"
    "  -a ADDRESS        destination address: 0xhex, '$hex' or decimal (default 0x10000);\n"
    "                    for an image, the start its check walks from\n"
    "  -q, --quiet       print no warnings and no progress bar\n"
    "      --strict      treat every warning as an error: nothing is sent\n"
    "  -h, --help        show this help\n"
    "  -V, --version     show the version\n"
    "\n"
    "Exit status: 0 sent and drained (or the terminal ended by its key), 1 not\n"
    "converted, not sound, nothing to send, no answer to --expect, an --error\n"
    "text from the target, a hang-up, or not sent, 2 usage error; stopped by\n"
    "Ctrl-C, the program ends by SIGINT (130 in a shell).\n";

// --port -: the port is standard input and output, as picocom's --send-cmd
// and minicom's upload protocols hand it over.
constexpr const char* kPortOnStandardInput = "-";

struct Options {
  std::string port;
  std::string portSetting;  // the last option given that sets up the port itself
  tamso::SerialSettings serial;
  tamso::Pacing pacing;
  std::string address{tamso::kDefaultAddressText};
  bool addressGiven = false;
  bool quiet = false;
  bool strict = false;
  std::string file;
  // Talking with the monitor.
  std::string before;                 // escapes turned into bytes
  std::optional<std::string> expect;  // likewise
  std::chrono::seconds timeout{10};
  std::optional<std::chrono::milliseconds> listen;
  std::vector<std::string> errors;  // the target's words that fail the run
  bool terminal = false;
  tamso::TerminalSettings terminalSettings;
  bool listPorts = false;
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
  kPort, kBaud, kFlow, kCharDelay, kLineDelay, kDtr, kRts, kHangup, kAddress, kQuiet, kStrict,
  kBefore, kExpect, kTimeout, kListen, kTerminal, kEscape, kListPorts, kError, kEcho, kImap, kOmap
};
constexpr tamso::cli::OptionDefinition kOptions[] = {
    {"port", 'p', true},     {"baud", 'b', true},       {"flow", 0, true},
    {"char-delay", 0, true}, {"line-delay", 0, true},   {"dtr", 0, true},
    {"rts", 0, true},        {"hangup", 0, false},      {"address", 'a', true},
    {"quiet", 'q', false},   {"strict", 0, false},      {"before", 0, true},
    {"expect", 0, true},     {"timeout", 0, true},      {"listen", 0, true},
    {"terminal", 0, false},  {"escape", 0, true},       {"list-ports", 0, false},
    {"error", 0, true},      {"echo", 0, false},        {"imap", 0, true},
    {"omap", 0, true},
};

constexpr long kLongestTimeoutSeconds = 86'400;  // a day

// A text for the line, its escapes turned into bytes.
std::optional<int> TakeEscapedText(const char* option, const char* argument, std::string& text) {
  const auto bytes = tamso::ParseEscapes(argument);
  if (!bytes) {
    return UsageError(std::string(option) + " takes a text with the escapes \\r \\n \\t \\xHH \\\\, not " +
                      argument);
  }
  text = *bytes;
  return std::nullopt;
}

// One character, or ^ and a letter (or one of @[\\]^_) for a control key.
std::optional<char> ParseEscapeKey(std::string_view text) {
  if (text.size() == 1) return text[0];
  if (text.size() == 2 && text[0] == '^') {
    const char key = static_cast<char>(text[1] >= 'a' && text[1] <= 'z' ? text[1] - 0x20 : text[1]);
    if (key >= '@' && key <= '_') return static_cast<char>(key - '@');
  }
  return std::nullopt;
}

// A text that is not empty, its escapes turned into bytes.
std::optional<int> TakeWatchedText(const char* option, const char* argument, std::string& text) {
  if (const auto status = TakeEscapedText(option, argument, text)) return status;
  if (text.empty()) return UsageError(std::string(option) + " takes a text that is not empty");
  return std::nullopt;
}

// Takes the options of the terminal.
std::optional<int> TakeTerminalOption(std::size_t option, const char* argument, Options& options) {
  switch (option) {
    case kTerminal: options.terminal = true; break;
    case kEscape: {
      const auto key = ParseEscapeKey(argument);
      if (!key) return UsageError(std::string("--escape takes one character or ^ and a letter, not ") + argument);
      options.terminalSettings.escape = *key;
      break;
    }
    case kEcho: options.terminalSettings.echo = true; break;
    case kImap:
    case kOmap: {
      const auto map = tamso::ParseLineEndMap(argument);
      const std::string name = option == kImap ? "--imap" : "--omap";
      if (!map) {
        return UsageError(name + " takes crlf, crcrlf, igncr, lfcr, lfcrlf or ignlf, one for CR and one " +
                          "for LF at most, split by commas, not " + argument);
      }
      (option == kImap ? options.terminalSettings.toScreen : options.terminalSettings.toPort) = *map;
      break;
    }
  }
  return std::nullopt;
}

// Takes the options that talk with the monitor.
std::optional<int> TakeMonitorOption(std::size_t option, const char* argument, Options& options) {
  switch (option) {
    case kBefore: return TakeEscapedText("--before", argument, options.before);
    case kExpect: {
      std::string text;
      if (const auto status = TakeWatchedText("--expect", argument, text)) return status;
      options.expect = text;
      break;
    }
    case kError: {
      std::string text;
      if (const auto status = TakeWatchedText("--error", argument, text)) return status;
      options.errors.push_back(text);
      break;
    }
    case kTimeout: {
      const auto seconds = ParseCount(argument, kLongestTimeoutSeconds);
      if (!seconds) return UsageError(std::string("not a timeout in seconds (0 to 86400): ") + argument);
      options.timeout = std::chrono::seconds(*seconds);
      break;
    }
    case kListen: {
      const auto ms = ParseCount(argument, kLongestDelayMs);
      if (!ms) return UsageError(std::string("not a time in milliseconds (0 to 3600000): ") + argument);
      options.listen = std::chrono::milliseconds(*ms);
      break;
    }
    case kListPorts: options.listPorts = true; break;
    default: return TakeTerminalOption(option, argument, options);
  }
  return std::nullopt;
}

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
      options.portSetting = "--baud";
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
    case kRts:
      options.portSetting = option == kDtr ? "--dtr" : "--rts";
      return TakeLineOption(option == kDtr ? "dtr" : "rts", argument, options);
    case kHangup: options.serial.hangup = true; options.portSetting = "--hangup"; break;
    case kAddress: options.address = argument; options.addressGiven = true; break;
    case kQuiet: options.quiet = true; break;
    case kStrict: options.strict = true; break;
    default: return TakeMonitorOption(option, argument, options);
  }
  return std::nullopt;
}

// --port -: the terminal program that runs tamso-send owns the port's
// settings, and standard input and output are the port.
std::optional<int> CheckPortOnStandardInput(const Options& options) {
  if (!options.portSetting.empty()) {
    return UsageError(options.portSetting + " cannot be given with --port -: the program that hands over the "
                      "port sets it up");
  }
  if (options.terminal) return UsageError("--terminal cannot be given with --port -: standard output is the port");
  if (options.file == "-") return UsageError("FILE cannot be - with --port -: standard input is the port");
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
    options.address = tamso::ConversionAddressText(options.address);
  }
  if (const auto status = CheckLineOptions(options)) return status;
  const auto operands = commandLine.operands();
  if (options.listPorts) {
    if (!operands.empty()) return UsageError("--list-ports takes no FILE");
    return std::nullopt;
  }
  if (options.port.empty()) return UsageError("no --port DEVICE given");
  if (operands.empty() && !options.terminal) return UsageError("no FILE given");
  if (operands.size() > 1) return UsageError("one FILE only");
  if (!operands.empty()) options.file = operands.front();
  if (options.terminal && options.file == "-") {
    return UsageError("FILE cannot be - with --terminal: standard input is the keyboard");
  }
  if (options.port == kPortOnStandardInput) return CheckPortOnStandardInput(options);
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

// How far the records got when the port failed: what is known to have left,
// and plainly what is not known.
std::string HowFarAfterFailure(const tamso::SendProgress& progress, bool countsQueue) {
  if (!countsQueue) {
    // A pseudo-terminal hands all on at once; what its other side had not
    // read when it went is lost, and no call tells how much that was.
    return "how much of what was handed to the other side of the pseudo-terminal it read before it went "
           "is unknown; " + HowFar(progress);
  }
  if (progress.bytesUnknown == 0) return HowFar(progress);
  return HowFar(progress) + "; whether the " + std::to_string(progress.bytesUnknown) +
         " bytes written after them left the port is unknown";
}

// What the target says, on standard output as it comes. A reader that has
// gone (a closed pipe, as `| grep -q OK` leaves) ends the showing, not the
// run; any other failure to write is told once, at the end.
class TargetOutput {
 public:
  TargetOutput(int fd, const char* name) : fd_(fd), name_(name) {}
  // False once nothing more can be shown.
  bool Show(std::string_view bytes) {
    while (!bytes.empty() && failure_ == 0) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno != EINTR) {
        failure_ = errno;
      }
    }
    return failure_ == 0;
  }
  // The exit status after a session that ended with `status`.
  int Close(int status) const {
    if (failure_ == 0 || failure_ == EPIPE) return status;
    diagnostics.Add(name_, 0, "error", std::string("cannot write: ") + std::strerror(failure_));
    return kExitFailed;
  }

 private:
  int fd_;
  const char* name_;
  int failure_ = 0;
};

// The name of a key as a user types it: "Ctrl-]" for a control key.
std::string KeyName(char key) {
  const auto byte = static_cast<unsigned char>(key);
  if (byte < 0x20) return std::string("Ctrl-") + static_cast<char>(byte + '@');
  return std::string(1, key);
}

// One session on the port: --before, --expect, the records, --listen and
// --terminal, in that order, and all the target says read by one reader
// meanwhile. Returns the exit status, or dies of the stop signal once the
// port is put back.
class Session {
 public:
  Session(const Options& options, tamso::RecordSpool* records)
      : options_(options),
        records_(records),
        onStandardInput_(options.port == kPortOnStandardInput),
        portName_(onStandardInput_ ? tamso::cli::kStandardInputName : options.port),
        // Where standard output is the port, what the target says shows on
        // standard error, beside the terminal program's own words.
        output_(onStandardInput_ ? STDERR_FILENO : STDOUT_FILENO,
                onStandardInput_ ? "standard error" : tamso::cli::kStandardOutputName) {}

  int Run() {
    int status = kExitFailed;
    try {
      const auto port = Open();
      status = RunOn(*port);
      if (stoppedBy_ == 0) status = output_.Close(status);
    } catch (const tamso::SerialError& error) {
      status = Failed(error.file(), error.what());
    }
    // A stop that came after the last wait ends the run too.
    if (stoppedBy_ == 0) stoppedBy_ = stop_.Received();
    if (stoppedBy_ == 0) return status;
    diagnostics.Add(portName_, 0, "error",
                    std::string("stopped by SIG") + tamso::ExitSignalName(stoppedBy_) + howFar_ +
                        "; the port's settings are restored");
    diagnostics.Flush();
    tamso::EndBySignal(stoppedBy_);
  }

 private:
  std::unique_ptr<tamso::SerialPort> Open() const {
    if (onStandardInput_) return tamso::AdoptSerialPort(STDIN_FILENO, portName_, options_.serial);
    return tamso::OpenSerialPort(options_.port, options_.serial);
  }

  int RunOn(tamso::SerialPort& port) {
    tamso::TargetInput input(port, stop_);
    // Shown from the start: a banner, the prompt and the answer as they come.
    if (options_.listen || options_.terminal) input.ShowOn(Shown());
    const int status = Send(port, input);
    if (status != kExitSuccess) return status;
    if (options_.terminal) return Terminal(port, input);
    return kExitSuccess;
  }

  tamso::SendSessionOptions SessionOptions() const {
    tamso::SendSessionOptions session;
    session.pacing = options_.pacing;
    session.before = options_.before;
    session.expect = options_.expect;
    session.expectTimeout = std::chrono::milliseconds(options_.timeout);
    session.errors = options_.errors;
    session.listen = options_.listen;
    return session;
  }

  // --before, --expect, the records and --listen; the exit status.
  int Send(tamso::SerialPort& port, tamso::TargetInput& input) {
    // The bar starts with the records, for its estimate of the time left.
    std::optional<tamso::cli::ProgressBar> bar;
    tamso::SendSession session(port, input, SessionOptions());
    const auto show = [&bar](const tamso::SendProgress& p) {
      if (bar) bar->Show(p);
    };
    const auto phase = [&](tamso::SendPhase phase) {
      if (phase == tamso::SendPhase::kRecords) {
        bar.emplace(!options_.quiet && ::isatty(STDERR_FILENO), options_.serial, options_.pacing);
      } else {
        bar.reset();
      }
    };
    tamso::SendSessionResult result;
    try {
      result = session.Run(records_ ? &records_->ReadBack() : nullptr,
                           records_ ? records_->totals() : tamso::SendTotals{}, show, phase);
    } catch (const tamso::ConversionError& error) {  // the spool could not be read back
      bar.reset();
      return Failed(error.file(), error.commandLineText() + "; " + HowFar(session.progress()));
    }
    bar.reset();
    const bool inRecords = result.phase == tamso::SendPhase::kRecords;
    switch (result.end) {
      case tamso::SendEnd::kSent: return kExitSuccess;
      case tamso::SendEnd::kNoPrompt: return NoPrompt(port, input);
      case tamso::SendEnd::kPortFailed:
        return Failed(result.failureFile,
                      inRecords ? result.failureText + "; " + HowFarAfterFailure(result.progress, port.CountsQueue())
                                : result.failureText);
      case tamso::SendEnd::kStopped:
      case tamso::SendEnd::kTargetError: break;
    }
    if (inRecords) howFar_ = "; " + HowFar(result.progress);
    return Halted(port, input);
  }

  // The prompt did not come in time: what came instead, told.
  int NoPrompt(const tamso::SerialPort& port, const tamso::TargetInput& input) const {
    const auto& came = input.beforeExpected();
    std::string sent = "nothing";
    if (came.count() > came.bytes().size()) {
      sent = std::to_string(came.count()) + " bytes, the last \"" + tamso::EscapeBytes(came.bytes()) + "\"";
    } else if (came.count() > 0) {
      sent = "\"" + tamso::EscapeBytes(came.bytes()) + "\"";
    }
    diagnostics.Add(port.path(), 0, "error",
                    "no \"" + tamso::EscapeBytes(*options_.expect) + "\" from the target within " +
                        std::to_string(options_.timeout.count()) + " s; it sent " + sent +
                        "; the program is not sent");
    return kExitFailed;
  }

  int Terminal(tamso::SerialPort& port, tamso::TargetInput& input) {
    tamso::TerminalSettings settings = options_.terminalSettings;
    settings.quietAfterInput = options_.listen.value_or(kQuietAfterInput);
    settings.note = [](const std::string& text) {
      diagnostics.Add("tamso-send", 0, "note", text);
      diagnostics.Flush();
    };
    if (!options_.quiet) {
      const std::string key = KeyName(settings.escape);
      settings.note("terminal on " + port.path() + "; " + key + " q ends it, " + key + " h lists the keys");
    }
    tamso::TerminalEnd end;
    {
      const tamso::RawInput keyboard(STDIN_FILENO);
      end = tamso::RunTerminal(port, input, STDIN_FILENO, Shown(), settings);
    }
    return end == tamso::TerminalEnd::kStopped ? Halted(port, input) : kExitSuccess;
  }

  tamso::ShowFunction Shown() {
    return [this](std::string_view bytes) { return output_.Show(bytes); };
  }
  // The exit status for a run the input halted: a stop signal, recorded to
  // end the process by, or an error text from the target, told.
  int Halted(const tamso::SerialPort& port, const tamso::TargetInput& input) {
    stoppedBy_ = stop_.Received();
    if (stoppedBy_ == 0 && input.error()) {
      diagnostics.Add(port.path(), 0, "error",
                      "the target said \"" + tamso::EscapeBytes(input.error()->line) + "\" (--error \"" +
                          tamso::EscapeBytes(input.error()->text) + "\")" + howFar_);
    }
    return kExitFailed;
  }
  static int Failed(const std::string& file, const std::string& text) {
    diagnostics.Add(file, 0, "error", text);
    return kExitFailed;
  }

  // With standard input no terminal, how long the terminal stays after it
  // ends for the target's answer, when --listen does not say.
  static constexpr std::chrono::milliseconds kQuietAfterInput{1000};

  const Options& options_;
  tamso::RecordSpool* records_;
  bool onStandardInput_;
  std::string portName_;
  const tamso::DeferredExitSignals stop_;
  TargetOutput output_;
  int stoppedBy_ = 0;
  std::string howFar_;  // how far the records got, when a stop came then
};

// --list-ports: one port a line, a note when there is none.
int ListPorts() {
  std::string lines;
  for (const auto& port : tamso::ListSerialPorts()) lines += tamso::PortLine(port) + "\n";
  if (lines.empty()) {
    diagnostics.Add("tamso-send", 0, "note", "no serial port found");
    return kExitSuccess;
  }
  return tamso::cli::PrintToStandardOutput(lines, diagnostics) ? kExitSuccess : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (!tamso::OpenStandardDescriptors()) return kExitFailed;
  // A port is put back, and a stop reported, on any of the exit signals.
  tamso::InstallExitCleanup();
  tamso::FailWritesToClosedPipes();
  Options options;
  if (const auto status = ParseCommandLine(argc, argv, options)) return *status;
  if (options.listPorts) {
    const int status = ListPorts();
    diagnostics.Flush();
    return status;
  }
  // A wrong --port is told at once, not after a long conversion; the port
  // itself is opened (and locked) only when there is something to send.
  if (options.port != kPortOnStandardInput) {
    if (const auto reason = tamso::PortUnreachable(options.port)) {
      diagnostics.Add(options.port, 0, "error", "cannot open: " + *reason);
      return kExitFailed;
    }
  }
  std::unique_ptr<tamso::RecordSpool> records;
  if (!options.file.empty()) {
    records = PrepareRecords(options);
    diagnostics.Flush();  // the warnings stand above the progress bar
    if (!records) return kExitFailed;
  }
  const int status = Session(options, records.get()).Run();
  diagnostics.Flush();
  return status;
}
