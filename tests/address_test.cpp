// The destination address as tamso-convert takes it: every kind of text,
// in every mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert_run.h"
#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::Convert;
using testing::TempDir;
using testing::WriteFile;

// A case's firstAddress for texts of an address's form whose value lies
// outside the range: refused as out of range, not as malformed.
const char* const kOutOfRange = "out of range";

// Each case's text goes through five runs: a conversion to standard output in plain and in strict
// mode, a conversion to a file, a --verify and a --list. The expected outcome comes from
// firstAddress alone: nullptr means malformed, kOutOfRange means refused as out of range, and
// anything else is the eight hex digits the first record must carry.
TEST(Addresses, EveryKindOfAddressTextInEveryMode) {
  struct Case { const char* text; const char* firstAddress; };  // nullptr: not valid
  const std::vector<Case> cases = {
      {"$10000", "00010000"},     {"65536", "00010000"},      {"10000", "00002710"},
      {"   $1f", "0000001F"},     {"$FFFFFFFF", "FFFFFFFF"},  {"-1", "FFFFFFFF"},
      {"+8", "00000008"},         {"2147483647", "7FFFFFFF"}, {"-2147483647", "80000001"},
      {"$0000000000C", "0000000C"}, {"0x10", "00000010"},     {"0X8000", "00008000"},
      {"0xffffffff", "FFFFFFFF"}, {"0x0010000", "00010000"},   {"  0x1f", "0000001F"},
      {"", nullptr},              {"abc", nullptr},           {"$10000 ", nullptr},
      {"5 ", nullptr},            {"\t$10", nullptr},         {"-2147483648", kOutOfRange},
      {"2147483648", kOutOfRange}, {"-$10", nullptr},         {"$100000000", kOutOfRange},
      {"$", nullptr},             {"0x", nullptr},            {"0x-1", nullptr},
      {"0x100000000", kOutOfRange}, {"000", "00000000"},      {"1e3", nullptr},
      {"\xEF\xBC\x91", nullptr},  // a full-width 1
      {"4294967296", kOutOfRange}, {"+2147483648", kOutOfRange}, {"  -4294967295", kOutOfRange},
      {"0X1FFFFFFFF", kOutOfRange}, {"0x00000000100000000", kOutOfRange},
      {"99999999999999999999999", kOutOfRange},  // past 64 bits too
      {"4294967296x", nullptr},   {"0x100000000 ", nullptr},
  };
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n");
  // The image is written at the default start, which is $00010000 (cli_test shows -a $10000 giving
  // the same output as no -a).
  ASSERT_EQ(Convert({dir / "prog.kvb"}).exitCode, 0);
  const std::string image = dir / "prog.s";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("address '") + c.text + "'");
    // This compares pointers, not strings, so a case counts as out of range only when it uses
    // kOutOfRange itself.
    const bool outOfRange = c.firstAddress == kOutOfRange;
    const bool valid = c.firstAddress != nullptr && !outOfRange;
    // Strict mode must not change how an address is read: every case gets the same verdict with
    // and without --strict.
    for (const bool strict : {false, true}) {
      std::vector<std::string> args = {"-a", c.text, "-o", "-", dir / "prog.kvb"};
      if (strict) args.insert(args.begin(), "--strict");
      const auto run = Convert(args);
      EXPECT_EQ(run.exitCode, valid ? 0 : 2) << run.err;
      // An S3 record begins "S3", then two hex digits of byte count, then the eight-digit address,
      // so characters 4 to 11 are the first address; "S30D00010000..." gives "00010000".
      if (valid) { EXPECT_EQ(run.out.substr(4, 8), c.firstAddress); }
      if (valid) { EXPECT_EQ(run.err, ""); }
      if (!valid) { EXPECT_EQ(run.out, ""); }
      if (!valid && !outOfRange) {
        // rfind with position 0 only matches at the start, so this is a prefix test on the
        // message.
        EXPECT_EQ(run.err.rfind("tamso-convert: not a valid address: '", 0), 0u) << run.err;
      }
      if (outOfRange) {
        EXPECT_EQ(run.err, std::string("tamso-convert: address out of range: ") + c.text +
                               " (0x0 to 0xFFFFFFFF, or -2147483647 to 2147483647)\n"
                               "Try 'tamso-convert --help' for more information.\n");
      }
    }
    // Nothing is written where the address is not valid, in any mode.
    const auto toFile = Convert({"-a", c.text, "-o", dir / "out.s", dir / "prog.kvb"});
    EXPECT_EQ(toFile.exitCode, valid ? 0 : 2);
    EXPECT_EQ(std::filesystem::exists(dir / "out.s"), valid);
    const auto verify = Convert({"--verify", "-a", c.text, image});
    // Only texts naming $00010000, such as "65536" or "0x0010000", match the image's start; any
    // other valid address makes --verify and --list exit 1.
    const bool startsThere = valid && std::string(c.firstAddress) == "00010000";
    EXPECT_EQ(verify.exitCode, !valid ? 2 : startsThere ? 0 : 1) << verify.err;
    const auto list = Convert({"--list", "-a", c.text, "-o", dir / "list.kvb", image});
    EXPECT_EQ(list.exitCode, !valid ? 2 : startsThere ? 0 : 1) << list.err;
    EXPECT_EQ(std::filesystem::exists(dir / "list.kvb"), startsThere);
    // Both outputs are removed so that the next case's exists() checks start from nothing.
    std::filesystem::remove(dir / "out.s");
    std::filesystem::remove(dir / "list.kvb");
  }
}

}  // namespace
}  // namespace tamso
