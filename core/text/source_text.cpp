#include "text/source_text.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "bytes.h"
#include "simd.h"
#include "text/code_page_932.h"

namespace tamso::text {
namespace {

bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }
bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

bool IsStandIn(char16_t c) { return c == kLineSeparatorStandIn || c == kParagraphSeparatorStandIn; }

// Characters the editor's document keeps for itself (frame marks), and the
// stand-ins for the separators: a text that holds them would not come out
// of the editor as it went in.
bool IsEditorCharacter(char16_t c) { return c >= 0xFDD0 && c <= 0xFDD3; }

bool IsAscii(std::string_view bytes) {
  // Whole blocks without a branch a byte, so that the compiler can widen it.
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= bytes.size(); i += kBlock) {
    unsigned char high = 0;
    for (std::size_t j = 0; j < kBlock; ++j) high |= static_cast<unsigned char>(bytes[i + j]);
    if (high & 0x80) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] & 0x80) return false;
  }
  return true;
}

// Each byte as the character of the same number: ASCII and Latin-1.
void Widen(std::string_view bytes, char16_t* out) {
  std::size_t i = 0;
#ifdef TAMSO_SSE2
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(b, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(b, _mm_setzero_si128()));
  }
#endif
  for (; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
}

// Widens the ASCII bytes from b[i] on, before `end`, into out[n], sixteen
// at a time where there are SSE2 (the caller's loop takes the rest one by
// one); advances `i` and `n` past them.
void WidenAsciiRun(const unsigned char* b, std::size_t& i, std::size_t end, char16_t* out, std::size_t& n) {
#ifdef TAMSO_SSE2
  while (i + 16 <= end) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    if (_mm_movemask_epi8(bytes) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + 8), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
    i += 16;
    n += 16;
  }
#else
  (void)b, (void)i, (void)end, (void)out, (void)n;
#endif
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes valid UTF-8 into `out`, the separators as their stand-ins; false
// at the first byte that is not valid UTF-8 (an overlong form, a surrogate,
// beyond U+10FFFF, a sequence cut short) or at a character of the editor's.
bool DecodeUtf8(std::string_view bytes, char16_t* out, std::size_t& length) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      out[n++] = lead;
      WidenAsciiRun(b, ++i, size, out, n);
      continue;
    }
    // The second byte's range depends on the lead byte: that is what rules
    // out overlong forms, surrogates and code points beyond U+10FFFF.
    unsigned trailing = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (size - i <= trailing) return false;
    if (b[i + 1] < low || b[i + 1] > high) return false;
    for (unsigned k = 1; k <= trailing; ++k) {
      if (!IsContinuation(b[i + k])) return false;
      c = c << 6 | (b[i + k] & 0x3F);
    }
    i += trailing + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 | c >> 10);
      out[n++] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
      continue;
    }
    const auto unit = static_cast<char16_t>(c);
    if (IsEditorCharacter(unit)) return false;
    // The separators are characters of the text like any other, not breaks.
    out[n++] = unit == kLineSeparator       ? kLineSeparatorStandIn
               : unit == kParagraphSeparator ? kParagraphSeparatorStandIn
                                             : unit;
  }
  length = n;
  return true;
}

using LineSet = std::unordered_set<std::u16string, ShiftJisForms::LineHash, std::equal_to<>>;

// Calls `visit(from, to)` for each line of `units` (CR and LF end lines).
template <typename Units, typename Visit>
void ForEachLine(Units units, Visit visit) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (IsLineBreak(units[i])) {
      visit(from, i);
      from = i + 1;
    }
  }
  visit(from, units.size());
}

