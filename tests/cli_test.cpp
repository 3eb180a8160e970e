// tamso-convert as a user runs it: real files, real processes, and srecord's
// srec_info as an independent reader of what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

// kExamples is the directory holding the example .kvb sources.
const std::string kConvert = TAMSO_CONVERT;
const std::string kExamples = TAMSO_EXAMPLES;

// The converter's path is put in front of the arguments, so callers pass only the options and
// files.
ProcessResult Convert(std::vector<std::string> args, const ProcessOptions& options = {}) {
  args.insert(args.begin(), kConvert);
  return RunProcess(args, options);
}

const std::string kFiveLines =
    "10 print \"Hello, world\"\r\n20 goto 10 ' loop\r\n\r\nrem no number\r\n30\tA=1\r\n";
const std::string kFiveLinesImage =
    "S315000100000000000A175052494E54202248656C6C74\r\n"
    "S311000100106F2C20776F726C6422000000D8\r\n"
    "S3150001001C000000140B474F544F20313020000000D4\r\n"
    "S3110001002C0000001E07413D3100000000ED\r\n"
    "S30D000100380000000003000000B6\r\n"
    "S70500000000FA\r\n";

// srec_info's verdict: its report, with a check that it warned of nothing
// but the header record, which the format leaves out.
std::string SrecInfo(const std::string& path) {
  // srec_info must exit 0 and warn only about the missing header record.
  const auto info = RunProcess({"srec_info", path});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.err, "srec_info: " + path + ": 1: warning: no header record\n");
  return info.out;
}

TEST(Convert, WritesTheOutputBesideTheSource) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", kFiveLines);
  const auto run = Convert({dir / "prog.kvb"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(dir / "prog.s"), kFiveLinesImage);
  // The range 010000 - 01003F is the 64 bytes traced in kFiveLinesImage.
  EXPECT_NE(SrecInfo(dir / "prog.s").find("Data:   010000 - 01003F"), std::string::npos);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.kvb", "prog.s"}));
}

TEST(Convert, OutputPathsAndStandardStreams) {
  TempDir dir;
  ::mkdir((dir / "my.dir").c_str(), 0755);
  // A source without an extension gets ".s" appended; the dot in "my.dir" is not taken as one.
  WriteFile(dir / "my.dir/prog", kFiveLines);
  ASSERT_EQ(Convert({dir / "my.dir/prog"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "my.dir/prog.s"), kFiveLinesImage);

  ASSERT_EQ(Convert({"-o", dir / "other.srec", dir / "my.dir/prog"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "other.srec"), kFiveLinesImage);

  const auto toStdout = Convert({"-o", "-", dir / "my.dir/prog"});
  EXPECT_EQ(toStdout.exitCode, 0);
  EXPECT_EQ(toStdout.out, kFiveLinesImage);

  ProcessOptions fromStdin;
  fromStdin.input = kFiveLines;
  // With "-" as the only source and no -o, the output goes to standard output.
  const auto piped = Convert({"-"}, fromStdin);
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.out, kFiveLinesImage);
  EXPECT_EQ(piped.err, "standard input:4: warning: no line number; line skipped\n");
}

TEST(Convert, AddressOption) {
  ProcessOptions source;
  source.input = "10 A\n";
  const auto hex = Convert({"-a", "$10000", "-"}, source);
  EXPECT_EQ(Convert({"-a", "65536", "-"}, source).out, hex.out);
  EXPECT_EQ(Convert({"-"}, source).out, hex.out);
  // The decimal 10000 is $2710, so both records carry 00002710 and 00002718 as their addresses.
  EXPECT_EQ(Convert({"-a", "10000", "-"}, source).out,
            "S30D000027100000000A034100006D\r\nS30D000027180000000003000000B0\r\n"
            "S70500000000FA\r\n");
  EXPECT_EQ(Convert({"-a", "0x10000", "-"}, source).out, hex.out);
  EXPECT_EQ(Convert({"--address=0X2710", "-"}, source).out, Convert({"-a", "10000", "-"}, source).out);
  // An address that is not valid is a usage error: nothing is converted.
  const auto invalid = Convert({"-a", "abc", "-"}, source);
  EXPECT_EQ(invalid.exitCode, 2);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err,
            "tamso-convert: not a valid address: 'abc' (give 0x and hexadecimal digits, or a "
            "decimal number)\nTry 'tamso-convert --help' for more information.\n");
}

