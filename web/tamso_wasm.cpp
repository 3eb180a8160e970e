// The page's way into the core: plain C functions exported from the
// WebAssembly module, which web/tamso.js wraps. Whatever they produce goes
// out through the functions of web/tamso_library.js (bytes, messages), so
// that no output has to fit in memory twice. Every rule is the core's own;
// this file only passes bytes in and results out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "convert/line_marks.h"
#include "convert/output_path.h"
#include "convert/source.h"
#include "files/output_sink.h"
#include "image/image_reader.h"
#include "image/read_back.h"
#include "serial/escapes.h"
#include "text/editor_marks.h"
#include "text/source_text.h"

// Provided by web/tamso_library.js.
extern "C" {
void tamso_js_output(const char* bytes, std::size_t size);
void tamso_js_message(int kind, std::size_t line, const char* text, std::size_t size);
}

namespace {

// What a message is, as tamso.js names it.
enum MessageKind : int { kWarning = 0, kError = 1, kNote = 2, kSummary = 3 };

void Message(MessageKind kind, std::size_t line, std::string_view text) {
  tamso_js_message(kind, line, text.data(), text.size());
}

// Hands every chunk of output to the page as it is written.
class PageSink final : public tamso::OutputSink {
 protected:
  void Deliver(std::string_view chunk) override { tamso_js_output(chunk.data(), chunk.size()); }
};

// Small results the page reads back after a call: numbers, and the marks of
// a line as begin/end pairs.
std::uint32_t results[8];
std::vector<std::int32_t> marks;

std::string_view View(const char* bytes, std::size_t size) { return {bytes, size}; }

// The encodings a text is read in, numbered as tamso.js names them.
tamso::text::TextEncoding EncodingOf(int number) {
  switch (number) {
    case 0: return tamso::text::TextEncoding::Utf8;
    case 1: return tamso::text::TextEncoding::ShiftJis;
    default: return tamso::text::TextEncoding::Latin1;
  }
}
int NumberOf(tamso::text::TextEncoding encoding) {
  switch (encoding) {
    case tamso::text::TextEncoding::Utf8: return 0;
    case tamso::text::TextEncoding::ShiftJis: return 1;
    case tamso::text::TextEncoding::Latin1: break;
  }
  return 2;
}

// The mark kinds, numbered as tamso.js names them.
std::int32_t NumberOf(tamso::text::EditorMark kind) {
  using tamso::text::EditorMark;
  switch (kind) {
    case EditorMark::kNumber: return 0;
    case EditorMark::kLiteral: return 1;
    case EditorMark::kComment: return 2;
    case EditorMark::kCut: return 3;
    case EditorMark::kSkipped: return 4;
    case EditorMark::kUnwritable: return 5;
    case EditorMark::kStandIn: break;
  }
  return 6;
}

// The marker of the encoding asked last: it keeps its buffers between lines.
tamso::text::EditorLineMarker& MarkerFor(tamso::text::TextEncoding encoding) {
  static std::optional<tamso::text::EditorLineMarker> marker;
  if (!marker || marker->encoding() != encoding) marker.emplace(encoding);
  return *marker;
}

}  // namespace

