// tamso-convert: Kelvra program text to Motorola S-records, from the shell.
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "arguments.h"
#include "command_line.h"
#include "convert/conversion.h"
#include "diagnostics.h"
#include "operand_input.h"
#include "program_arguments.h"
#include "errors.h"
#include "files/exit_cleanup.h"
#include "image/image_reader.h"
#include "image/read_back.h"
#include "serial/send_records.h"
#include "files/output_file.h"
#include "convert/output_path.h"
#include "convert/source.h"
#include "files/input_file.h"
#include "files/standard_descriptors.h"

namespace {

using tamso::cli::DisplayName;
using tamso::cli::kExitFailed;
using tamso::cli::kExitSuccess;
using tamso::cli::kStandardOutputName;
using tamso::cli::kStandardStream;

constexpr const char* kUsage =
    "Usage: tamso-convert [-a ADDRESS] [-o OUTPUT] [-q] [--strict] SOURCE...\n"
    "       tamso-convert --verify [-a ADDRESS] [-q] IMAGE...\n"
    "       tamso-convert --list [--force] [--verify] [-a ADDRESS] [-o OUTPUT]\n"
    "                     IMAGE...\n"
    "Converts Kelvra program text into a Motorola S-record file, or checks an\n"
    "S-record file and lists the program its image holds.\n"
    "\n"
    "  SOURCE                 a program text file, or - for standard input\n"
    "  -a, --address=ADDRESS  destination address (default 0x10000): 0x and\n"
    "                         hexadecimal digits (0x8000), a decimal number from\n"
    "                         -2147483647 to 2147483647, or $ and hexadecimal\n"
    "                         digits, quoted ('$8000'): a shell expands $8000\n"
    "  -o, --output=OUTPUT    output file, or - for standard output (one SOURCE\n"
    "                         only); default: SOURCE with its extension replaced\n"
    "                         by .s, standard output for standard input\n"
    "  -q, --quiet            print no warnings and no notes\n"
    "      --strict           treat every warning as an error: nothing is written\n"
    "      --verify           check IMAGE: records, checksums, gaps, stored lines,\n"
    "                         end line; prints a summary, or the problems found\n"
    "      --list             print the program held in IMAGE as source text\n"
    "                         (verifies first); -o writes it to a file\n"
    "      --force            with --list: list what can be read of a damaged image\n"
    "                         (with --list and --verify, -a names the image's\n"
    "                         start; default: the lowest data address, or, where\n"
    "                         data reaches $FFFFFFFF, where data starts after the\n"
    "                         widest stretch without data, round the top)\n"
    "  -h, --help             show this help\n"
    "  -V, --version          show the version\n"
    "\n"
    "Exit status: 0 converted (or the image is sound), 1 a conversion failed\n"
    "(or the image has errors), 2 usage error.\n";

struct Options {
  // Once parsed, "$" and eight digits, which every reader of it takes.
  std::string address{tamso::kDefaultAddressText};
  bool addressGiven = false;
  bool list = false;
  bool verify = false;
  bool force = false;
  std::optional<std::string> output;
  bool quiet = false;
  bool strict = false;
  std::vector<std::string> sources;
};

tamso::cli::Diagnostics diagnostics;

void Report(const std::string& source, std::size_t line, const char* severity,
            const std::string& text) {
  diagnostics.Add(source, line, severity, text);
}

void ReportError(const tamso::ConversionError& error) {
  Report(error.file(), 0, "error", error.commandLineText());
}

// std::cout without a buffer of its own: what is printed there goes to
// descriptor 1 at once, and the first failed write is kept, with its
// reason, for the exit status.
class StandardOutputBuffer final : public std::streambuf {
 public:
  const std::optional<tamso::ConversionError>& failure() const { return failure_; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (failure_) return 0;
    try {
      out_.Write(std::string_view(data, static_cast<std::size_t>(size)));
      out_.Flush();
    } catch (const tamso::ConversionError& error) {
      failure_ = error;
      return 0;
    }
    return size;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

 private:
  tamso::DescriptorSink out_{STDOUT_FILENO, kStandardOutputName};
  std::optional<tamso::ConversionError> failure_;
};

tamso::cli::CommandLine commandLine("tamso-convert", kUsage, TAMSO_VERSION, diagnostics);

int UsageError(const std::string& message) { return commandLine.UsageError(message); }

enum OptionIndex { kAddress, kOutput, kQuiet, kStrict, kList, kVerify, kForce };
constexpr tamso::cli::OptionDefinition kOptions[] = {
    {"address", 'a', true}, {"output", 'o', true},  {"quiet", 'q', false},
    {"strict", 0, false},   {"list", 0, false},     {"verify", 0, false},
    {"force", 0, false},
};

// Takes one option into `options`.
std::optional<int> TakeOption(std::size_t option, const char* argument, Options& options) {
  switch (option) {
    case kAddress: options.address = argument; options.addressGiven = true; break;
    case kOutput: options.output = argument; break;
    case kQuiet: options.quiet = true; break;
    case kStrict: options.strict = true; break;
    case kList: options.list = true; break;
    case kVerify: options.verify = true; break;
    case kForce: options.force = true; break;
  }
  return std::nullopt;
}

// Parses the command line; returns an exit status when there is nothing to convert.
std::optional<int> ParseCommandLine(int argc, char** argv, Options& options) {
  const auto status = commandLine.ParseOptions(argc, argv, kOptions, [&](std::size_t option, const char* argument) {
    return TakeOption(option, argument, options);
  });
  if (status) return status;
  const bool readsImages = options.list || options.verify;
  const std::string operand = readsImages ? "IMAGE" : "SOURCE";
  options.sources.assign(commandLine.operands().begin(), commandLine.operands().end());
  if (options.sources.empty()) return UsageError("no " + operand + " given");
  for (const auto& source : options.sources) {
    if (source.empty()) return UsageError("an empty " + operand + " name");
  }
  if (options.output && options.output->empty()) {
    return UsageError("an empty OUTPUT name (- is standard output)");
  }
  if (options.output && options.sources.size() > 1) return UsageError("-o takes one " + operand + " only");
  int fromStandardInput = 0;
  for (const auto& source : options.sources) fromStandardInput += source == kStandardStream;
  if (fromStandardInput > 1) return UsageError("standard input (-) can be read only once");
  if (options.force && !options.list) return UsageError("--force goes with --list");
  if (options.strict && readsImages) return UsageError("--strict goes with a conversion");
  if (options.output && options.verify && !options.list) {
    return UsageError("-o goes with a conversion or --list; --verify writes no file");
  }
  if (options.addressGiven) {
    const auto address = tamso::cli::ParseAddressArgument(options.address);
    if (!address) {
      return UsageError(tamso::cli::InvalidAddressMessage(options.address));
    }
    options.address = tamso::ConversionAddressText(options.address);
  }
  return std::nullopt;
}

// Writes to standard output; under --strict nothing unless the whole
// source converts without a warning.
void ConvertToStandardOutput(tamso::LineSource& lines, const std::string& address,
                             const tamso::ConversionOptions& conversion, const std::string& name) {
  tamso::RefuseStandardOutputOverSource(conversion.sourceFile, name);
  tamso::DescriptorSink out(STDOUT_FILENO, kStandardOutputName);
  tamso::ConvertWholeOrNothing(lines, address, out, kStandardOutputName, conversion);
}

// Opens SOURCE (or IMAGE), or standard input for "-", and hands on its
// bytes and the open input.
template <typename Action>
void WithSourceBytes(const std::string& source, Action action) {
  const tamso::cli::OperandInput input(source);
  tamso::FileByteSource bytes(input.fd(), input.name());
  action(bytes, input);
}

// The same, with the bytes split into lines.
template <typename Action>
void WithSourceLines(const std::string& source, Action action) {
  WithSourceBytes(source, [&](tamso::ByteSource& bytes, const tamso::cli::OperandInput& input) {
    tamso::SplitLineSource lines(bytes);
    action(lines, input);
  });
}

// "-", or a name of standard output that is a regular file: written at the
// descriptor's offset, not replaced.
bool WritesToStandardOutput(const std::string& output) {
  return output == kStandardStream || tamso::NamesStandardOutputFile(output);
}

// The listing, and on standard error what of a damaged image it skips.
void WriteListing(const tamso::ImageReader& reader, std::optional<std::uint32_t> start,
                  const std::string& name, tamso::OutputSink& out) {
  tamso::WriteListing(reader, start, out,
                      [&](std::size_t line, const std::string& text) { Report(name, line, "error", text); });
}

// --verify and --list: checks IMAGE once, then prints its summary or its
// listing.
bool ReadImage(const std::string& source, const Options& options) {
  const std::string name = DisplayName(source);
  std::optional<std::uint32_t> start;
  if (options.addressGiven) start = tamso::ParseDestinationAddress(options.address);
  bool sound = false;
  WithSourceBytes(source, [&](tamso::ByteSource& bytes, const tamso::cli::OperandInput& input) {
    const tamso::ImageReader reader(bytes, input.size());
    const bool showNotes = options.verify && !options.quiet;
    const tamso::ImageReport report = reader.Check(start, showNotes);
    diagnostics.AddImageReport(name, report);
    sound = report.ok();
    diagnostics.Flush();  // before the listing or summary on the other stream
    const std::string output = options.output.value_or(kStandardStream);
    const bool toStandardOutput = WritesToStandardOutput(output);
    const bool listed = tamso::ListsImage(report, options.force);
    if (options.list && !listed) Report(name, 0, "error", std::string(tamso::kNotListedText));
    if (options.list && listed) {
      if (toStandardOutput) {
        tamso::RefuseStandardOutputOverSource(input.identity(), name);
        tamso::DescriptorSink out(STDOUT_FILENO, kStandardOutputName);
        WriteListing(reader, start, name, out);
      } else {
        const auto out = tamso::OpenOutputFile(output, input.identity());
        WriteListing(reader, start, name, *out);
        out->Commit();
      }
    }
    if (options.verify && sound) {
      // Beside a listing on standard output, the summary goes to standard error.
      std::ostream& summary = options.list && toStandardOutput ? std::cerr : std::cout;
      summary << tamso::cli::QuotedName(name) << ": " << tamso::ImageSummary(report) << "\n";
    }
  });
  return sound;
}

// The files this command has written, so that a later SOURCE does not
// silently replace what an earlier one gave.
class WrittenOutputs {
 public:
  // The SOURCE that wrote the file at `output`, if one did.
  const std::string* WriterOf(const std::string& output) const {
    const auto file = tamso::IdentityOfExisting(output);
    if (!file) return nullptr;
    for (const auto& entry : entries_) {
      if (entry.file.device == file->device && entry.file.inode == file->inode) return &entry.source;
    }
    return nullptr;
  }
  void Add(const std::string& output, const std::string& source) {
    if (const auto file = tamso::IdentityOfExisting(output)) entries_.push_back({*file, source});
  }