TEST(Convert, WarningsQuietAndStrict) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\nnumberless\n5 B\n20 " + std::string(300, 'x') +
                                  "\n30 C\x1A" "D\n40 E\n");
  const auto loud = Convert({"-o", "-", dir / "prog.kvb"});
  EXPECT_EQ(loud.exitCode, 0);
  const std::string name = dir / "prog.kvb";
  EXPECT_EQ(loud.err,
            name + ":2: warning: no line number; line skipped\n" +
            name + ":3: warning: line number 5 does not ascend (the line before is 10)\n" +
            name + ":4: warning: line longer than 255 bytes; the rest of its text is not stored\n" +
            name + ":5: warning: end-of-text mark (0x1A): conversion stopped; later lines are not converted\n");

  const auto quiet = Convert({"-q", "-o", "-", dir / "prog.kvb"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, loud.out);

  // The old prog.s must survive every strict failure, including the one that writes to the default
  // output name.
  WriteFile(dir / "prog.s", "old");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--strict", dir / "prog.kvb"}, {"--strict", "-q", dir / "prog.kvb"},
           {"--strict", "-o", "-", dir / "prog.kvb"}}) {
    const auto strict = Convert(args);
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_EQ(strict.out, "");
    EXPECT_NE(strict.err.find("not written"), std::string::npos) << strict.err;
    EXPECT_EQ(ReadFile(dir / "prog.s"), "old");
  }
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.kvb", "prog.s"}));

  // Outputs that see each byte as it is written get none either: standard
  // output by its names, and a FIFO whose reader keeps what comes.
  for (const std::string output : {"/dev/stdout", "/proc/self/fd/1"}) {
    const auto strict = Convert({"--strict", "-o", output, dir / "prog.kvb"});
    EXPECT_EQ(strict.exitCode, 1) << output;
    EXPECT_EQ(strict.out, "") << output;
    EXPECT_NE(strict.err.find(output + ": error: not written"), std::string::npos) << strict.err;
  }
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  // cat reads the FIFO into fifo.got in the background. Opening a FIFO for reading blocks until a
  // writer opens it, so timeout bounds the wait if the converter never opens it; an empty fifo.got
  // shows that nothing was written.
  const auto throughFifo = RunProcess(
      {"sh", "-c", "timeout 60 cat \"$1\" >\"$2\" & \"$0\" --strict -o \"$1\" \"$3\"; status=$?; wait; exit $status",
       kConvert, dir / "out.fifo", dir / "fifo.got", dir / "prog.kvb"});
  EXPECT_EQ(throughFifo.exitCode, 1) << throughFifo.err;
  EXPECT_NE(throughFifo.err.find("not written"), std::string::npos) << throughFifo.err;
  EXPECT_EQ(ReadFile(dir / "fifo.got"), "");
  ::unlink((dir / "out.fifo").c_str());
  ::unlink((dir / "fifo.got").c_str());

  WriteFile(dir / "clean.kvb", "10 A\n20 B\n");
  EXPECT_EQ(Convert({"--strict", dir / "clean.kvb"}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "clean.s"));
}

