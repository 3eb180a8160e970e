#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <random>
#include <string>
#include <vector>

#include "convert/normalise.h"
#include "reference_codec.h"

namespace tamso {
namespace {

TEST(NormaliseLine, UpperCasesOutsideLiteralsAndCutsComments) {
  struct Case { std::string line, normalised; };
  for (const auto& [line, normalised] : {
           Case{"10 print \"Hello, world\"", "10 PRINT \"Hello, world\""},
           Case{"20 goto 10 ' loop", "20 GOTO 10 "},
           Case{"30 a$=\"it's\"", "30 A$=\"it's\""},
           Case{"40 print \"abc", "40 PRINT \"abc"},
           Case{"'whole line", ""},
           Case{"50 x=1:'note", "50 X=1:"},
           Case{"60 ?\"a\";b;\"c\"", "60 ?\"a\";B;\"c\""},
           Case{"70 rem lower", "70 REM LOWER"},
           Case{"80 @[]^_`{|}~", "80 @[]^_`{|}~"},  // only a to z change
           Case{"90 = 1 + 2", "90 = 1 + 2"},
           // byte by byte: a Shift-JIS trailing byte in a..z changes outside a literal
           Case{"100 \x83h \"\x83h\"", "100 \x83H \"\x83h\""},
       }) {
    EXPECT_EQ(NormaliseLine(line), normalised) << line;
  }
}

TEST(NormaliseLine, EndsAtTheFirstNul) {
  using namespace std::string_literals;
  EXPECT_EQ(NormaliseLine("10 a\0b"s), "10 A");
  EXPECT_EQ(NormaliseLine("10 \"a\0b\" c"s), "10 \"a");
}

TEST(NormaliseLine, KeepsAtMost255Bytes) {
  const std::string full(255, 'a');
  EXPECT_EQ(NormaliseLine(full), std::string(255, 'A'));
  for (std::size_t size : {256, 257, 300}) {
    EXPECT_EQ(NormaliseLine(std::string(size, 'b')), std::string(255, 'B')) << size;
  }
  // An apostrophe after the 255th byte has no effect.
  EXPECT_EQ(NormaliseLine(std::string(255, 'c') + "'x"), std::string(255, 'C'));
}

TEST(NormaliseLineInto, TellsWhenTheCutDroppedProgramText) {
  std::string out;
  EXPECT_FALSE(NormaliseLineInto("10 A", out));
  EXPECT_FALSE(NormaliseLineInto(std::string(255, 'x'), out));
  EXPECT_TRUE(NormaliseLineInto(std::string(256, 'x'), out));
  EXPECT_EQ(out.size(), 255u);
  // The comment started inside the kept bytes: only comment text was lost.
  EXPECT_FALSE(NormaliseLineInto("10 A ' " + std::string(300, 'z'), out));
  EXPECT_EQ(out, "10 A ");
  // An apostrophe inside a literal starts no comment.
  EXPECT_TRUE(NormaliseLineInto("10 \"'\"" + std::string(300, 'z'), out));
}

// Both of the core's paths, the 16-byte one and the portable one, against
// the plain byte-by-byte reference: text, cut, and the TAB-or-mark flag.
void ExpectLikeReference(std::string_view line) {
  const reference::Normalised expected = reference::Normalise(line);
  const bool tabOrMark = expected.text.find_first_of("\t\x1A") != std::string::npos;
  NormalisedLine vector, portable;
  NormaliseLine(line, vector);
  NormaliseLinePortably(line, portable);
  for (const auto* out : {&vector, &portable}) {
    const char* path = out == &vector ? "16 bytes at a time" : "portable";
    ASSERT_EQ(out->text(), expected.text) << path << ", line of " << line.size() << " bytes: "
                                          << ::testing::PrintToString(std::string(line));
    ASSERT_EQ(out->cut(), expected.cut) << path << ", line of " << line.size() << " bytes";
    ASSERT_EQ(out->holdsTabOrMark(), tabOrMark) << path << ", line of " << line.size() << " bytes";
  }
  std::string text;
  ASSERT_EQ(NormaliseLineInto(line, text), expected.cut);
  ASSERT_EQ(text, expected.text);
}

// A base line of `size` bytes: lower-case letters, digits and blanks, so
// that every byte left alone or upper-cased shows.
std::string BaseLine(std::size_t size) {
  static constexpr std::string_view kPattern = "10 print abc xyz`{@[ 0123456789 ";
  std::string line;
  while (line.size() < size) line += kPattern;
  line.resize(size);
  return line;
}

// Each special byte at each offset around the 16-byte blocks, in lines of
// the lengths around those blocks and around the 255-byte cut.
TEST(NormaliseLine, EveryPathGivesTheReferenceBytesForEdgeLines) {
  const std::vector<char> specials = {'"', '\'', '\t', '\x1A', '\0', '\x80', '\xFF',
                                      'a', 'z', 'A', '`', '{', ' '};
  const std::vector<std::size_t> offsets = {0, 1, 14, 15, 16, 17, 30, 31, 32, 33, 47, 48,
                                            239, 240, 253, 254, 255, 256};
  const std::vector<std::size_t> sizes = {1, 2, 15, 16, 17, 18, 31, 32, 33, 34, 48, 49,
                                          254, 255, 256, 257, 4096, 4097};
  for (std::size_t size : sizes) {
    ExpectLikeReference(BaseLine(size));
    for (std::size_t offset : offsets) {
      if (offset >= size) continue;
      for (char special : specials) {
        std::string line = BaseLine(size);
        line[offset] = special;
        ExpectLikeReference(line);
        // The same byte after a literal opened at the start: the literal's
        // state must carry from block to block.
        line[0] = '"';
        ExpectLikeReference(line);
      }
    }
  }
}

// A quote and a second byte at every pair of offsets, in every length up to
// three blocks: literals that open and close in and across blocks, and the
// last, overlapping block of a line that does not fill its blocks.
TEST(NormaliseLine, EveryPathGivesTheReferenceBytesForQuotesAtAnyOffsets) {
  for (std::size_t size = 1; size <= 48; ++size) {
    for (std::size_t quote = 0; quote < size; ++quote) {
      for (std::size_t other = 0; other < size; ++other) {
        for (char second : {'"', '\'', '\0', '\t'}) {
          std::string line = BaseLine(size);
          line[quote] = '"';
          line[other] = second;
          ExpectLikeReference(line);
        }
      }
    }
  }
}

TEST(NormaliseLine, EveryPathGivesTheReferenceBytesForLiteralsLeftOpen) {
  for (std::size_t size : {20, 40, 254, 255, 256, 300}) {
    // An unterminated literal: lower case stays to the end, an apostrophe in
    // it starts no comment.
    std::string line = "10 a=\"" + BaseLine(size);
    line[size / 2] = '\'';
    ExpectLikeReference(line);
    // Literals open and close many times: quote, letters, quote, ...
    std::string many = "10 ";
    while (many.size() < size) many += "\"ab'\" cd ";
    ExpectLikeReference(many);
  }
}

// Random lines of the bytes that matter, of all lengths around the cut.
TEST(NormaliseLine, EveryPathGivesTheReferenceBytesForRandomLines) {
  static constexpr std::string_view kBytes = "aAzZ09 \"\"'\t\x1A\x80\xFF`{";
  std::mt19937 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::size_t size = random() % 300;
    std::string line(size, 'a');
    for (char& c : line) c = random() % 8 == 0 ? kBytes[random() % kBytes.size()] : 'a' + random() % 26;
    if (random() % 16 == 0 && size > 0) line[random() % size] = '\0';
    ExpectLikeReference(line);
  }
}

// A line is read only within its bytes: the 16-byte path takes a view that
// ends where a page ends, the next page inaccessible.
TEST(NormaliseLine, ReadsNothingPastTheEndOfTheLine) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* const map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* const guard = static_cast<char*>(map) + page;
  ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
  for (std::size_t size = 0; size <= 300; ++size) {
    const std::string line = BaseLine(size);
    char* const start = guard - size;
    std::memcpy(start, line.data(), size);
    NormalisedLine out;
    NormaliseLine(std::string_view(start, size), out);  // a fault would end the test
    EXPECT_EQ(out.text(), reference::Normalise(line).text) << size;
  }
  ::munmap(map, 2 * page);
}

}  // namespace
}  // namespace tamso