 private:
  struct Entry {
    tamso::FileIdentity file;
    std::string source;
  };
  std::vector<Entry> entries_;
};

// Where a named SOURCE that is a regular file starts as an S-record image
// does, its records would only be lines without a number: says so.
void HintAtAnImage(const std::string& source, const std::string& name) {
  // Only a regular file: opening a FIFO to look would take the place of
  // the reader its writer waits for.
  if (source == kStandardStream || !tamso::IdentityOfPath(source)) return;
  std::string start(4096, '\0');
  try {
    const tamso::InputFile file(source, tamso::InputKind::RegularFile);
    start.resize(tamso::ReadSome(file.fd(), start.data(), start.size()));
  } catch (const tamso::ConversionError&) {
    return;  // the conversion says what is wrong with it
  }
  if (tamso::IsRecordImage(start)) {
    Report(name, 1, "warning", "looks like an S-record image, not a program text; --list prints the program an image holds");
  }
}

bool ConvertSource(const std::string& source, const Options& options, WrittenOutputs& written) {
  const bool fromStandardInput = source == kStandardStream;
  const std::string name = DisplayName(source);
  const std::string output = options.output.value_or(
      fromStandardInput ? kStandardStream : tamso::OutputPathFor(source));
  const bool toStandardOutput = WritesToStandardOutput(output);

  if (!options.quiet) HintAtAnImage(source, name);
  tamso::ConversionOptions conversion =
      tamso::cli::ReportingOptions(diagnostics, name, options.quiet, options.strict);
  bool converted = true;
  WithSourceLines(source, [&](tamso::LineSource& lines, const tamso::cli::OperandInput& input) {
    conversion.sourceFile = input.identity();
    if (const std::string* earlier = toStandardOutput ? nullptr : written.WriterOf(output)) {
      Report(name, 0, "error",
             "not converted: its output " + tamso::cli::QuotedName(output) + " was written from " +
                 tamso::cli::QuotedName(*earlier) +
                 " earlier in this command");
      converted = false;
    } else if (toStandardOutput) {
      ConvertToStandardOutput(lines, options.address, conversion, name);
    } else {
      tamso::RunConversion(lines, options.address, output, conversion);
    }
  });
  if (converted && !toStandardOutput) written.Add(output, name);
  return converted;
}

// One SOURCE or IMAGE in the mode chosen. Whatever goes wrong ends this one
// with a message, after everything it opened has been undone (an unfinished
// output's temporary removed), and the next one is taken.
bool ProcessSource(const std::string& source, const Options& options, WrittenOutputs& written) {
  try {
    return options.list || options.verify ? ReadImage(source, options)
                                          : ConvertSource(source, options, written);
  } catch (const tamso::ConversionError& error) {
    ReportError(error);
  } catch (const std::bad_alloc&) {
    Report(DisplayName(source), 0, "error", "out of memory");
  } catch (const std::exception& error) {
    Report(DisplayName(source), 0, "error", std::string("internal error: ") + error.what());
  }
  return false;
}

// Standard output is checked to the end: what is still buffered, and its
// close (where a file system may report a failed write at last).
int FinishStandardOutput(const StandardOutputBuffer& buffer, int status) {
  std::cout.flush();
  if (buffer.failure()) {
    ReportError(*buffer.failure());
    return kExitFailed;
  }
  if (::close(STDOUT_FILENO) != 0) {
    ReportError(tamso::ConversionError(tamso::FileStep::Write, kStandardOutputName, errno));
    return kExitFailed;
  }
  return status;
}

int Run(int argc, char** argv) {
  Options options;
  if (const auto status = ParseCommandLine(argc, argv, options)) return *status;
  WrittenOutputs written;
  bool allConverted = true;
  for (const auto& source : options.sources) {
    allConverted = ProcessSource(source, options, written) && allConverted;
    diagnostics.Flush();
  }
  return allConverted ? kExitSuccess : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened, so that no file takes the number of a closed
  // standard stream.
  if (!tamso::OpenStandardDescriptors()) return kExitFailed;
#ifdef SIGXFSZ
  // Past a file-size limit, a write is to fail with an error, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // A signal that ends the run leaves no temporary behind.
  tamso::InstallExitCleanup();
  StandardOutputBuffer standardOutput;
  std::cout.rdbuf(&standardOutput);
  tamso::cli::ProgramArguments arguments(argc, argv);
  const int status = FinishStandardOutput(standardOutput, Run(arguments.argc(), arguments.argv()));
  diagnostics.Flush();
  std::cout.rdbuf(nullptr);
  return status;
}
