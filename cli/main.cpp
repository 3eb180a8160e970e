// tamso-convert: Kelvra program text to Motorola S-records, from the shell.
#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <new>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "conversion.h"
#include "diagnostics.h"
#include "errors.h"
#include "image_reader.h"
#include "output_file.h"
#include "output_path.h"
#include "source.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr const char* kStandardStream = "-";
constexpr const char* kStandardInputName = "<stdin>";

constexpr const char* kUsage =
    "Usage: tamso-convert [-a ADDRESS] [-o OUTPUT] [-q] [--strict] SOURCE...\n"
    "       tamso-convert --verify [--list [--force]] [-a ADDRESS] [-o OUTPUT] IMAGE...\n"
    "Converts Kelvra program text into a Motorola S-record file, or checks an\n"
    "S-record file and lists the program its image holds.\n"
    "\n"
    "  SOURCE          a program text file, or - for standard input\n"
    "  -a ADDRESS      destination address: $hex or decimal (default $10000)\n"
    "  -o OUTPUT       output file, or - for standard output (one SOURCE only);\n"
    "                  default: SOURCE with its extension replaced by .s,\n"
    "                  standard output for standard input\n"
    "  -q, --quiet     print no warnings\n"
    "      --strict    treat every warning as an error: nothing is written\n"
    "      --verify    check IMAGE: records, checksums, gaps, stored lines, end line;\n"
    "                  prints a summary, or the problems found\n"
    "      --list      print the program held in IMAGE as source text (verifies first)\n"
    "      --force     list what can be read of a damaged image\n"
    "                  (with --list and --verify, -a names the image's start;\n"
    "                  default: its lowest data address)\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the version\n"
    "\n"
    "Exit status: 0 converted (or the image is sound), 1 a conversion failed\n"
    "(or the image has errors), 2 usage error.\n";

struct Options {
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

int UsageError(const std::string& message) {
  std::cerr << "tamso-convert: " << message << "\n"
            << "Try 'tamso-convert --help' for more information.\n";
  return kExitUsage;
}

// Parses the command line; returns an exit status when there is nothing to convert.
std::optional<int> ParseCommandLine(int argc, char** argv, Options& options) {
  enum { kStrict = 1000, kList, kVerify, kForce };
  static const option kLongOptions[] = {
      {"address", required_argument, nullptr, 'a'},
      {"output", required_argument, nullptr, 'o'},
      {"quiet", no_argument, nullptr, 'q'},
      {"strict", no_argument, nullptr, kStrict},
      {"list", no_argument, nullptr, kList},
      {"verify", no_argument, nullptr, kVerify},
      {"force", no_argument, nullptr, kForce},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":a:o:qhV", kLongOptions, nullptr)) != -1;) {
    switch (c) {
      case 'a': options.address = optarg; options.addressGiven = true; break;
      case 'o': options.output = optarg; break;
      case 'q': options.quiet = true; break;
      case kStrict: options.strict = true; break;
      case kList: options.list = true; break;
      case kVerify: options.verify = true; break;
      case kForce: options.force = true; break;
      case 'h': std::cout << kUsage; return 0;
      case 'V': std::cout << "tamso-convert " << TAMSO_VERSION << "\n"; return 0;
      case ':': return UsageError(std::string("option requires an argument: ") + argv[optind - 1]);
      default: return UsageError(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  options.sources.assign(argv + optind, argv + argc);
  if (options.sources.empty()) return UsageError("no SOURCE given");
  if (options.output && options.sources.size() > 1) return UsageError("-o takes one SOURCE only");
  int fromStandardInput = 0;
  for (const auto& source : options.sources) fromStandardInput += source == kStandardStream;
  if (fromStandardInput > 1) return UsageError("standard input (-) can be read only once");
  const bool readsImages = options.list || options.verify;
  if (options.force && !options.list) return UsageError("--force goes with --list");
  if (options.strict && readsImages) return UsageError("--strict goes with a conversion");
  if (readsImages && options.addressGiven && !tamso::ParseDestinationAddress(options.address)) {
    return UsageError("not a valid address: " + options.address);
  }
  return std::nullopt;
}

tamso::cli::Diagnostics diagnostics;

void Report(const std::string& source, std::size_t line, const char* severity,
            const std::string& text) {
  diagnostics.Add(source, line, severity, text);
}

// Copies a finished spool file to standard output.
void CopyToStandardOutput(std::FILE* spool) {
  std::rewind(spool);
  tamso::DescriptorSink out(STDOUT_FILENO, "standard output");
  char block[1 << 16];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, spool)) > 0;) {
    out.Write(std::string_view(block, got));
  }
  if (std::ferror(spool)) throw tamso::ConversionError(tamso::FileStep::Read, "standard output spool", errno);
  out.Flush();
}