// Each source that cannot be opened is named in its own error, the conversion goes on with the
// next one, and the exit code is 1 once any source has failed.
TEST(Convert, FailuresNameTheFileAndGoOnWithTheNextSource) {
  TempDir dir;
  WriteFile(dir / "good.kvb", "10 A\n");
  ::mkdir((dir / "folder").c_str(), 0755);
  const auto run = Convert({dir / "missing.kvb", dir / "folder", dir / "good.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, dir / "missing.kvb" + ": error: cannot open: No such file or directory\n" +
                         (dir / "folder") + ": error: cannot open: Is a directory\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "good.s"));

  const auto noDirectory = Convert({"-o", dir / "gone/x.s", dir / "good.kvb"});
  EXPECT_EQ(noDirectory.exitCode, 1);
  EXPECT_EQ(noDirectory.err,
            dir / "gone/x.s" + ": error: cannot create: No such file or directory\n");
}

// Without -o, the output for prog.s is prog.s itself, so the source would be replaced by its own
// output.
TEST(Convert, RefusesToReplaceItsSource) {
  TempDir dir;
  WriteFile(dir / "prog.s", "10 A\n");
  const auto run = Convert({dir / "prog.s"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, dir / "prog.s" + ": error: is the source itself; not replaced by its own output\n");
  EXPECT_EQ(ReadFile(dir / "prog.s"), "10 A\n");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.s"}));
}

TEST(Convert, AWriteFailingPartWayKeepsTheOldOutput) {
  TempDir dir;
  std::string source;
  for (int i = 1; i <= 20000; ++i) source += std::to_string(i) + " PRINT \"LINE\"\n";
  WriteFile(dir / "big.kvb", source);
  WriteFile(dir / "big.s", "old output");
  ProcessOptions limited;
  // When a write fails part way with EFBIG, the old output must stay as it was, with no temporary
  // file left beside it.
  limited.fileSizeLimit = 256 * 1024;  // the source itself is below the limit
  const auto run = Convert({dir / "big.kvb"}, limited);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, dir / "big.s" + ": error: cannot write: File too large\n");
  EXPECT_EQ(ReadFile(dir / "big.s"), "old output");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"big.kvb", "big.s"}));
}

TEST(Convert, UsageErrorsNameTheOffendingArgument) {
  struct Case { std::vector<std::string> args; std::string message; };
  // "-prog.kvb" is read as bundled short options, so the first unknown one is -p. "--ver" is a
  // prefix of two long options, so it is ambiguous.
  const std::vector<Case> cases = {
      {{}, "no SOURCE given"},
      {{"--verify"}, "no IMAGE given"},
      {{"--list", "-q"}, "no IMAGE given"},
      {{"-x", "a.kvb"}, "unknown option: -x"},
      {{"-prog.kvb"}, "unknown option: -p"},
      {{"-xq", "f"}, "unknown option: -x"},
      {{"-qx", "f"}, "unknown option: -x"},
      {{"--strict", "-qx", "f"}, "unknown option: -x"},
      {{"--frobnicate", "f"}, "unknown option: --frobnicate"},
      {{"--ver", "f"}, "ambiguous option: --ver (--verify, --version)"},
      {{"--quiet=yes", "f"}, "option takes no argument: --quiet"},
      {{"-a"}, "option requires an argument: -a"},
      {{"-qa"}, "option requires an argument: -a"},
      {{"f", "--output"}, "option requires an argument: --output"},
      {{"-o", "out.s", "a.kvb", "b.kvb"}, "-o takes one SOURCE only"},
      {{"--list", "-o", "out.kvb", "a.s", "b.s"}, "-o takes one IMAGE only"},
      {{"-", "-"}, "standard input (-) can be read only once"},
      {{"--verify", "-o", "out.kvb", "a.s"}, "-o goes with a conversion or --list; --verify writes no file"},
      {{"-o", "", "a.kvb"}, "an empty OUTPUT name (- is standard output)"},
      {{"--output=", "a.kvb"}, "an empty OUTPUT name (- is standard output)"},
      {{""}, "an empty SOURCE name"},
      {{"a.kvb", ""}, "an empty SOURCE name"},
      {{"--verify", ""}, "an empty IMAGE name"},
      {{"--force", "a.s"}, "--force goes with --list"},
      {{"--strict", "--verify", "a.s"}, "--strict goes with a conversion"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ProcessOptions here;
    here.workingDirectory = dir.path().string();
    const auto run = Convert(c.args, here);
    // Every usage error exits 2, prints the exact message followed by the --help hint, and creates
    // nothing in the working directory.
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "tamso-convert: " + c.message +
                           "\nTry 'tamso-convert --help' for more information.\n")
        << ::testing::PrintToString(c.args);
    EXPECT_TRUE(dir.Names().empty()) << ::testing::PrintToString(c.args);
  }
}

