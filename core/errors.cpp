/*
 * Builds the user-facing errors of a conversion, each holding two texts: a window message with the
 * path put in for %s, and an English command-line text of the form "cannot <step>[ object][:
 * reason]". The step-and-reason constructors and the spool and output helpers compose these texts
 * and pass them to the three-string constructor. An errno value is turned into words with
 * strerror. Zero gives no reason part.
 */
#include "errors.h"

#include <cstring>

namespace tamso {
namespace {

// Only the first %s is replaced, and every format passed here holds exactly one.
std::string WithPath(std::string_view format, std::string_view path) {
  std::string message(format);
  message.replace(message.find("%s"), 2, path);
  return message;
}

// Read leaves the switch and reaches the return below it, so any step value outside the four also
// gets the read message.
std::string WindowText(FileStep step, std::string_view path) {
  switch (step) {
    case FileStep::Create: return CannotCreateMessage(path);
    case FileStep::Write: return CannotWriteMessage(path);
    case FileStep::Open: return CannotOpenMessage(path);
    case FileStep::Read: break;
  }
  return CannotReadMessage(path);
}

// For example, Open with reason "No such file or directory" and no object gives "cannot open: No
// such file or directory". An empty reason drops the ": " part.
std::string CommandLineText(FileStep step, std::string_view reasonText, std::string_view object = {}) {
  std::string text;
  switch (step) {
    case FileStep::Create: text = "cannot create"; break;
    case FileStep::Write: text = "cannot write"; break;
    case FileStep::Open: text = "cannot open"; break;
    case FileStep::Read: text = "cannot read"; break;
  }
  if (!object.empty()) {
    text += ' ';
    text += object;
  }
  if (!reasonText.empty()) {
    text += ": ";
    text += reasonText;
  }
  return text;
}

// Zero maps to an empty view, so CommandLineText adds no reason.
std::string_view ReasonText(int reason) { return reason != 0 ? std::strerror(reason) : ""; }

}  // namespace

ConversionError::ConversionError(std::string windowText, std::string file,
                                 std::string commandLineText)
    : std::runtime_error(std::move(windowText)),
      file_(std::move(file)),
      commandLineText_(std::move(commandLineText)) {}

// The window text names the path, while the command-line text leaves it out, since file() carries
// it.
ConversionError::ConversionError(FileStep step, std::string path, int reason)
    : ConversionError(WindowText(step, path), path, CommandLineText(step, ReasonText(reason))) {}

ConversionError::ConversionError(FileStep step, std::string path, std::string_view reasonText)
    : ConversionError(WindowText(step, path), path, CommandLineText(step, reasonText)) {}

std::string CannotCreateMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s を作成できません", path);
}
std::string CannotWriteMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s に書き込めません", path);
}
std::string CannotOpenMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s は開けません", path);
}
std::string CannotReadMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s を読み込めません", path);
}
std::string OutputIsSourceMessage(std::string_view path) {
  return WithPath("ﾌｧｲﾙ %s は変換元のファイルなので上書きできません", path);
}

ConversionError OutputIsSourceError(const std::string& path) {
  return ConversionError(OutputIsSourceMessage(path), path,
                         "is the source itself; not replaced by its own output");
}

ConversionError StandardOutputIsSourceError(const std::string& source) {
  return ConversionError(OutputIsSourceMessage(source), source,
                         "standard output is the source itself; its own output is not written to it");
}

// Only a count of exactly one stays singular: 0 gives "0 warnings" and 1 gives "1 warning".
std::string Counted(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += 's';
  return text;
}

// For a path "out.s" and 2 warnings, the window text is "out.s not written: 2 warnings treated as
// errors".
ConversionError NotWrittenError(const std::string& path, std::size_t warnings) {
  const std::string text = "not written: " + Counted(warnings, "warning") + " treated as " +
                           (warnings == 1 ? "an error" : "errors");
  return ConversionError(path + " " + text, path, text);
}

ConversionError SpoolError(FileStep step, const std::string& directory, int reason) {
  return SpoolError(step, directory, ReasonText(reason));
}

// The directory is reported as the file, while the command-line text names the spool file as its
// object.
ConversionError SpoolError(FileStep step, const std::string& directory, std::string_view reasonText) {
  return ConversionError(WindowText(step, directory), directory,
                         CommandLineText(step, reasonText, "the spool file for standard output"));
}

}  // namespace tamso
