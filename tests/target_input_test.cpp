// The pieces that read what the target says: the text matcher fed in
// pieces, the bounded tail, and the terminal's CR and LF maps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serial/monitor.h"
#include "serial/target_input.h"

namespace tamso {
namespace {

// Fed in every split into pieces, a text is found exactly where a plain
// search of the whole finds it first.
TEST(TextWatch, FindsTheFirstOccurrenceAcrossPieces) {
  struct Case {
    std::string text;
    std::string stream;
  };
  const Case cases[] = {
      {">", "banner\r\n> "},
      {"OK", "OOOK"},
      {"aab", "aaaab"},
      {"abab", "ababcabababab"},
      {"\x13", std::string("a\x13" "b")},
      {"ERROR", "ERRERRORX"},
      {"xyz", "no such thing here"},
      {"aa", "a"},
  };
  for (const auto& c : cases) {
    const std::size_t expected = c.stream.find(c.text);
    for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
      SCOPED_TRACE(c.text + " in " + c.stream + ", pieces of " + std::to_string(piece));
      TextWatch watch(c.text);
      std::size_t found = std::string::npos;
      for (std::size_t at = 0; at < c.stream.size() && found == std::string::npos; at += piece) {
        const std::size_t end = watch.Feed(std::string_view(c.stream).substr(at, piece));
        if (end != std::string_view::npos) found = at + end - c.text.size();
      }
      EXPECT_EQ(found, expected);
    }
  }
}

TEST(ByteTail, KeepsTheLastBytesAndCountsAll) {
  ByteTail tail(4);
  tail.Add("ab");
  EXPECT_EQ(tail.bytes(), "ab");
  tail.Add("cde");
  EXPECT_EQ(tail.bytes(), "bcde");
  tail.Add("0123456789");
  EXPECT_EQ(tail.bytes(), "6789");
  EXPECT_EQ(tail.count(), 15u);
}

TEST(LineEndMap, MapsAsPicocomNamesIt) {
  struct Case {
    std::string names;
    std::optional<std::string> mapped;  // of "a\rb\nc\r\n"; nothing: refused
  };
  const Case cases[] = {
      {"", std::string("a\rb\nc\r\n")},
      {"crlf", std::string("a\nb\nc\n\n")},
      {"crcrlf", std::string("a\r\nb\nc\r\n\n")},
      {"igncr", std::string("ab\nc\n")},
      {"lfcr", std::string("a\rb\rc\r\r")},
      {"lfcrlf", std::string("a\rb\r\nc\r\r\n")},
      {"ignlf", std::string("a\rbc\r")},
      {"igncr,lfcrlf", std::string("ab\r\nc\r\n")},
      {"crlf,igncr", std::nullopt},
      {"crlf,", std::nullopt},
      {"cr", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    const auto map = ParseLineEndMap(c.names);
    ASSERT_EQ(map.has_value(), c.mapped.has_value());
    if (map) {
      EXPECT_EQ(MapLineEnds(*map, "a\rb\nc\r\n"), *c.mapped);
    }
  }
}

}  // namespace
}  // namespace tamso