TEST(Convert, HelpAndVersion) {
  const auto help = Convert({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: tamso-convert", 0), 0u);
  for (const char* shown : {"-a, --address=ADDRESS", "-o, --output=OUTPUT", "0x8000",
                            "print no warnings and no notes", "--verify", "--list", "--force",
                            "--strict", "-V, --version"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  }
  std::size_t widest = 0;
  // Each line's width is measured from its start up to its newline, without counting the newline
  // itself.
  for (std::size_t at = 0, end; (end = help.out.find('\n', at)) != std::string::npos; at = end + 1) {
    widest = std::max(widest, end - at);
  }
  EXPECT_LE(widest, 80u) << "the help is to fit a terminal of 80 columns";
  EXPECT_EQ(Convert({"-h"}).out, help.out);
  const auto version = Convert({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("tamso-convert ", 0), 0u);
  // The version must contain exactly two dots, such as three dot-separated numbers.
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '.'), 2) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
  EXPECT_EQ(Convert({"-V"}).out, version.out);
}

// The stored size of a line's text, counted the long way.
std::size_t StoredSize(std::size_t textBytes) {
  // The length is the text plus one byte, padded until it is 3 modulo 4; 5 more bytes hold the
  // 4-byte line number and the length byte, so each line takes a multiple of 4. For example, 20
  // text bytes give a length of 23 and a total of 28.
  std::size_t length = textBytes + 1;
  while (length % 4 != 3) ++length;
  return 5 + length;
}

TEST(Convert, ALargeGeneratedSourcePassesSrecInfo) {
  TempDir dir;
  std::string source;
  std::size_t imageBytes = 0;
  for (int i = 1; i <= 60000; ++i) {
    // i % 40 varies the text length across all four padding residues.
    const std::string text = "PRINT \"ITEM " + std::to_string(i) + "\";" + std::string(i % 40, 'X');
    source += std::to_string(i) + " " + text + (i % 10 == 0 ? " ' note\r\n" : "\r\n");
    imageBytes += StoredSize(text.size() + (i % 10 == 0 ? 1 : 0));  // the blank before a comment stays
  }
  // The end line is a zero line number, a length byte of 3 and three zero bytes, 8 bytes in all.
  imageBytes += 8;  // end line
  WriteFile(dir / "big.kvb", source);
  ASSERT_EQ(Convert({"-a", "$100000", dir / "big.kvb"}).exitCode, 0);
  char range[64];
  // srec_info prints addresses as six hex digits, so the expected end is formatted with %06zX.
  std::snprintf(range, sizeof range, "Data:   100000 - %06zX", 0x100000 + imageBytes - 1);
  EXPECT_NE(SrecInfo(dir / "big.s").find(range), std::string::npos) << range;
}

TEST(Convert, ExamplesPassSrecInfo) {
  TempDir dir;
  for (const char* name : {"hello", "sjis", "squares"}) {
    const std::string source = kExamples + "/" + name + ".kvb";
    const std::string output = dir / (std::string(name) + ".s");
    const auto run = Convert({"-q", "-o", output, source});
    ASSERT_EQ(run.exitCode, 0) << name << ": " << run.err;
    SrecInfo(output);
  }
}

TEST(ReadBack, VerifyAndListOurOutput) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", kFiveLines);
  ASSERT_EQ(Convert({"-q", dir / "prog.kvb"}).exitCode, 0);
  const std::string image = dir / "prog.s";

  const auto verify = Convert({"--verify", image});
  EXPECT_EQ(verify.exitCode, 0);
  // The end line is not counted, so 6 records hold 3 stored lines.
  EXPECT_EQ(verify.out, image + ": 6 records, 3 stored lines, $00010000-$0001003F\n");
  EXPECT_EQ(verify.err, image + ":3: note: line 20: its text ends in blanks, which a new conversion trims\n");

  // Keywords come back in upper case, the comment is gone with its blank kept, and the tab after
  // 30 is listed as one space.
  const std::string listing = "10 PRINT \"Hello, world\"\n20 GOTO 10 \n30 A=1\n";
  const auto list = Convert({"--list", image});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out, listing);
  EXPECT_EQ(list.err, "");

  ASSERT_EQ(Convert({"--list", "-o", dir / "back.kvb", image}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "back.kvb"), listing);
  // The listing converts back to the same image but for the noted blank.
  ProcessOptions trimmed;
  trimmed.input = "10 PRINT \"Hello, world\"\n20 GOTO 10\n30 A=1\n";
  EXPECT_EQ(Convert({"-q", "-o", "-", dir / "back.kvb"}).out, Convert({"-"}, trimmed).out);
  EXPECT_NE(Convert({"-"}, trimmed).out, kFiveLinesImage);

  EXPECT_EQ(Convert({"--list", "-a", "$10000", image}).out, listing);
  const auto elsewhere = Convert({"--verify", "-a", "$20000", image});
  EXPECT_EQ(elsewhere.exitCode, 1);
  EXPECT_EQ(elsewhere.err, image + ": error: no data starts at the image's start $00020000\n");
}

