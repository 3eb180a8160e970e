// tamso-convert's standard output reached by a name, and the source as its
// own standard output; and the forced listing of images that lost the record
// that reaches $FFFFFFFF or their first record, run as a user's shell would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

const std::string kConvert = TAMSO_CONVERT;

// `script` run by sh in `dir`, with $T the converter.
ProcessResult Shell(const TempDir& dir, const std::string& script) {
  // As the shell takes them, $0 is "sh", $1 is the directory and $2 is the converter; the cd makes
  // relative names in the script resolve inside dir.
  return RunProcess({"sh", "-c", "cd \"$1\" && T=\"$2\" && " + script, "sh", dir.path().string(), kConvert});
}

TEST(StandardOutputByName, AFileBehindItIsWrittenAtItsOffsetNotReplaced) {
  TempDir dir;
  WriteFile(dir / "p.kvb", "10 A\n20 B\n");
  // These are the reference records, written with -o -, for comparing with each name of standard
  // output.
  const std::string records = Shell(dir, "$T -q -o - p.kvb").out;
  ASSERT_NE(records, "");
  for (const std::string name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
    SCOPED_TRACE(name);
    // Output written between "echo H" and "echo F" must sit between them: the converter writes at
    // the shared offset instead of truncating the file. Under >> the line "kept" stays in front.
    const auto between = Shell(dir, "{ echo H; $T -q -o " + name + " p.kvb; echo F; } >c.s");
    EXPECT_EQ(between.exitCode, 0) << between.err;
    EXPECT_EQ(ReadFile(dir / "c.s"), "H\n" + records + "F\n");
    WriteFile(dir / "log.s", "kept\n");
    EXPECT_EQ(Shell(dir, "$T -q -o " + name + " p.kvb >>log.s").exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "log.s"), "kept\n" + records);
  }
  // A listing goes the same way.
  const auto listed = Shell(dir, "$T -q -o x.s p.kvb && { echo H; $T --list -o /dev/stdout x.s; } >l.kvb");
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(ReadFile(dir / "l.kvb"), "H\n10 A\n20 B\n");
}

