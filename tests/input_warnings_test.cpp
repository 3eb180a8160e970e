// Input that the conversion cannot take whole, through tamso-convert as a
// user runs it: the output is what the input's readable part gives, and a
// warning says what was lost (an error under --strict, nothing under -q).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "utf16.h"

namespace tamso {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::Utf16;
using testing::WriteFile;

const std::string kConvert = TAMSO_CONVERT;

// Puts the converter's path in front of args, so callers pass only the arguments that follow the
// program name.
ProcessResult Convert(std::vector<std::string> args, const ProcessOptions& options = {}) {
  args.insert(args.begin(), kConvert);
  return RunProcess(args, options);
}

// Each case is judged against sameImageAs: the first test requires that source to convert with
// exit code 0 and empty standard error, then expects the same output bytes from source.
struct Case {
  std::string name;
  std::string source;
  std::string sameImageAs;  // a source that gives the same image without a word
  // The messages, each as ":LINE: warning: TEXT" after the file's name.
  std::vector<std::string> warnings;
};

std::vector<Case> Cases() {
  using namespace std::string_literals;
  const std::string program = "10 PRINT 1\r\n20 END\r\n";
  // 5000 blanks put whatever follows past the 4096-byte read cut named in the warnings; the cases
  // that lose only blanks or comment text there expect no warning at all.
  const std::string blanks(5000, ' ');
  const std::string utf16 = " bytes after it are not read (the text looks like UTF-16: save it as UTF-8 first)";
  // Worked counts: in "nul" the NUL is byte 9 of 21, leaving 11; little-endian UTF-16 has two mark
  // bytes and '1' before its first NUL (byte 3 of 42), leaving 38; big-endian starts with a NUL,
  // leaving 39 of 40; 4294967306 is 2^32 + 10, hence stored as 10.
  return {
      {"nul", "10 a\n20 b\0 30 c\n40 d\n"s, "10 a\n20 b\n",
       {":2: warning: NUL byte: the text ends here; the 11 bytes after it are not read"}},
      {"byte order mark", "\xEF\xBB\xBF" + program, program, {}},
      {"utf-16 little-endian", "\xFF\xFE"s + Utf16(program, false), "",
       {":1: warning: no line number; line skipped",
        ":1: warning: NUL byte: the text ends here; the 38" + utf16}},
      {"utf-16 big-endian", Utf16(program, true), "",
       {":1: warning: NUL byte: the text ends here; the 39" + utf16}},
      {"line number past 32 bits", "5 a\n4294967306 b\n", "5 a\n10 b\n",
       {":2: warning: line number 4294967306 does not fit in 32 bits; stored as 10"}},
      {"long comment", "10 PRINT 1 '" + std::string(5000, 'c') + "\n20 END\n", "10 PRINT 1 '\n20 END\n", {}},
      {"blank beyond the read cut", "10 PRINT 1" + blanks + "\n", "10 PRINT 1\n", {}},
      {"blanks and a comment beyond the read cut", "10 A" + blanks + "'B\n20 C\n", "10 A\n20 C\n", {}},
      {"text beyond the read cut", "40 C" + blanks + "D\n50 E\n", "40 C\n50 E\n",
       {":1: warning: line longer than 4096 bytes; its text past byte 4096 is not read"}},
      {"a line after 4096 blanks", "5 A\n" + blanks + "10 PRINT \"LOST\"\n", "5 A\n",
       {":2: warning: line longer than 4096 bytes; its text past byte 4096 is not read, "
        "and no line is stored"}},
  };
}

// Builds the expected standard error: the first "warning" in each line becomes severity and the
// file name goes in front. Every line passed must contain "warning", or find gives npos.
std::string Messages(const std::string& file, const std::vector<std::string>& lines,
                     const std::string& severity) {
  std::string text;
  for (std::string line : lines) {
    line.replace(line.find("warning"), 7, severity);
    text += file + line + "\n";
  }
  return text;
}

// The warnings of a source read through a pipe: its size does not tell how
// many bytes follow a NUL, and they are not read to count them.
std::vector<std::string> AsPiped(std::vector<std::string> warnings) {
  // Matches both the plural form ("the 11 bytes after it are not read") and the singular form
  // ("the byte after it is not read").
  const std::regex counted("the ([0-9]+ bytes|byte) after it (are|is) not read");
  for (auto& warning : warnings) warning = std::regex_replace(warning, counted, "the rest is not read");
  return warnings;
}

TEST(InputWarnings, TheOutputStaysAndAWarningSaysWhatWasLost) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "same.kvb", c.sameImageAs);
    // The warning-free source gives the reference output, written to standard output by "-o -".
    const auto same = Convert({"-o", "-", dir / "same.kvb"});
    ASSERT_EQ(same.exitCode, 0);
    ASSERT_EQ(same.err, "");

    WriteFile(dir / "prog.kvb", c.source);
    // With no -o the output lands beside the input as prog.s, which the next checks read.
    const auto run = Convert({dir / "prog.kvb"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, Messages(dir / "prog.kvb", c.warnings, "warning"));
    EXPECT_EQ(ReadFile(dir / "prog.s"), same.out);
    // srec_info must parse the written file and exit with 0.
    const auto info = RunProcess({"srec_info", dir / "prog.s"});
    EXPECT_EQ(info.exitCode, 0) << info.err;

    ProcessOptions fromPipe;
    fromPipe.input = c.source;
    // "-" reads standard input, and messages name it "standard input"; the byte count after a NUL
    // is not known there, hence AsPiped.
    const auto piped = Convert({"-"}, fromPipe);
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.out, same.out);
    EXPECT_EQ(piped.err, Messages("standard input", AsPiped(c.warnings), "warning"));

    // -q silences the warnings but leaves the output unchanged.
    const auto quiet = Convert({"-q", "-o", "-", dir / "prog.kvb"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, same.out);
  }
}

TEST(InputWarnings, StrictRefusesAndWritesNothing) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "prog.kvb", c.source);
    const auto run = Convert({"--strict", dir / "prog.kvb"});
    // Sources without warnings convert as usual under --strict and still write prog.s.
    if (c.warnings.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(std::filesystem::exists(dir / "prog.s"));
      continue;
    }
    EXPECT_EQ(run.exitCode, 1);
    // The last line of standard error is left out: rfind from size() - 2 skips the final newline
    // and finds the one before the last line, so the substring keeps every earlier line.
    EXPECT_EQ(run.err.substr(0, run.err.rfind('\n', run.err.size() - 2) + 1),
              Messages(dir / "prog.kvb", c.warnings, "error"));
    // A refused conversion leaves no output file behind: the directory holds only the source.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.kvb"}));
  }
}

}  // namespace
}  // namespace tamso
