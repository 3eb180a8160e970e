/*
 * Builds compiler-style messages for standard error in one buffer. Add, or Begin followed by End,
 * appends "FILE:LINE: severity: " with the file name passed through QuotedName. End adds the
 * newline and writes the buffer out once it reaches 64 KiB; Flush and the destructor write
 * whatever remains. ReportingOptions sends conversion warnings into this buffer, and
 * PrintToStandardOutput and Answer report a failed write of help or version text here.
 */
#include "diagnostics.h"

#include <charconv>
#include <iostream>

#include <unistd.h>

#include "command_line.h"
#include "errors.h"
#include "files/output_file.h"

namespace tamso::cli {

namespace {

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// A control byte as $'...' writes it.
void AppendEscaped(std::string& out, unsigned char byte) {
  // Bytes 7 to 13 index this table at byte - 7, so a newline (10) becomes \n.
  static constexpr char kLetters[] = "abtnvfr";  // \a (7) to \r (13)
  out += '\\';
  if (byte >= 7 && byte <= 13) {
    out += kLetters[byte - 7];
    return;
  }
  // Any other control byte becomes three octal digits: 27 gives 0, 3, 3, that is \033, and 0x7f
  // gives \177.
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

std::string QuotedName(std::string_view name) {
  bool plain = true;
  for (const char c : name) plain = plain && !IsControl(static_cast<unsigned char>(c));
  if (plain) return std::string(name);
  std::string out;
  // Each run of control bytes goes into its own $'...' and each run of other bytes into '...'. A
  // quote inside a plain run is written as '\'' (close, escaped quote, reopen).
  for (std::size_t i = 0; i < name.size();) {
    const bool control = IsControl(static_cast<unsigned char>(name[i]));
    out += control ? "$'" : "'";
    for (; i < name.size() && IsControl(static_cast<unsigned char>(name[i])) == control; ++i) {
      const unsigned char byte = static_cast<unsigned char>(name[i]);
      if (control) AppendEscaped(out, byte);
      else if (byte == '\'') out += "'\\''";
      else out += static_cast<char>(byte);
    }
    out += '\'';
  }
  return out;
}

void Diagnostics::Add(std::string_view file, std::size_t line, std::string_view severity,
                      std::string_view text) {
  Begin(file, line, severity) += text;
  End();
}

std::string& Diagnostics::Begin(std::string_view file, std::size_t line,
                                std::string_view severity) {
  buffer_ += QuotedName(file);
  if (line > 0) {
    char digits[24];
    // Even a 64-bit size_t has at most 20 decimal digits, so 24 bytes always suffice.
    const auto end = std::to_chars(digits, digits + sizeof digits, line).ptr;
    buffer_ += ':';
    buffer_.append(digits, static_cast<std::size_t>(end - digits));
  }
  buffer_ += ": ";
  buffer_ += severity;
  buffer_ += ": ";
  return buffer_;
}

void Diagnostics::End() {
  buffer_ += '\n';
  // Messages below the threshold stay buffered until Flush or the destructor.
  if (buffer_.size() >= kFlushSize) Flush();
}

void Diagnostics::AddImageReport(std::string_view file, const ImageReport& report) {
  for (const auto& error : report.errors) Add(file, error.line, "error", error.text);
  for (const auto& note : report.notes) {
    note.AppendText(Begin(file, note.line, "note"));
    End();
  }
}

void Diagnostics::Flush() {
  std::cerr.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  std::cerr.flush();
  buffer_.clear();
}

ConversionOptions ReportingOptions(Diagnostics& diagnostics, const std::string& name, bool quiet,
                                   bool strict) {
  ConversionOptions options;
  options.failOnWarning = strict;
  if (!quiet) {
    const char* severity = strict ? "error" : "warning";
    // The warning callback holds the name and severity by value but diagnostics by reference, so
    // the Diagnostics object must outlive any use of these options.
    options.onWarning = [&diagnostics, name, severity](const Warning& warning) {
      diagnostics.Add(name, warning.line, severity, warning.text);
    };
  }
  return options;
}

bool PrintToStandardOutput(std::string_view text, Diagnostics& diagnostics) {
  try {
    DescriptorSink out(STDOUT_FILENO, kStandardOutputName);
    out.Write(text);
    out.Flush();
    return true;
  } catch (const ConversionError& error) {
    diagnostics.Add(error.file(), 0, "error", error.commandLineText());
    return false;
  }
}

int Answer(std::string_view text, Diagnostics& diagnostics) {
  return PrintToStandardOutput(text, diagnostics) ? kExitSuccess : kExitFailed;
}

}  // namespace tamso::cli