// Keeps the bytes of every line whose text is one of `texts`, in order: a
// line that used two codes for one character, and each line that reads the
// same. CR and LF are never part of a double-byte code, so the lines of the
// bytes are the lines of the text.
void KeepLines(std::string_view bytes, std::u16string_view text, const LineSet& texts,
               ShiftJisForms& forms) {
  std::vector<std::pair<std::size_t, std::size_t>> byteLines;
  ForEachLine(bytes, [&](std::size_t from, std::size_t to) { byteLines.emplace_back(from, to); });
  std::size_t n = 0;
  ForEachLine(text, [&](std::size_t from, std::size_t to) {
    const auto [byteFrom, byteTo] = byteLines[n++];
    const std::u16string_view line = text.substr(from, to - from);
    if (texts.find(line) != texts.end()) {
      forms.KeepLine(std::u16string(line), std::string(bytes.substr(byteFrom, byteTo - byteFrom)));
    }
  });
}

// Decodes code page 932 into `out`, noting in `forms` the codes of the
// characters that have more than one. False at a byte that is no character.
bool DecodeShiftJis(std::string_view bytes, char16_t* out, std::size_t& length, ShiftJisForms& forms) {
  const CodePage932& table = CodePage932::Get();
  std::size_t n = 0;
  std::size_t lineStart = 0;
  bool mixedLine = false;  // the line uses another code than the file did before
  LineSet mixedLines;
  const auto endLine = [&] {
    if (mixedLine) mixedLines.emplace(out + lineStart, n - lineStart);
    mixedLine = false;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80 && !IsLineBreak(static_cast<char>(byte))) {  // the most, at once
      out[n++] = byte;
      ++i;
      continue;
    }
    std::uint16_t code = byte;
    if (ShiftJisLeadByte(byte)) {
      if (i + 1 == bytes.size()) return false;
      code = static_cast<std::uint16_t>(byte << 8 | static_cast<unsigned char>(bytes[i + 1]));
    }
    const char16_t c = table.CharacterOf(code);
    if (c == 0 && code != 0) return false;
    if (IsLineBreak(c)) {
      endLine();
      lineStart = n + 1;
    } else if (table.HasOtherCodes(c) && !forms.Note(c, code)) {
      mixedLine = true;
    }
    out[n++] = c;
    i += code > 0xFF ? 2 : 1;
  }
  endLine();
  length = n;
  if (std::any_of(out, out + n, IsEditorCharacter)) return false;
  if (!mixedLines.empty()) KeepLines(bytes, std::u16string_view(out, n), mixedLines, forms);
  return true;
}

// Copies the ASCII units from text[i] on, before `end`, to `p`, eight at a
// time where there are SSE2 (the caller's loop takes the rest one by one);
// advances `i` and `p` past them.
void CopyAsciiRun(std::u16string_view text, std::size_t& i, std::size_t end, char*& p) {
#ifdef TAMSO_SSE2
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  while (i + 8 <= end) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, high), _mm_setzero_si128());
    if (_mm_movemask_epi8(ascii) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(units, units));
    i += 8;
    p += 8;
  }
#else
  (void)text, (void)i, (void)end, (void)p;
#endif
}

// Appends to a string through a pointer: a call per character to push_back
// costs more than the encoding itself.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out), size_(out.size()) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  ~ByteWriter() { out_.resize(size_); }

  // Where to write at least `n` more bytes.
  char* Room(std::size_t n) {
    if (out_.size() < size_ + n) out_.resize(std::max(size_ + n, 2 * out_.size()));
    return out_.data() + size_;
  }
  // Takes the bytes up to `end`, which the last Room() pointer wrote to.
  void Took(const char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }

 private:
  std::string& out_;
  std::size_t size_;
};

// Encodes text[from, to) in code page 932 to `p`, which has room for two
// bytes a unit; the end, or null at a character that the code page lacks,
// whose index is then `bad`.
char* EncodeShiftJisUnits(std::u16string_view text, std::size_t from, std::size_t to,
                          const ShiftJisForms* forms, char* p, std::size_t& bad) {
  const CodePage932& table = CodePage932::Get();
  for (std::size_t i = from; i < to;) {
    const char16_t c = text[i];
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
      CopyAsciiRun(text, ++i, to, p);
      continue;
    }
    std::uint16_t code = table.CodeOf(c);
    if (code == 0) {
      bad = i;
      return nullptr;
    }
    if (forms && table.HasOtherCodes(c)) code = forms->CodeFor(c, code);
    if (code > 0xFF) *p++ = static_cast<char>(code >> 8);
    *p++ = static_cast<char>(code & 0xFF);
    ++i;
  }
  return p;
}