TEST(ReadBack, ADamagedImageIsNotListedUnlessForced) {
  TempDir dir;
  std::string damaged = kFiveLinesImage;
  // The first "D8\r\n" is the second record's checksum; changing it to E8 makes that record
  // unreadable.
  damaged[damaged.find("D8\r\n")] = 'E';  // the second record's checksum
  WriteFile(dir / "bad.s", damaged);
  const std::string image = dir / "bad.s";
  const auto list = Convert({"--list", image});
  EXPECT_EQ(list.exitCode, 1);
  EXPECT_EQ(list.out, "");
  // The record's own error comes before what follows from it.
  EXPECT_EQ(list.err.substr(0, list.err.find('\n')), image + ":2: error: checksum is E8, should be D8");
  // The first record holds only $10000-$1000F, so the 23-byte line starting at $10000 runs into
  // the gap left by the unreadable record.
  EXPECT_NE(list.err.find(image + ":1: error: stored line at $00010000: length byte 23 runs into a gap at $00010010\n"),
            std::string::npos);

  // The first stored line is lost; the listing picks up at the next one.
  const auto forced = Convert({"--list", "--force", image});
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_EQ(forced.out, "20 GOTO 10 \n30 A=1\n");
  EXPECT_NE(forced.err.find(image + ":1: error: stored lines lost before line 20: $00010000-$0001001B, the record on line 1\n"),
            std::string::npos) << forced.err;

  std::string lateDamage = kFiveLinesImage;
  lateDamage.resize(lateDamage.find("S70500000000FA"));  // no termination
  WriteFile(image, lateDamage);
  const auto partial = Convert({"--list", "--force", image});
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_EQ(partial.out, "10 PRINT \"Hello, world\"\n20 GOTO 10 \n30 A=1\n");
  EXPECT_EQ(partial.err, image + ":5: error: no termination record (S7, S8 or S9) at the end\n");

  // --force with --verify and an address that is not valid are both usage errors, exit 2.
  EXPECT_EQ(Convert({"--verify", "--force", image}).exitCode, 2);
  EXPECT_EQ(Convert({"--verify", "-a", "nowhere", image}).exitCode, 2);
}

TEST(ReadBack, FilesWrittenBySrecCatVerifyAsTheSameImage) {
  TempDir dir;
  std::string source;
  for (int i = 1; i <= 500; ++i) {
    source += std::to_string(i * 10) + " print \"line " + std::to_string(i) + "\";" +
              std::string(static_cast<std::size_t>(i % 23), 'x') + "\n";
  }
  WriteFile(dir / "prog.kvb", source);
  ASSERT_EQ(Convert({dir / "prog.kvb"}).exitCode, 0);
  const auto ours = Convert({"--list", dir / "prog.s"});
  ASSERT_EQ(ours.exitCode, 0);
  // The offset -0x10000 puts the image's first byte at offset 0 of the binary file.
  ASSERT_EQ(RunProcess({"srec_cat", dir / "prog.s", "-offset", "-0x10000", "-o", dir / "prog.bin", "-binary"}).exitCode, 0);
  for (const auto& layout : std::vector<std::vector<std::string>>{
           {}, {"-line-length=30", "-address-length=4"}, {"-line-length=70", "-address-length=2"}}) {
    std::vector<std::string> command = {"srec_cat", dir / "prog.bin", "-binary", "-offset", "0x10000",
                                        "-execution-start-address=0", "-o", dir / "theirs.s"};
    command.insert(command.end(), layout.begin(), layout.end());
    ASSERT_EQ(RunProcess(command).exitCode, 0) << ::testing::PrintToString(layout);
    // Records laid out by srec_cat, with other line lengths and address widths, must verify
    // cleanly and list the same program as the converter's own image.
    const auto theirs = Convert({"--list", "--verify", dir / "theirs.s"});
    EXPECT_EQ(theirs.exitCode, 0) << theirs.err;
    EXPECT_EQ(theirs.out, ours.out) << ::testing::PrintToString(layout);
  }
}

}  // namespace
}  // namespace tamso
