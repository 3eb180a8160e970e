// The conversions that write files: into an atomic output file, or whole or
// nothing into a stream. Kept apart from the conversion's rules, which need
// no file system.
#include "convert/conversion.h"
#include "errors.h"
#include "files/output_file.h"

namespace tamso {

ConversionReport RunConversion(LineSource& lines, std::string_view addressText,
                               const std::string& outputPath,
                               const ConversionOptions& options) {
  // The output may never replace the source: it is checked against the open source's identity
  // where the caller gave one, else against the file at sourcePath.
  const auto output =
      OpenOutputFile(outputPath, options.sourceFile ? options.sourceFile : IdentityOfPath(options.sourcePath));
  // A sink that shows each write at once goes the whole-or-nothing way, so with failOnWarning no
  // record reaches it before the warnings are counted; any other sink takes records directly.
  const ConversionReport report = output->SeenAsWritten()
                                      ? ConvertWholeOrNothing(lines, addressText, *output, outputPath, options)
                                      : ConvertLines(lines, addressText, *output, options);
  // Throwing here skips Commit, so the new records never replace what was at outputPath.
  if (options.failOnWarning && report.warnings > 0) {
    throw NotWrittenError(outputPath, report.warnings);
  }
  output->Commit();
  return report;
}

ConversionReport ConvertWholeOrNothing(LineSource& lines, std::string_view addressText, OutputSink& out,
                                       const std::string& outName, const ConversionOptions& options) {
  // With no failOnWarning a warning cannot stop the write, so no spool is needed.
  if (!options.failOnWarning) return ConvertLines(lines, addressText, out, options);
  SpoolFile spool;
  const ConversionReport report = ConvertLines(lines, addressText, spool, options);
  // Thrown before CopyTo, so `out` gets no byte from a run that warned.
  if (report.warnings > 0) throw NotWrittenError(outName, report.warnings);
  spool.CopyTo(out);
  return report;
}

ConversionReport RunConversion(const std::vector<std::string>& lines,
                               std::string_view addressText,
                               const std::string& outputPath,
                               const ConversionOptions& options) {
  // Each string becomes one source line through ReadWholeLine, cut at 4096 bytes like a read line.
  VectorLineSource source(lines);
  return RunConversion(source, addressText, outputPath, options);
}

}  // namespace tamso
