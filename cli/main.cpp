// tamso-convert: Kelvra program text to Motorola S-records, from the shell.
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "conversion.h"
#include "errors.h"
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
    "Converts Kelvra program text into a Motorola S-record file.\n"
    "\n"
    "  SOURCE          a program text file, or - for standard input\n"
    "  -a ADDRESS      destination address: $hex or decimal (default $10000)\n"
    "  -o OUTPUT       output file, or - for standard output (one SOURCE only);\n"
    "                  default: SOURCE with its extension replaced by .s,\n"
    "                  standard output for standard input\n"
    "  -q, --quiet     print no warnings\n"
    "      --strict    treat every warning as an error: nothing is written\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the version\n"
    "\n"
    "Exit status: 0 converted, 1 a conversion failed, 2 usage error.\n";

struct Options {
  std::string address{tamso::kDefaultAddressText};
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
  enum { kStrict = 1000 };
  static const option kLongOptions[] = {
      {"address", required_argument, nullptr, 'a'},
      {"output", required_argument, nullptr, 'o'},
      {"quiet", no_argument, nullptr, 'q'},
      {"strict", no_argument, nullptr, kStrict},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":a:o:qhV", kLongOptions, nullptr)) != -1;) {
    switch (c) {
      case 'a': options.address = optarg; break;
      case 'o': options.output = optarg; break;
      case 'q': options.quiet = true; break;
      case kStrict: options.strict = true; break;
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
  return std::nullopt;
}

void Report(const std::string& source, std::size_t line, const char* severity,
            const std::string& text) {
  std::cerr << source;
  if (line > 0) std::cerr << ':' << line;
  std::cerr << ": " << severity << ": " << text << "\n";
}

// Copies a finished spool file to standard output.
void CopyToStandardOutput(std::FILE* spool) {
  std::rewind(spool);
  tamso::DescriptorSink out(STDOUT_FILENO, "standard output");
  char block[1 << 16];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, spool)) > 0;) {
    out.Write(std::string_view(block, got));
  }
  if (std::ferror(spool)) throw tamso::ConversionError(tamso::CannotWriteMessage("standard output"));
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
  if (!spool) throw tamso::ConversionError(tamso::CannotCreateMessage("standard output"));
  tamso::DescriptorSink out(fileno(spool.get()), "standard output");
  const auto report = tamso::ConvertLines(lines, address, out, conversion);
  if (report.warnings > 0) {
    throw tamso::ConversionError("standard output not written: " +
                                 std::to_string(report.warnings) +
                                 " warning(s) treated as errors");
  }
  CopyToStandardOutput(spool.get());
}

bool ConvertSource(const std::string& source, const Options& options) {
  const bool fromStandardInput = source == kStandardStream;
  const std::string name = fromStandardInput ? kStandardInputName : source;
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
    std::optional<tamso::InputFile> file;
    if (!fromStandardInput) file.emplace(source);
    tamso::FileByteSource bytes(file ? file->fd() : STDIN_FILENO, name);
    tamso::SplitLineSource lines(bytes);
    if (output == kStandardStream) {
      ConvertToStandardOutput(lines, options.address, conversion);
    } else {
      tamso::RunConversion(lines, options.address, output, conversion);
    }
    return true;
  } catch (const tamso::ConversionError& error) {
    Report(name, 0, "error", error.what());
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
    allConverted = ConvertSource(source, options) && allConverted;
  }
  return allConverted ? 0 : kExitFailed;
}
