// Editor text and the bytes of a source file: one encoding per file, chosen
// so that an unedited text gives back exactly the bytes it was read from.
// Text is UTF-16, as the window's and the page's strings are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamso::text {

enum class TextEncoding { Utf8, ShiftJis, Latin1 };

// The name shown to the user.
std::string_view EncodingName(TextEncoding encoding);

// The editor takes U+2028 and U+2029 for line breaks; a text that holds
// them holds these noncharacters in their place while in the editor, and
// they become what they stand for again whenever the text is encoded.
inline constexpr char16_t kLineSeparator = 0x2028;
inline constexpr char16_t kParagraphSeparator = 0x2029;
inline constexpr char16_t kLineSeparatorStandIn = 0xFDD2;
inline constexpr char16_t kParagraphSeparatorStandIn = 0xFDD3;
// The character `c` stands for in the editor: itself, unless a stand-in.
constexpr char16_t StoodFor(char16_t c) {
  return c == kLineSeparatorStandIn       ? kLineSeparator
         : c == kParagraphSeparatorStandIn ? kParagraphSeparator
                                           : c;
}
// In place: what the stand-ins stand for, as a text goes out of the editor;
// stand-ins for the separators, as it comes in.
void PutSeparators(char16_t* text, std::size_t length);
void PutStandIns(char16_t* text, std::size_t length);
// `text` with what its stand-ins stand for, as it goes out of the editor.
std::u16string WithSeparators(std::u16string text);
// `text` with stand-ins for the separators, as it comes into the editor.
std::u16string WithStandIns(std::u16string text);

// Code page 932 has more than one code for some characters: the NEC row 13
// symbols (0x8740-0x879C) beside JIS row 2, the NEC-selected IBM extensions
// (0xED40-0xEEFC) beside the IBM extensions (0xFA40-0xFC4B). Decoding makes
// one character of either, so a Shift-JIS file remembers which code it
// used, and its text is written back with the same codes.
class ShiftJisForms {
 public:
  // The code the file uses for `c`, or `standard` when it uses none.
  std::uint16_t CodeFor(char16_t c, std::uint16_t standard) const {
    const auto found = codes_.find(c);
    return found == codes_.end() ? standard : found->second;
  }
  // Whether `line` reads as a line that used two codes for one character.
  bool IsMixedLine(std::u16string_view line) const { return mixedLines_.find(line) != mixedLines_.end(); }
  // The bytes of a line that used two codes for one character; null when
  // `line` is no such line. The n-th line of one text gives the n-th one.
  const std::string* MixedLine(std::u16string_view line, std::size_t n) const;

  // Notes that the file uses `code` for `c`; false when it used another
  // code for `c` before, so the line around it must be kept as it was.
  bool Note(char16_t c, std::uint16_t code);
  void KeepLine(std::u16string line, std::string bytes) {
    mixedLines_[std::move(line)].push_back(std::move(bytes));
  }
  bool empty() const { return codes_.empty(); }
  bool hasMixedLines() const { return !mixedLines_.empty(); }

  // Looks up a line by a view of it, without a copy.
  struct LineHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view line) const { return std::hash<std::u16string_view>{}(line); }
  };
  template <typename Value>
  using LineMap = std::unordered_map<std::u16string, Value, LineHash, std::equal_to<>>;

 private:
  std::unordered_map<char16_t, std::uint16_t> codes_;  // the first code met for each such character
  LineMap<std::vector<std::string>> mixedLines_;
};

struct DecodedText {
  TextEncoding encoding = TextEncoding::ShiftJis;
  std::u16string text;
  // Shift-JIS only: the codes of characters with more than one; null when
  // the file has none of them.
  std::shared_ptr<const ShiftJisForms> forms;
};

// Decodes a source file's bytes: as UTF-8 when they hold UTF-8 multi-byte
// sequences and are valid UTF-8 throughout, else as Shift-JIS (code page
// 932, the target's code page; ASCII-only text too) when they are valid
// Shift-JIS, else as Latin-1. The text encodes back to the same bytes and
// loads into the editor unchanged, U+2028 and U+2029 as their stand-ins.
// A byte order mark is part of the text, so it is written back.
DecodedText DecodeSourceText(std::string_view bytes);

// The same into `out`, which has room for bytes.size() units (no encoding
// makes more): for a caller with a string type of its own.
struct DecodedInto {
  TextEncoding encoding = TextEncoding::ShiftJis;
  std::size_t length = 0;  // the units of `out` the text takes
  std::shared_ptr<const ShiftJisForms> forms;
};
DecodedInto DecodeSourceText(std::string_view bytes, char16_t* out);

// Appends `text` in `encoding` to `out`; Shift-JIS takes the file's codes
// from `forms` (may be null) and the standard code for the rest. Returns -1,
// or the index of the first character the encoding cannot hold (`out` is
// then unspecified). A surrogate that is not half of a pair is a character
// no encoding holds.
std::ptrdiff_t EncodeText(std::u16string_view text, TextEncoding encoding, std::string& out,
                          const ShiftJisForms* forms = nullptr);

// Encodes one text after another in one encoding, reusing its storage.
class TextEncoder {
 public:
  explicit TextEncoder(TextEncoding encoding) : encoding_(encoding) {}
  TextEncoding encoding() const { return encoding_; }
  // Replaces `out` with `text` in the encoding; false, leaving `out`
  // unspecified, when the encoding cannot hold every character of it.
  bool Encode(std::u16string_view text, std::string& out);

 private:
  TextEncoding encoding_;
  std::u16string separators_;  // a text with the separators its stand-ins stand for
};

}  // namespace tamso::text