// Encodes a text in code page 932 in blocks, when no line needs its own
// bytes back.
std::ptrdiff_t EncodeShiftJisBlocks(std::u16string_view text, const ShiftJisForms* forms, std::string& out) {
  constexpr std::size_t kBlock = 4096;
  ByteWriter writer(out);
  for (std::size_t i = 0; i < text.size(); i += kBlock) {
    const std::size_t end = std::min(text.size(), i + kBlock);
    std::size_t bad = 0;
    char* p = EncodeShiftJisUnits(text, i, end, forms, writer.Room(2 * (end - i)), bad);
    if (!p) return static_cast<std::ptrdiff_t>(bad);
    writer.Took(p);
  }
  return -1;
}

// Encodes a text in code page 932, line by line: a line that used two codes
// for one character and is as it was gets its own bytes back (no more than
// two a character, as they read as the line).
std::ptrdiff_t EncodeShiftJis(std::u16string_view text, const ShiftJisForms* forms, std::string& out) {
  if (!forms || !forms->hasMixedLines()) return EncodeShiftJisBlocks(text, forms, out);
  ShiftJisForms::LineMap<std::size_t> seen;  // how often each kept line came so far
  ByteWriter writer(out);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = start;
    while (end < text.size() && !IsLineBreak(text[end])) ++end;
    const std::u16string_view line = text.substr(start, end - start);
    char* p = writer.Room(2 * line.size() + 1);
    const std::string* kept = nullptr;
    if (!line.empty() && forms->IsMixedLine(line)) {
      auto count = seen.find(line);
      if (count == seen.end()) count = seen.emplace(line, 0).first;
      kept = forms->MixedLine(line, count->second++);
    }
    if (kept) {
      p = std::copy(kept->begin(), kept->end(), p);
    } else {
      std::size_t bad = 0;
      p = EncodeShiftJisUnits(text, start, end, forms, p, bad);
      if (!p) return static_cast<std::ptrdiff_t>(bad);
    }
    if (end < text.size()) *p++ = static_cast<char>(text[end]);
    writer.Took(p);
    if (end == text.size()) break;
    start = end + 1;
  }
  return -1;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::ptrdiff_t EncodeUtf8(std::u16string_view text, std::string& out) {
  // In blocks, with room for three bytes a unit (a pair makes four of two
  // units, which may take one unit past the block).
  constexpr std::size_t kBlock = 4096;
  ByteWriter writer(out);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t blockEnd = std::min(text.size(), i + kBlock);
    char* p = writer.Room(3 * (blockEnd - i + 1));
    while (i < blockEnd) {
      const char16_t c = text[i++];
      if (c < 0x80) {
        *p++ = static_cast<char>(c);
        CopyAsciiRun(text, i, blockEnd, p);
      } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | c >> 6);
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(text[i])) {
        const char32_t u = 0x10000 + ((char32_t{c} - 0xD800) << 10 | (text[i++] - 0xDC00));
        *p++ = static_cast<char>(0xF0 | u >> 18);
        *p++ = static_cast<char>(0x80 | (u >> 12 & 0x3F));
        *p++ = static_cast<char>(0x80 | (u >> 6 & 0x3F));
        *p++ = static_cast<char>(0x80 | (u & 0x3F));
      } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
        return static_cast<std::ptrdiff_t>(i - 1);  // half of a pair alone
      } else {
        *p++ = static_cast<char>(0xE0 | c >> 12);
        *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    writer.Took(p);
  }
  return -1;
}

std::ptrdiff_t EncodeLatin1(std::u16string_view text, std::string& out) {
  const std::size_t from = out.size();
  out.resize(from + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] > 0xFF) return static_cast<std::ptrdiff_t>(i);
    out[from + i] = static_cast<char>(text[i]);
  }
  return -1;
}

