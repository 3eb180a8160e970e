#include "serial/serial_payload.h"

#include <gtest/gtest.h>

#include <string>

namespace tamso {
namespace {

TEST(RecordImage, ToldApartFromAProgramByItsFirstLine) {
  struct Case {
    std::string text;
    bool image;
  };
  const Case cases[] = {
      {"S00600004844521B\r\nS9030000FC\r\n", true},
      {"\r\n  \n\ts30D000100000000000003000000ee\n", true},  // blank lines, lower case
      {"S315000100000000000A17505249\r\n", true},             // damaged: the check will say so
      {"10 print \"S1\"\r\n", false},
      {"S1 = 5\r\n10 print S1\r\n", false},  // text without a number, then a program
      {"rem S0030000FC\n", false},
      {"S4\n", false},                   // too short for a count
      {"SX0300\n", false},
      {"S003000G\n", false},
      {"", false},
      {"\r\n\r\n", false},
      {"10 end\nS9030000FC\n", false},  // a record later on does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsRecordImage(c.text), c.image);
  }
}

TEST(RecordImage, RecordsGoOutTrimmedWithCrLf) {
  EXPECT_EQ(RecordsForSending("S9030000FC"), "S9030000FC\r\n");
  EXPECT_EQ(RecordsForSending("\n S0030000FC \r\n\r\n\ts9030000fc\t\rS9030000FC\n\n"),
            "S0030000FC\r\ns9030000fc\r\nS9030000FC\r\n");
  EXPECT_EQ(RecordsForSending(" \n\r\n"), "");
}

}  // namespace
}  // namespace tamso