// Writes to standard output. Under --strict the text is spooled first, so a
// warning later in the source still means nothing was written.
void ConvertToStandardOutput(tamso::LineSource& lines, const std::string& address,
                             const tamso::ConversionOptions& conversion) {
  if (!conversion.failOnWarning) {
    tamso::DescriptorSink out(STDOUT_FILENO, "standard output");
    tamso::ConvertLines(lines, address, out, conversion);
    return;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool(std::tmpfile(), &std::fclose);
  if (!spool) throw tamso::ConversionError(tamso::FileStep::Create, "standard output spool", errno);
  tamso::DescriptorSink out(fileno(spool.get()), "standard output");
  const auto report = tamso::ConvertLines(lines, address, out, conversion);
  if (report.warnings > 0) {
    throw tamso::NotWrittenError("standard output", report.warnings);
  }
  CopyToStandardOutput(spool.get());
}

// Opens SOURCE, or standard input for "-", and hands its lines on.
// The action gets the lines and the size of the file (0 where not known).
template <typename Action>
void WithSourceLines(const std::string& source, const std::string& name, Action action) {
  std::optional<tamso::InputFile> file;
  if (source != kStandardStream) file.emplace(source);
  tamso::FileByteSource bytes(file ? file->fd() : STDIN_FILENO, name);
  tamso::SplitLineSource lines(bytes);
  action(lines, file ? file->size() : 0);
}

std::string DisplayName(const std::string& source) {
  return source == kStandardStream ? kStandardInputName : source;
}

// Opens IMAGE, or standard input for "-", and hands on its bytes and the
// size of the file (0 where not known).
template <typename Action>
void WithImageBytes(const std::string& source, const std::string& name, Action action) {
  std::optional<tamso::InputFile> file;
  if (source != kStandardStream) file.emplace(source);
  tamso::FileByteSource bytes(file ? file->fd() : STDIN_FILENO, name);
  action(bytes, file ? file->size() : 0);
}

// The listing, and on standard error what of a damaged image it skips.
void WriteListing(const tamso::ImageReader& reader, std::optional<std::uint32_t> start,
                  const std::string& name, tamso::OutputSink& out) {
  std::string text;
  reader.List(
      start,
      [&](const tamso::StoredLineView& line) {
        text.clear();
        tamso::AppendListingLine(text, line.number, line.text);
        out.Write(text);
      },
      [&](const tamso::LostStretch& lost) { Report(name, lost.firstRecordLine, "error", lost.text()); });
  out.Flush();
}

// --verify and --list: checks IMAGE once, then prints its summary or its
// listing.
bool ReadImage(const std::string& source, const Options& options) {
  const std::string name = DisplayName(source);
  std::optional<std::uint32_t> start;
  if (options.addressGiven) start = tamso::ParseDestinationAddress(options.address);
  try {
    bool sound = false;
    WithImageBytes(source, name, [&](tamso::ByteSource& bytes, std::size_t size) {
      const tamso::ImageReader reader(bytes, size);
      const bool showNotes = options.verify && !options.quiet;
      const tamso::ImageReport report = reader.Check(start, showNotes);
      for (const auto& error : report.errors) Report(name, error.line, "error", error.text);
      for (const auto& note : report.notes) {
        note.AppendText(diagnostics.Begin(name, note.line, "note"));
        diagnostics.End();
      }
      sound = report.ok();
      diagnostics.Flush();  // before the listing or summary on the other stream
      const std::string output = options.output.value_or(kStandardStream);
      if (options.list && (sound || options.force)) {
        if (output == kStandardStream) {
          tamso::DescriptorSink out(STDOUT_FILENO, "standard output");
          WriteListing(reader, start, name, out);
        } else {
          tamso::AtomicOutputFile out(output, source == kStandardStream ? "" : source);
          WriteListing(reader, start, name, out);
          out.Commit();
        }
      }
      if (options.verify && sound) {
        // Beside a listing on standard output, the summary goes to standard error.
        std::ostream& summary = options.list && output == kStandardStream ? std::cerr : std::cout;
        summary << name << ": " << report.records << " records, " << report.storedLines
                << " stored lines, " << tamso::Address(report.start) << "-"
                << tamso::Address(report.end - 1) << "\n";
      }
    });
    return sound;
  } catch (const tamso::ConversionError& error) {
    Report(error.file(), 0, "error", error.commandLineText());
    return false;
  } catch (const std::bad_alloc&) {
    Report(name, 0, "error", "out of memory");
    return false;
  }
}

bool ConvertSource(const std::string& source, const Options& options) {
  const bool fromStandardInput = source == kStandardStream;
  const std::string name = DisplayName(source);
  const std::string output = options.output.value_or(
      fromStandardInput ? kStandardStream : tamso::OutputPathFor(source));

  tamso::ConversionOptions conversion;
  conversion.failOnWarning = options.strict;
  if (!fromStandardInput) conversion.sourcePath = source;
  if (!options.quiet) {
    const char* severity = options.strict ? "error" : "warning";
    conversion.onWarning = [&name, severity](const tamso::Warning& warning) {
      Report(name, warning.line, severity, warning.text);
    };
  }
  try {
    WithSourceLines(source, name, [&](tamso::LineSource& lines, std::size_t) {
      if (output == kStandardStream) {
        ConvertToStandardOutput(lines, options.address, conversion);
      } else {
        tamso::RunConversion(lines, options.address, output, conversion);
      }
    });
    return true;
  } catch (const tamso::ConversionError& error) {
    Report(error.file(), 0, "error", error.commandLineText());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file-size limit, a write is to fail with an error, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  Options options;
  if (const auto status = ParseCommandLine(argc, argv, options)) return *status;
  bool allConverted = true;
  for (const auto& source : options.sources) {
    const bool done = options.list || options.verify ? ReadImage(source, options)
                                                     : ConvertSource(source, options);
    allConverted = done && allConverted;
    diagnostics.Flush();
  }
  return allConverted ? 0 : kExitFailed;
}