// `text` with the separators the stand-ins stand for; `storage` holds the
// copy made when there are any.
std::u16string_view TextToEncode(std::u16string_view text, std::u16string& storage) {
  if (std::none_of(text.begin(), text.end(), IsStandIn)) return text;
  storage.assign(text);
  PutSeparators(storage.data(), storage.size());
  return storage;
}

// EncodeText of a text with no stand-ins in it.
std::ptrdiff_t EncodeAsIs(std::u16string_view text, TextEncoding encoding, std::string& out,
                          const ShiftJisForms* forms) {
  switch (encoding) {
    case TextEncoding::ShiftJis:
      return EncodeShiftJis(text, forms, out);
    case TextEncoding::Utf8:
      return EncodeUtf8(text, out);
    case TextEncoding::Latin1:
      break;
  }
  return EncodeLatin1(text, out);
}

}  // namespace

std::string_view EncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8:
      return "UTF-8";
    case TextEncoding::ShiftJis:
      return "Shift_JIS";
    case TextEncoding::Latin1:
      break;
  }
  return "ISO-8859-1";
}

void PutSeparators(char16_t* text, std::size_t length) {
  std::transform(text, text + length, text, StoodFor);
}

void PutStandIns(char16_t* text, std::size_t length) {
  std::transform(text, text + length, text, [](char16_t c) {
    return c == kLineSeparator       ? kLineSeparatorStandIn
           : c == kParagraphSeparator ? kParagraphSeparatorStandIn
                                      : c;
  });
}

std::u16string WithSeparators(std::u16string text) {
  PutSeparators(text.data(), text.size());
  return text;
}

std::u16string WithStandIns(std::u16string text) {
  PutStandIns(text.data(), text.size());
  return text;
}

const std::string* ShiftJisForms::MixedLine(std::u16string_view line, std::size_t n) const {
  const auto found = mixedLines_.find(line);
  if (found == mixedLines_.end()) return nullptr;
  return &found->second[std::min(n, found->second.size() - 1)];
}

bool ShiftJisForms::Note(char16_t c, std::uint16_t code) {
  const auto [found, added] = codes_.emplace(c, code);
  return added || found->second == code;
}

DecodedInto DecodeSourceText(std::string_view bytes, char16_t* out) {
  // ASCII reads the same in every encoding; what is typed into it is meant
  // for the target, which reads code page 932.
  if (IsAscii(bytes)) {
    Widen(bytes, out);
    return {TextEncoding::ShiftJis, bytes.size(), nullptr};
  }
  // Shift-JIS text is rarely valid UTF-8, while UTF-8 text can be valid
  // Shift-JIS (as half-width katakana): UTF-8 is tried first.
  std::size_t length = 0;
  if (DecodeUtf8(bytes, out, length)) return {TextEncoding::Utf8, length, nullptr};
  auto forms = std::make_shared<ShiftJisForms>();
  if (DecodeShiftJis(bytes, out, length, *forms)) {
    if (forms->empty()) forms.reset();
    return {TextEncoding::ShiftJis, length, std::move(forms)};
  }
  Widen(bytes, out);
  return {TextEncoding::Latin1, bytes.size(), nullptr};
}

DecodedText DecodeSourceText(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  DecodedInto decoded = DecodeSourceText(bytes, text.data());
  text.resize(decoded.length);
  return {decoded.encoding, std::move(text), std::move(decoded.forms)};
}

std::ptrdiff_t EncodeText(std::u16string_view editorText, TextEncoding encoding, std::string& out,
                          const ShiftJisForms* forms) {
  std::u16string storage;
  return EncodeAsIs(TextToEncode(editorText, storage), encoding, out, forms);
}

bool TextEncoder::Encode(std::u16string_view editorText, std::string& out) {
  out.clear();
  return EncodeAsIs(TextToEncode(editorText, separators_), encoding_, out, nullptr) < 0;
}

}  // namespace tamso::text
