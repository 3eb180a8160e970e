// The page's way into the core: plain C functions exported from the
// WebAssembly module, which web/tamso.js wraps. Whatever they produce goes
// out through the functions of web/tamso_library.js (bytes, messages), so
// that no output has to fit in memory twice. Every rule is the core's own;
// this file only passes bytes in and results out.
#include <cstddef>
#include <cstdint>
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

// How the editor's text and the bytes of a line relate, until the core has
// the source text encodings: each UTF-16 unit up to 0xFF is one byte
// (ISO-8859-1, which holds any file's bytes), any other unit is a character
// this text cannot hold, converted as "?" and marked.
struct EditorLine {
  std::string bytes;
  std::vector<std::size_t> unitOfByte;  // per byte, and one past the end
  std::vector<std::size_t> unwritable;  // units the encoding cannot hold
};

EditorLine LineBytes(const char16_t* units, std::size_t count) {
  EditorLine line;
  line.bytes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool held = units[i] <= 0xFF;
    if (!held) line.unwritable.push_back(i);
    line.bytes += held ? static_cast<char>(units[i]) : '?';
    line.unitOfByte.push_back(i);
  }
  line.unitOfByte.push_back(count);
  return line;
}

// The encodings a text is read in, as tamso.js names them.
enum Encoding : int { kUtf8 = 0, kShiftJis = 1, kLatin1 = 2 };

// Mark kinds in the list of marks, as tamso.js names them.
enum MarkKind : std::int32_t { kNumber = 0, kLiteral = 1, kComment = 2, kCut = 3, kSkipped = 4, kUnwritable = 5 };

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

// Marks one line of the editor (UTF-16 units) as the conversion will take
// it; `firstLine` skips a byte order mark at its start. Returns the marks as
// triples (kind, first unit, one past the last unit); results[0] holds how
// many numbers there are, results[1] 1 for a program line.
const std::int32_t* tamso_mark_line(const char16_t* units, std::size_t count, int firstLine) {
  const EditorLine line = LineBytes(units, count);
  std::string_view bytes = line.bytes;
  const std::size_t skip = firstLine && bytes.starts_with(tamso::kUtf8ByteOrderMark) ? tamso::kUtf8ByteOrderMark.size() : 0;
  bytes.remove_prefix(skip);
  const tamso::LineMarks found = tamso::MarkLine(bytes.substr(0, tamso::kMaxSourceLineBytes));
  marks.clear();
  const auto mark = [&](MarkKind kind, std::size_t begin, std::size_t end) {
    const std::size_t from = line.unitOfByte[skip + begin];
    const std::size_t to = line.unitOfByte[skip + end];
    if (to <= from) return;
    marks.push_back(kind);
    marks.push_back(static_cast<std::int32_t>(from));
    marks.push_back(static_cast<std::int32_t>(to));
  };
  const std::size_t lineEnd = bytes.size();
  if (found.skipped) mark(kSkipped, 0, lineEnd);
  if (found.program) {
    mark(kNumber, found.number.begin, found.number.end);
    for (const tamso::ByteSpan& literal : found.literals) mark(kLiteral, literal.begin, literal.end);
    // Only a stored line is cut; a skipped line is dropped whole.
    if (found.cut) mark(kCut, *found.cut, lineEnd);
  }
  if (found.comment) mark(kComment, *found.comment, lineEnd);
  for (const std::size_t unit : line.unwritable) {
    marks.push_back(kUnwritable);
    marks.push_back(static_cast<std::int32_t>(unit));
    marks.push_back(static_cast<std::int32_t>(unit + 1));
  }
  results[0] = static_cast<std::uint32_t>(marks.size());
  results[1] = found.program ? 1 : 0;
  return marks.data();
}

// The text the editor shows for a file's bytes, as UTF-16 units (little
// endian) sent out as output; results[0] the encoding it was read in (the
// numbering of tamso.js's encodings). Until the core has the source text
// encodings, every file is read as ISO-8859-1, which holds any bytes and
// writes them back unchanged.
void tamso_decode_source(const char* bytes, std::size_t size) {
  std::u16string text(size, u'\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<unsigned char>(bytes[i]);
  tamso_js_output(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  results[0] = kLatin1;
}

// The bytes of the editor's text in `encoding`, sent out as output. Returns
// -1, or the first unit the encoding cannot hold (then nothing is sent).
std::int32_t tamso_encode_text(const char16_t* units, std::size_t count, int encoding) {
  if (encoding != kLatin1) return 0;
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    if (units[i] > 0xFF) return static_cast<std::int32_t>(i);
    bytes[i] = static_cast<char>(units[i]);
  }
  tamso_js_output(bytes.data(), bytes.size());
  return -1;
}

}  // extern "C"