extern "C" {

std::uint32_t* tamso_results() { return results; }

// Converts a program text; the records go to the page as they are written,
// the warnings as they are met. results: [0] stored lines, [1] start, [2] end,
// [3] 1 when the result is invalid, [4] 1 when the default address was used.
void tamso_convert(const char* source, std::size_t sourceSize, const char* address, std::size_t addressSize) {
  tamso::MemoryByteSource bytes(View(source, sourceSize));
  tamso::SplitLineSource lines(bytes);
  PageSink sink;
  tamso::ConversionOptions options;
  options.onWarning = [](const tamso::Warning& warning) { Message(kWarning, warning.line, warning.text); };
  const tamso::ConversionReport report = tamso::ConvertLines(lines, View(address, addressSize), sink, options);
  results[0] = static_cast<std::uint32_t>(report.storedLines);
  results[1] = report.start;
  results[2] = report.end;
  results[3] = tamso::ResultIsInvalid(report) ? 1 : 0;
  results[4] = report.defaultAddress ? 1 : 0;
}

// Reads an S-record text back as --verify (`verify`) and --list [--force]
// (`list`, `force`) do, with `hasStart` the image's start given as -a gives
// it. The listing goes out as output, the rest as messages in the order the
// command line prints them. Returns 1 for a sound image.
int tamso_read_back(const char* text, std::size_t size, int list, int verify, int force, int hasStart,
                    std::uint32_t start) {
  tamso::MemoryByteSource bytes(View(text, size));
  const tamso::ImageReader reader(bytes, size);
  const std::optional<std::uint32_t> from = hasStart ? std::optional(start) : std::nullopt;
  const tamso::ImageReport report = reader.Check(from, verify != 0);
  for (const auto& error : report.errors) Message(kError, error.line, error.text);
  for (const auto& note : report.notes) Message(kNote, note.line, note.text());
  const bool listed = tamso::ListsImage(report, force != 0);
  if (list && !listed) Message(kError, 0, tamso::kNotListedText);
  if (list && listed) {
    PageSink sink;
    tamso::WriteListing(reader, from, sink,
                        [](std::size_t line, const std::string& error) { Message(kError, line, error); });
  }
  if (verify && report.ok()) Message(kSummary, 0, tamso::ImageSummary(report));
  results[0] = static_cast<std::uint32_t>(report.records);
  results[1] = static_cast<std::uint32_t>(report.storedLines);
  results[2] = report.start;
  results[3] = static_cast<std::uint32_t>(report.end);
  results[4] = static_cast<std::uint32_t>(report.errorCount);
  return report.ok() ? 1 : 0;
}

// The output's name for a source's name (UTF-8): goes out as output.
void tamso_output_name(const char* name, std::size_t size) {
  const std::string output = tamso::OutputPathFor(View(name, size));
  tamso_js_output(output.data(), output.size());
}

// Reads an address as the command line's -a does. Returns 1 with the value
// in results[0], 0 for no address, 2 for one of the right form out of range.
int tamso_read_user_address(const char* text, std::size_t size) {
  const tamso::AddressReading reading = tamso::ReadUserAddress(View(text, size));
  if (reading.value) {
    results[0] = *reading.value;
    return 1;
  }
  return reading.outOfRange ? 2 : 0;
}

// Reads an address as "Dest addr:" and a conversion do. Returns 1 with the
// value in results[0], or 0 (the conversion then uses $10000).
int tamso_read_field_address(const char* text, std::size_t size) {
  const auto value = tamso::ParseDestinationAddress(View(text, size));
  if (value) results[0] = *value;
  return value ? 1 : 0;
}

// Marks one line of the editor (UTF-16 units, no line break) in the
// encoding numbered `encoding` as the conversion will take it; `firstLine`:
// the text's first line, whose byte order mark is no part of it. Returns the
// marks as triples (kind, first unit, one past the last unit); results[0]
// holds how many numbers there are, results[1] 1 for a program line.
const std::int32_t* tamso_mark_line(const char16_t* units, std::size_t count, int firstLine, int encoding) {
  const tamso::text::EditorLineMarks& found =
      MarkerFor(EncodingOf(encoding)).Mark(std::u16string_view(units, count), firstLine != 0);
  marks.clear();
  for (const tamso::text::MarkedSpan& span : found.spans) {
    marks.push_back(NumberOf(span.kind));
    marks.push_back(static_cast<std::int32_t>(span.from));
    marks.push_back(static_cast<std::int32_t>(span.to));
  }
  results[0] = static_cast<std::uint32_t>(marks.size());
  results[1] = found.program ? 1 : 0;
  return marks.data();
}

// The text the editor shows for a file's bytes, as UTF-16 units (little
// endian) sent out as output; results[0] the number of the encoding it was
// read in. The text encodes back to the same bytes.
void tamso_decode_source(const char* bytes, std::size_t size) {
  const tamso::text::DecodedText decoded = tamso::text::DecodeSourceText(View(bytes, size));
  tamso_js_output(reinterpret_cast<const char*>(decoded.text.data()), decoded.text.size() * sizeof(char16_t));
  results[0] = static_cast<std::uint32_t>(NumberOf(decoded.encoding));
}

// The bytes of the editor's text in the encoding numbered `encoding`, sent
// out as output. `original` (may be empty) is the file the text was read
// from: a Shift-JIS file's text is written with the codes that file used
// for characters that have two. Returns -1, or the first unit the encoding
// cannot hold (then nothing is sent).
std::int32_t tamso_encode_text(const char16_t* units, std::size_t count, int encoding, const char* original,
                               std::size_t originalSize) {
  const tamso::text::TextEncoding to = EncodingOf(encoding);
  std::shared_ptr<const tamso::text::ShiftJisForms> forms;
  if (to == tamso::text::TextEncoding::ShiftJis && originalSize > 0) {
    tamso::text::DecodedText decoded = tamso::text::DecodeSourceText(View(original, originalSize));
    if (decoded.encoding == to) forms = std::move(decoded.forms);
  }
  std::string bytes;
  const std::ptrdiff_t bad = tamso::text::EncodeText(std::u16string_view(units, count), to, bytes, forms.get());
  if (bad >= 0) return static_cast<std::int32_t>(bad);
  tamso_js_output(bytes.data(), bytes.size());
  return -1;
}

// Turns the C escapes of a text for the line (\r, \n, \t, \xHH, \\), as
// tamso-send's --before and --expect take them, into bytes sent out as
// output. Returns 0 for a text with a bad escape.
int tamso_parse_escapes(const char* text, std::size_t size) {
  const auto bytes = tamso::ParseEscapes(View(text, size));
  if (bytes) tamso_js_output(bytes->data(), bytes->size());
  return bytes ? 1 : 0;
}

}  // extern "C"