// Every case appends standard output to the source itself, through -o -, through the default
// output of --list, or under --force. Each must exit 1, with both files unchanged.
TEST(StandardOutputByName, TheSourceAsStandardOutputIsRefusedInEveryMode) {
  TempDir dir;
  WriteFile(dir / "s.kvb", "10 A\n20 B\n");
  ASSERT_EQ(Shell(dir, "$T -q -o img.s s.kvb").exitCode, 0);
  const std::string program = ReadFile(dir / "s.kvb"), image = ReadFile(dir / "img.s");
  const std::string refused = ": error: standard output is the source itself; its own output is not written to it\n";
  struct Case {
    std::string command, file;
  };
  const std::vector<Case> cases = {
      {"$T -o - s.kvb >>s.kvb", "s.kvb"},
      {"$T -o - <s.kvb - >>s.kvb", "s.kvb"},
      {"$T --list -o - img.s >>img.s", "img.s"},
      {"$T --list img.s >>img.s", "img.s"},
      {"$T --list --force img.s >>img.s", "img.s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto run = Shell(dir, c.command);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(dir / "s.kvb"), program);
    EXPECT_EQ(ReadFile(dir / "img.s"), image);
  }
}

// The image of `program` at `address`, with the records whose line numbers
// (1-based) are in `lost` left out.
std::string ImageWithout(const TempDir& dir, const std::string& program, const std::string& address,
                         const std::string& lost) {
  WriteFile(dir / "w.kvb", program);
  // sed deletes the lines whose numbers are given in lost (for example "3"), which removes those
  // records from the image.
  const auto run = Shell(dir, "$T -q -a " + address + " -o - w.kvb | sed '" + lost + "d' >w-del.s");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The function returns the path of the damaged image, not its contents.
  return dir / "w-del.s";
}

// At $FFFFFFE8 the program runs past $FFFFFFFF, and the third record held $FFFFFFF8 to $00000007,
// 16 bytes across the wrap. The lines on either side must still be listed, and the gap reported
// once.
TEST(ForcedListing, AWrappingImageThatLostItsTopRecordListsEveryIntactLine) {
  TempDir dir;
  const std::string image = ImageWithout(dir, "10 A\n20 B\n30 CCCCCCC\n40 D\n", "0xFFFFFFE8", "3");
  // The test runs once with the start found from the image and once with it named by -a; both runs
  // must give the same result.
  for (const std::vector<std::string>& start : {std::vector<std::string>{}, {"-a", "0xFFFFFFE8"}}) {
    std::vector<std::string> args = {kConvert, "--list", "--force"};
    args.insert(args.end(), start.begin(), start.end());
    args.push_back(image);
    const auto listed = RunProcess(args);
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_EQ(listed.out, "10 A\n20 B\n40 D\n");
    EXPECT_EQ(listed.err, image + ":3: error: gap in the image: no data from $FFFFFFF8 to $00000007\n" + image +
                              ": error: stored lines lost between line 20 and line 40: $FFFFFFF8-$00000007, no "
                              "readable record holds them\n");
  }
  // --verify reports only the gap; the note about lost stored lines belongs to the listing.
  const auto verify = RunProcess({kConvert, "--verify", image});
  EXPECT_EQ(verify.err, image + ":3: error: gap in the image: no data from $FFFFFFF8 to $00000007\n");
}

TEST(ForcedListing, AnImageThatLostItsFirstRecordListsAsWithItsStartNamed) {
  TempDir dir;
  // Line 10's second record begins "ABCD" and "C", a length byte of 67, so
  // it reads as a stored line "1094861636 XYZ" whose padding holds lines 20
  // to 40.
  const std::string image =
      ImageWithout(dir, "10 PRINT 12345ABCDCXYZ\n20 PRINT 2\n30 PRINT 3\n40 PRINT 4\n50 PRINT 5\n", "0x10000", "1");
  // Without -a, the listing has to find the start from what remains; the result must equal the run
  // that names $10000.
  const auto found = RunProcess({kConvert, "--list", "--force", image});
  const auto named = RunProcess({kConvert, "--list", "--force", "-a", "0x10000", image});
  EXPECT_EQ(found.out, "20 PRINT 2\n30 PRINT 3\n40 PRINT 4\n50 PRINT 5\n") << found.err;
  EXPECT_EQ(named.out, found.out) << named.err;
  // Without --force, a damaged image is refused, and the message points to --force.
  const auto listed = RunProcess({kConvert, "--list", image});
  EXPECT_EQ(listed.exitCode, 1);
  EXPECT_NE(listed.err.find(image + ": error: not listed: the image has errors; --force lists what can be read\n"),
            std::string::npos)
      << listed.err;
}

TEST(Verify, OneRecordAndOneStoredLineAreCountedInTheSingular) {
  TempDir dir;
  // S30D counts 13 bytes: a 4-byte address, 8 data bytes and a checksum. The two data records
  // therefore cover $00010000-$0001000F, and the S7 makes three records.
  WriteFile(dir / "one.s", "S30D000100000000000A03410000A3\r\nS30D000100080000000003000000E6\r\nS70500000000FA\r\n");
  const auto verify = RunProcess({kConvert, "--verify", dir / "one.s"});
  EXPECT_EQ(verify.out, dir / "one.s" + ": 3 records, 1 stored line, $00010000-$0001000F\n") << verify.err;
}

TEST(Verify, RecordsAfterTheEndAreOneErrorAndAStrayS7DoesNotEndTheImage) {
  TempDir dir;
  const std::string image = "S30D000100000000000A03410000A3\r\nS30D000100080000000003000000E6\r\nS70500000000FA\r\n";
  WriteFile(dir / "twice.s", image + image + image);
  const auto twice = RunProcess({kConvert, "--verify", dir / "twice.s"});
  EXPECT_EQ(twice.err, dir / "twice.s" + ":4: error: 6 records after the termination record, lines 4-9\n");
  // The first record's type digit 3 turned 7: an error, and the rest is read.
  WriteFile(dir / "stray.s", "S70D000100000000000A03410000A3\r\n" + image.substr(image.find('\n') + 1));
  const auto stray = RunProcess({kConvert, "--list", "--force", "-a", "0x10000", dir / "stray.s"});
  EXPECT_EQ(stray.exitCode, 1);
  EXPECT_NE(stray.err.find(":1: error: S7 record holding 8 data bytes: a termination record holds none; the "
                           "records after it are read\n"),
            std::string::npos)
      << stray.err;
  // The real S7 at the end is still read, so no missing-termination error may appear.
  EXPECT_EQ(stray.err.find("termination record (S7"), std::string::npos) << stray.err;
}

TEST(Conversion, ASourceThatIsAnImageGetsAHint) {
  TempDir dir;
  WriteFile(dir / "p.kvb", "10 A\n");
  ASSERT_EQ(Shell(dir, "$T -q -o prog.s p.kvb").exitCode, 0);
  // Only the first line of the messages is compared: the hint comes before anything else that
  // converting an image produces.
  const auto mistaken = Shell(dir, "$T -o x.s prog.s");
  EXPECT_EQ(mistaken.err.substr(0, mistaken.err.find('\n') + 1),
            "prog.s:1: warning: looks like an S-record image, not a program text; --list prints the program an "
            "image holds\n");
  EXPECT_EQ(Shell(dir, "$T -o y.s p.kvb").err, "");  // a program text gets none
}

}  // namespace
}  // namespace tamso
