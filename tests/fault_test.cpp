// tamso-convert under faults: bad places to write, odd sources, huge input,
// and being killed while it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::AsNobody;
using testing::ProcessOptions;
using testing::ReadFile;
using testing::RunProcess;
using testing::StartProcess;
using testing::WaitForProcess;
using testing::TempDir;
using testing::WriteFile;

// Path of the program under test, taken from the TAMSO_CONVERT macro, which the build has to
// define for this file to compile; every run in this file starts the program by this path.
const std::string kConvert = TAMSO_CONVERT;

// The arguments are taken by value so the program path can be put in front of them; the run gets
// no ProcessOptions, so it has no input, no preloaded shim and no limits.
testing::ProcessResult Convert(std::vector<std::string> args) {
  args.insert(args.begin(), kConvert);
  return RunProcess(args);
}

std::string Program(int lines) {
  std::string source;
  for (int i = 1; i <= lines; ++i) {
    source += std::to_string(i) + " print \"line " + std::to_string(i) + "\":a=a+" +
              std::to_string(i) + " ' count\r\n";
  }
  return source;
}

// Naming an existing directory as the output must fail with exit 1 and the system's reason, and
// the directory must be left empty, so no temporary may be left inside it.
TEST(Faults, OutputThatIsADirectory) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n");
  ::mkdir((dir / "out").c_str(), 0755);
  // The -o path is the directory itself, not a file inside it.
  const auto run = Convert({"-o", dir / "out", dir / "prog.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, dir / "out" + ": error: cannot create: Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

// Fills a 128 KiB file system with a 20000-line source's image: the write must fail with ENOSPC,
// the old file must keep its content and be the only name left there.
TEST(Faults, AFullDiskKeepsTheOldOutput) {
  TempDir dir;
  const std::string disk = dir / "disk";
  ::mkdir(disk.c_str(), 0755);
  // Mounting tmpfs needs privilege; without it the test is skipped before anything is written.
  if (::mount("tamso-test", disk.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  WriteFile(dir / "big.kvb", Program(20000));
  WriteFile(disk + "/big.s", "old output");
  const auto run = Convert({"-o", disk + "/big.s", dir / "big.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, disk + "/big.s: error: cannot write: No space left on device\n");
  EXPECT_EQ(ReadFile(disk + "/big.s"), "old output");
  // Collects the names on the small disk so that a temporary left behind beside big.s would show
  // up.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(disk)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"big.s"}));
  ::umount(disk.c_str());
}

// Opening a FIFO blocks until both ends are open, so the writer runs on its own thread, started
// before the conversion opens the FIFO to read and joined only after the conversion has ended.
TEST(Faults, SourceFromAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.kvb").c_str(), 0644), 0);
  std::thread writer([&] { WriteFile(dir / "pipe.kvb", "10 A\n20 B\n"); });
  const auto run = Convert({"-o", dir / "out.s", dir / "pipe.kvb"});
  writer.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(dir / "out.s"),
            "S30D000100000000000A03410000A3\r\nS30D00010008000000140342000090\r\n"
            "S30D000100100000000003000000DE\r\nS70500000000FA\r\n");
}

// Checks an image with the srec_info tool: it must exit 0, and its one message must be the warning
// about a missing header record, as the images here carry none.
void ExpectSrecInfoAccepts(const std::string& path) {
  const auto info = RunProcess({"srec_info", path});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.err, "srec_info: " + path + ": 1: warning: no header record\n");
}

// The line a text's end is on: line breaks are CR LF, a lone CR or a lone LF.
std::size_t LineAtEnd(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') ++line;
    // Skipping the LF of a CR LF pair keeps it from counting as a second break.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return line;
}

TEST(Faults, HundredMebibytesOfRandomBytes) {
  TempDir dir;
  // A fixed seed makes the bytes, and so the expected images, the same on every run.
  std::mt19937_64 random(6);
  // 100 << 20 is 104857600 bytes, a multiple of 8, so the 8-byte copies below fill it exactly and
  // never run past its end.
  std::string bytes(100u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&bytes[i], &word, 8);
  }
  // No NUL and no end-of-text mark: either would stop the conversion within
  // the first few hundred bytes.
  std::replace(bytes.begin(), bytes.end(), '\0', '1');
  std::replace(bytes.begin(), bytes.end(), '\x1A', '2');
  WriteFile(dir / "random.bin", bytes);
  // -q is passed here, and not for the NUL run below, whose last message is checked.
  const auto run = Convert({"-q", "-o", dir / "random.s", dir / "random.bin"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The whole image's size is the yardstick for the part converted before the NUL.
  const std::size_t wholeImage = ReadFile(dir / "random.s").size();
  EXPECT_GT(wholeImage, 8u << 20);  // a line in 13 starts with a digit
  ExpectSrecInfoAccepts(dir / "random.s");

  // One NUL 60 MiB in: what comes before it converts as if it were all, and
  // the last message names the NUL's line and the bytes it left unread.
  const std::size_t nul = 60u << 20;
  // The replacements above left no NUL, so this byte at offset 62914560 is the only one.
  bytes[nul] = '\0';
  // before.bin holds exactly the nul bytes in front of the NUL, the reference that nul.s must
  // equal.
  WriteFile(dir / "nul.bin", bytes);
  WriteFile(dir / "before.bin", bytes.substr(0, nul));
  const auto withNul = Convert({"-o", dir / "nul.s", dir / "nul.bin"});
  EXPECT_EQ(withNul.exitCode, 0);
  // The search starts at size() - 2 to pass over the final newline and find the one ending the
  // message before; npos + 1 is 0, so a single message is taken whole.
  const std::string last = withNul.err.substr(withNul.err.rfind('\n', withNul.err.size() - 2) + 1);
  // The line number is that of the text's end just before the NUL, and the unread count is
  // 104857600 - 62914560 - 1 = 41943039.
  EXPECT_EQ(last, dir / "nul.bin" + ":" + std::to_string(LineAtEnd(std::string_view(bytes).substr(0, nul))) +
                      ": warning: NUL byte: the text ends here; the " +
                      std::to_string(bytes.size() - nul - 1) + " bytes after it are not read\n");
  const auto before = Convert({"-q", "-o", dir / "before.s", dir / "before.bin"});
  EXPECT_EQ(before.exitCode, 0);
  const std::string image = ReadFile(dir / "nul.s");
  // 60 of the 100 MiB precede the NUL, so its image should be well over half the whole one.
  EXPECT_GT(image.size(), wholeImage / 2);  // the 60 MiB before the NUL were converted
  // EXPECT_TRUE on == keeps a mismatch from printing two images of many mebibytes each.
  EXPECT_TRUE(image == ReadFile(dir / "before.s"));
  ExpectSrecInfoAccepts(dir / "nul.s");
}

// One line of 9 + 1048576 bytes followed by a normal one: the long line is cut and reported once,
// and the conversion still succeeds.
TEST(Faults, AMebibyteLongLine) {
  TempDir dir;
  WriteFile(dir / "long.kvb", "10 print " + std::string(1u << 20, 'a') + "\n20 end\n");
  // -o - sends the image to standard output, so it is read back from run.out.
  const auto run = Convert({"-o", "-", dir / "long.kvb"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, dir / "long.kvb" + ":1: warning: line longer than 255 bytes; the rest of its text is not stored\n");
  // The stored line holds 252 bytes of text and three NULs: L = 255.
  EXPECT_EQ(run.out.substr(0, 26), "S315000100000000000AFF5052");
  // The image is written to a file only so srec_info can check it.
  WriteFile(dir / "long.s", run.out);
  ExpectSrecInfoAccepts(dir / "long.s");
}

// --- addresses -------------------------------------------------------------

TEST(Addresses, EveryKindOfAddressTextInEveryMode) {
  // Each address text with the first address it must produce, shown as the 8 hex digits of the
  // first S3 record.
  struct Case { const char* text; const char* firstAddress; };  // nullptr: not valid
  const std::vector<Case> cases = {
      {"$10000", "00010000"},     {"65536", "00010000"},      {"10000", "00002710"},
      {"   $1f", "0000001F"},     {"$FFFFFFFF", "FFFFFFFF"},  {"-1", "FFFFFFFF"},
      {"+8", "00000008"},         {"2147483647", "7FFFFFFF"}, {"-2147483647", "80000001"},
      {"$0000000000C", "0000000C"}, {"0x10", "00000010"},     {"0X8000", "00008000"},
      {"0xffffffff", "FFFFFFFF"}, {"0x0010000", "00010000"},
      {"", nullptr},              {"abc", nullptr},           {"$10000 ", nullptr},
      {"5 ", nullptr},            {"\t$10", nullptr},         {"-2147483648", nullptr},
      {"2147483648", nullptr},    {"-$10", nullptr},          {"$100000000", nullptr},
      {"$", nullptr},             {"0x", nullptr},            {"0x-1", nullptr},
      {"0x100000000", nullptr},   {"000", "00000000"},        {"1e3", nullptr},
      {"\xEF\xBC\x91", nullptr},  // a full-width 1
  };
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n");
  // With no -o the conversion writes prog.s beside the source; that image, made at the default
  // address, is what --verify and --list read below.
  ASSERT_EQ(Convert({dir / "prog.kvb"}).exitCode, 0);
  const std::string image = dir / "prog.s";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("address '") + c.text + "'");
    const bool valid = c.firstAddress != nullptr;
    // Every text is tried with and without --strict, and both modes must agree.
    for (const bool strict : {false, true}) {
      std::vector<std::string> args = {"-a", c.text, "-o", "-", dir / "prog.kvb"};
      if (strict) args.insert(args.begin(), "--strict");
      const auto run = Convert(args);
      // An address that is not valid is a usage error, exit 2, unlike the exit 1 of failures met
      // while working.
      EXPECT_EQ(run.exitCode, valid ? 0 : 2) << run.err;
      // In an S3 record, characters 0-1 are the type and 2-3 the byte count, so 4-11 are the
      // address: "S30D00010000..." gives "00010000".
      if (valid) { EXPECT_EQ(run.out.substr(4, 8), c.firstAddress); }
      if (valid) { EXPECT_EQ(run.err, ""); }
      if (!valid) { EXPECT_EQ(run.out, ""); }
      if (!valid) {
        // rfind with position 0 is a starts-with test: the message must begin with this text.
        EXPECT_EQ(run.err.rfind("tamso-convert: not a valid address: '", 0), 0u) << run.err;
      }
    }
    // Nothing is written where the address is not valid, in any mode.
    const auto toFile = Convert({"-a", c.text, "-o", dir / "out.s", dir / "prog.kvb"});
    EXPECT_EQ(toFile.exitCode, valid ? 0 : 2);
    // The output file must exist after a valid address and must not exist after one that is not
    // valid.
    EXPECT_EQ(std::filesystem::exists(dir / "out.s"), valid);
    const auto verify = Convert({"--verify", "-a", c.text, image});
    // The test expects prog.s to start at 00010000, so only texts that resolve there may verify or
    // list it cleanly.
    const bool startsThere = valid && std::string(c.firstAddress) == "00010000";
    // Verify exits 2 on a bad address, 0 when the image starts there, 1 when it is found
    // elsewhere.
    EXPECT_EQ(verify.exitCode, !valid ? 2 : startsThere ? 0 : 1) << verify.err;
    const auto list = Convert({"--list", "-a", c.text, "-o", dir / "list.kvb", image});
    EXPECT_EQ(list.exitCode, !valid ? 2 : startsThere ? 0 : 1) << list.err;
    // The listing file is created only when the listing succeeds.
    EXPECT_EQ(std::filesystem::exists(dir / "list.kvb"), startsThere);
    // Removing both outputs lets the exists checks of the next case start from nothing.
    std::filesystem::remove(dir / "out.s");
    std::filesystem::remove(dir / "list.kvb");
  }
}

// --- the file system's edges ---------------------------------------------

const std::string kShim = FAULT_SHIM;

// Where the file system has no unnamed files (O_TMPFILE), the temporary is
// a named file beside the output: the shim takes O_TMPFILE away.
void Preload(ProcessOptions& options);
// Preload is only declared above and defined further down, so this can run before its definition;
// it is called first so the shim is loaded before its switch is set.
void WithoutUnnamedFiles(ProcessOptions& options) {
  Preload(options);
  options.environment.push_back({"TAMSO_SHIM_NO_TMPFILE", "1"});
}

// The two ways tamso-convert makes its temporary; each file test here runs once with each.
struct TemporaryKind {
  const char* name;
  bool named;
};
// The unnamed kind comes first; `named` is the flag the killed-run test uses to decide whether a
// leftover .tamso- file is to be cleared.
const std::vector<TemporaryKind> kTemporaryKinds = {{"unnamed temporary", false},
                                                    {"named temporary", true}};

// The unnamed kind runs with plain options and so depends on the test directory's file system
// offering O_TMPFILE; the named kind preloads the shim that refuses it.
ProcessOptions For(const TemporaryKind& kind) {
  ProcessOptions options;
  if (kind.named) WithoutUnnamedFiles(options);
  return options;
}

// Only the directory's own entries, by file name and with no recursion; directory_iterator without
// an error_code throws when the directory is missing, which is why the caller at 856 checks first.
std::set<std::string> NamesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The reference image of a source, made by feeding it through standard input with "-"; only
// standard output is returned and the exit status is not checked, so file and standard-input runs
// are compared with each other.
std::string ImageOf(const std::string& source) {
  ProcessOptions input;
  input.input = source;
  return RunProcess({kConvert, "-q", "-"}, input).out;
}

TEST(Files, ClosedStandardDescriptorsTakeNoFile) {
  TempDir dir;
  std::string source;
  // 6000 lines, half of them without a number, so the warnings pass 64 KiB of standard error, more
  // than a Linux pipe holds by default.
  for (int i = 1; i <= 3000; ++i) source += std::to_string(i) + " A\nno number\n";
  WriteFile(dir / "w.kvb", source);
  const std::string image = ImageOf(source);
  // `closed` lists the descriptors shut before the program starts; a file the program opens next
  // could get one of those numbers.
  struct Case { std::vector<int> closed; std::vector<std::string> args; int exitCode; std::string err; };
  const std::vector<Case> cases = {
      {{1, 2}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      {{2}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      {{0, 1, 2}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      {{1}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},  // over 64 KiB of warnings
      {{0}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      // A closed standard input reads as a closed one, not as an empty text.
      {{0}, {"-o", dir / "out.s", "-"}, 1, "standard input: error: cannot read: Bad file descriptor\n"},
  };
  // out.s is reset to "old" each time, so an image left by an earlier case cannot pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.closed) + " " + ::testing::PrintToString(c.args));
    WriteFile(dir / "out.s", "old");
    ProcessOptions options;
    options.closedDescriptors = c.closed;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kConvert);
    const auto run = RunProcess(args, options);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // Standard error is only checked when descriptor 2 was left open to the test.
    if (std::count(c.closed.begin(), c.closed.end(), 2) == 0) {
      // Each successful run must have written all its warnings, over 64 KiB; the failing
      // standard-input case writes only its error.
      EXPECT_EQ(run.err.size() > 64 * 1024, c.exitCode == 0) << run.err.substr(0, 200);
      if (c.exitCode != 0) { EXPECT_EQ(run.err, c.err); }
    }
    // An exact image shows that no warnings were written into out.s through a reused descriptor,
    // and a failed run must leave "old".
    EXPECT_EQ(ReadFile(dir / "out.s"), c.exitCode == 0 ? image : "old");
    // Only the source and the output may be in the directory, so no temporary is left.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"w.kvb", "out.s"}));
  }
}

// Each mode, --help and --version included, must notice a failed write to standard output and say
// why.
TEST(Files, StandardOutputIsCheckedInEveryMode) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n20 B\n");
  ASSERT_EQ(Convert({dir / "prog.kvb"}).exitCode, 0);
  const std::string image = dir / "prog.s";
  const std::vector<std::vector<std::string>> modes = {
      {"-o", "-", dir / "prog.kvb"}, {"-"}, {"--strict", "-o", "-", dir / "prog.kvb"},
      {"--verify", image},           {"--list", image}, {"--list", "--verify", image},
      {"--help"},                    {"--version"}};
  struct Target { const char* name; std::string file; std::vector<int> closed; const char* reason; };
  // /dev/full fails every write with ENOSPC, and a closed descriptor 1 gives EBADF; reason nullptr
  // marks the file target that must succeed.
  const std::vector<Target> targets = {
      {"a full disk", "/dev/full", {}, "No space left on device"},
      {"a closed descriptor", "", {1}, "Bad file descriptor"},
      {"a file", dir / "out.txt", {}, nullptr},
  };
  for (const auto& mode : modes) {
    for (const auto& target : targets) {
      SCOPED_TRACE(::testing::PrintToString(mode) + " to " + target.name);
      ProcessOptions options;
      // Input is given for the "-" mode; the other modes read their own files.
      options.input = "10 A\n20 B\n";
      options.outputFile = target.file;
      options.closedDescriptors = target.closed;
      std::vector<std::string> args = mode;
      args.insert(args.begin(), kConvert);
      const auto run = RunProcess(args, options);
      // Writing to a real file must succeed and leave it not empty.
      if (!target.reason) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(ReadFile(target.file).empty());
        continue;
      }
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.err, std::string("standard output: error: cannot write: ") + target.reason + "\n");
    }
  }
}

// With --strict and -o -, standard output is spooled to a file in TMPDIR first: a missing or full
// TMPDIR must be an error that sends nothing to standard output and leaves no spool file.
TEST(Files, TheStrictSpoolGoesWhereTmpdirSays) {
  TempDir dir;
  const std::string source = Program(20000);
  WriteFile(dir / "big.kvb", source);
  const std::string image = ImageOf(source);
  ::mkdir((dir / "spool").c_str(), 0755);
  ::mkdir((dir / "full").c_str(), 0755);
  // A 64 KiB tmpfs for the full case; without privilege the mount fails and the case is left out.
  const bool mounted = ::mount("tamso-test", (dir / "full").c_str(), "tmpfs", 0, "size=64k") == 0;
  struct Case { std::string tmpdir; std::string err; };
  std::vector<Case> cases = {
      {dir / "spool", ""},
      {dir / "missing",
       dir / "missing" + ": error: cannot create the spool file for standard output: No such file or directory\n"},
  };
  if (mounted) {
    cases.push_back({dir / "full",
                     dir / "full" + ": error: cannot write the spool file for standard output: No space left on device\n"});
  }
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", TMPDIR=" + c.tmpdir);
      ProcessOptions options = For(kind);
      options.environment.push_back({"TMPDIR", c.tmpdir});
      const auto run = RunProcess({kConvert, "--strict", "-o", "-", dir / "big.kvb"}, options);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.exitCode, c.err.empty() ? 0 : 1);
      // Standard output stays empty on failure, so nothing reaches it before the spool is
      // complete.
      EXPECT_EQ(run.out, c.err.empty() ? image : "");
      // No spool file may be left in TMPDIR, named or unnamed.
      if (std::filesystem::is_directory(c.tmpdir)) { EXPECT_TRUE(NamesIn(c.tmpdir).empty()); }
    }
  }
  // The skip comes last, so every other case has already run and been checked.
  if (mounted) ::umount((dir / "full").c_str());
  if (!mounted) GTEST_SKIP() << "the full-disk case needs a small tmpfs (root): " << std::strerror(errno);
}

// An output that is a symbolic link is written through to the file it points to, the link itself
// unchanged; a loop or a missing directory fails with the system's reason.
TEST(Files, ALinkedOutputIsWrittenThrough) {
  struct Case {
    const char* name;
    // Relative link targets resolve against the link's own directory, so "target/prog.s" pointing
    // to "../real.s" reaches dir/real.s.
    std::vector<std::pair<std::string, std::string>> links;  // name, points to
    std::string target;  // the file that is to get the output; empty: none
    std::string err;     // after the path of "prog.s"
  };
  const std::vector<Case> cases = {
      {"a relative link", {{"prog.s", "target/real.s"}}, "target/real.s", ""},
      {"a link to ..", {{"target/prog.s", "../real.s"}}, "real.s", ""},
      {"a chain of links", {{"prog.s", "a.s"}, {"a.s", "target/real.s"}}, "target/real.s", ""},
      {"a dangling link", {{"prog.s", "target/new.s"}}, "target/new.s", ""},
      {"a link that loops", {{"prog.s", "prog.s"}}, "",
       ": error: cannot create: Too many levels of symbolic links\n"},
      {"a link into no directory", {{"prog.s", "nowhere/real.s"}}, "",
       ": error: cannot create: No such file or directory\n"},
  };
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      TempDir dir;
      ::mkdir((dir / "target").c_str(), 0755);
      WriteFile(dir / "prog.kvb", "10 A\n");
      WriteFile(dir / "target/real.s", "old");
      WriteFile(dir / "real.s", "old");
      for (const auto& [name, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), (dir / name).c_str()), 0);
      // The output passed to the program is the first link of the case.
      const std::string output = dir / c.links.front().first;
      // Lists the names in dir and in target/, the latter prefixed, so a new file or a temporary
      // in either shows up.
      const auto before = [&] { std::set<std::string> all = dir.Names(); for (auto n : NamesIn(dir / "target")) all.insert("target/" + n); return all; };
      std::set<std::string> expectedNames = before();
      // A dangling link's target appears as a new name; for targets that already exist the insert
      // changes nothing.
      if (!c.target.empty()) expectedNames.insert(c.target);
      const auto run = RunProcess({kConvert, "-o", output, dir / "prog.kvb"}, For(kind));
      EXPECT_EQ(run.err, c.err.empty() ? "" : output + c.err);
      EXPECT_EQ(run.exitCode, c.err.empty() ? 0 : 1);
      for (const auto& [name, to] : c.links) {
        std::error_code error;
        // The links must still point where they did: the output went through them, not in their
        // place.
        EXPECT_EQ(std::filesystem::read_symlink(dir / name, error).string(), to) << name;
      }
      if (!c.target.empty()) { EXPECT_EQ(ReadFile(dir / c.target), ImageOf("10 A\n")); }
      for (const char* other : {"target/real.s", "real.s"}) {
        // Every file the output did not go to must keep "old".
        if (c.target != other) { EXPECT_EQ(ReadFile(dir / other), "old") << other; }
      }
      EXPECT_EQ(before(), expectedNames);
    }
  }
}

// A second hard link to the old output must keep "old": that holds only if the new output is put
// in place under the name, not written into the old file.
TEST(Files, HardLinksOfTheOldOutputKeepItsContent) {
  for (const auto& kind : kTemporaryKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    WriteFile(dir / "prog.kvb", "10 A\n");
    WriteFile(dir / "prog.s", "old");
    ASSERT_EQ(::link((dir / "prog.s").c_str(), (dir / "other.s").c_str()), 0);
    ASSERT_EQ(RunProcess({kConvert, dir / "prog.kvb"}, For(kind)).exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "prog.s"), ImageOf("10 A\n"));
    EXPECT_EQ(ReadFile(dir / "other.s"), "old");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.kvb", "prog.s", "other.s"}));
  }
}

struct Ownership {
  uid_t user;
  gid_t group;
  mode_t mode;
};

// A path that cannot be stat'ed reads as owner 0:0 with mode 0; the mask drops the file-type bits
// and keeps permissions, setuid, setgid and sticky.
Ownership OwnershipOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {0, 0, 0};
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

// The ownership cases expect files made by AsNobody runs to carry these ids.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A directory for runs as nobody: `dir` itself may be passed through, and
// its "work" belongs to nobody.
std::string WorkDirectoryForNobody(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  // work belongs to nobody, so runs as nobody can create the output and its temporary there.
  const std::string work = dir / "work";
  ::mkdir(work.c_str(), 0755);
  // An empty string tells the caller the chown failed; callers assert against it.
  if (::chown(work.c_str(), kNobody, kNogroup) != 0) return {};
  return work;
}

// Run as nobody over an existing prog.s: a file nobody may not write is refused and left as it
// was; a writable one is replaced, and the new file's owner, group and mode are checked.
TEST(Files, OutputsAUserMayNotWriteAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the cases as nobody";
  struct Case {
    const char* name;
    Ownership old;    // of the existing prog.s
    bool replaced;
    Ownership after;  // when replaced
  };
  // Example: "the user's own file of another group" has 0640 and group 0; the new file gets
  // nogroup, and the group's 040 is cleared, giving 0600.
  const std::vector<Case> cases = {
      {"the user's own read-only file", {kNobody, kNogroup, 0444}, false, {}},
      {"another user's file", {0, 0, 0644}, false, {}},
      // Where the group cannot be kept, its rights do not pass to the new group.
      {"another user's file that anyone may write", {0, 0, 0666}, true, {kNobody, kNogroup, 0606}},
      {"the user's own file", {kNobody, kNogroup, 0640}, true, {kNobody, kNogroup, 0640}},
      {"the user's own file of another group", {kNobody, 0, 0640}, true, {kNobody, kNogroup, 0600}},
  };
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      TempDir dir;
      const std::string work = WorkDirectoryForNobody(dir);
      ASSERT_FALSE(work.empty());
      WriteFile(work + "/prog.kvb", "10 A\n");
      WriteFile(work + "/prog.s", "old");
      ASSERT_EQ(::chown((work + "/prog.s").c_str(), c.old.user, c.old.group), 0);
      ASSERT_EQ(::chmod((work + "/prog.s").c_str(), c.old.mode), 0);
      const auto run = RunProcess(AsNobody({kConvert, work + "/prog.kvb"}), For(kind));
      EXPECT_EQ(run.exitCode, c.replaced ? 0 : 1);
      // A refusal names prog.s and EACCES.
      EXPECT_EQ(run.err, c.replaced ? "" : work + "/prog.s: error: cannot create: Permission denied\n");
      EXPECT_EQ(ReadFile(work + "/prog.s"), c.replaced ? ImageOf("10 A\n") : "old");
      const Ownership now = OwnershipOf(work + "/prog.s");
      const Ownership expected = c.replaced ? c.after : c.old;
      EXPECT_EQ(now.user, expected.user);
      EXPECT_EQ(now.group, expected.group);
      EXPECT_EQ(now.mode, expected.mode);
      // Either way, no temporary is left in work.
      EXPECT_EQ(NamesIn(work), (std::set<std::string>{"prog.kvb", "prog.s"}));
    }
  }
}

// Root replacing a file owned by another user or group must keep that owner, group and mode
// exactly.
TEST(Files, RootKeepsTheOwnerOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to replace another user's file";
  for (const auto& kind : kTemporaryKinds) {
    for (const Ownership old : {Ownership{kNobody, kNogroup, 0604}, Ownership{0, kNogroup, 0640},
                                Ownership{kNobody, 0, 0600}}) {
      SCOPED_TRACE(std::string(kind.name) + ", owner " + std::to_string(old.user) + ":" +
                   std::to_string(old.group));
      TempDir dir;
      WriteFile(dir / "prog.kvb", "10 A\n");
      WriteFile(dir / "prog.s", "old");
      ASSERT_EQ(::chown((dir / "prog.s").c_str(), old.user, old.group), 0);
      ASSERT_EQ(::chmod((dir / "prog.s").c_str(), old.mode), 0);
      ASSERT_EQ(RunProcess({kConvert, dir / "prog.kvb"}, For(kind)).exitCode, 0);
      EXPECT_EQ(ReadFile(dir / "prog.s"), ImageOf("10 A\n"));
      const Ownership now = OwnershipOf(dir / "prog.s");
      EXPECT_EQ(now.user, old.user);
      EXPECT_EQ(now.group, old.group);
      EXPECT_EQ(now.mode, old.mode);
    }
  }
}

// Several sources whose outputs are one file: each later one is refused with the source that wrote
// it first, while the first output and any other output are still written.
TEST(Files, ASecondSourceWithTheSameOutputIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    // refused[i] is paired with from[i], the source that wrote that output first.
    std::vector<std::string> refused;  // the later sources, each with the earlier one
    std::vector<std::string> from;
  };
  const std::vector<Case> cases = {
      {"two extensions", {"prog.kvb", "prog.txt"}, {"prog.txt"}, {"prog.kvb"}},
      {"the same source twice", {"prog.kvb", "other.kvb", "prog.kvb"}, {"prog.kvb"}, {"prog.kvb"}},
      {"an output linked to another", {"prog.kvb", "alias.kvb"}, {"alias.kvb"}, {"prog.kvb"}},
      {"outputs of their own", {"prog.kvb", "other.kvb"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "prog.kvb", "10 FIRST\n");
    WriteFile(dir / "prog.txt", "10 SECOND\n");
    WriteFile(dir / "alias.kvb", "10 THIRD\n");
    WriteFile(dir / "other.kvb", "10 OTHER\n");
    // alias.s links to prog.s, so alias.kvb's output is the same file as prog.kvb's.
    ASSERT_EQ(::symlink("prog.s", (dir / "alias.s").c_str()), 0);
    std::vector<std::string> args = {kConvert};
    for (const auto& source : c.sources) args.push_back(dir / source);
    const auto run = RunProcess(args);
    std::string err;
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      const std::string refused = dir / c.refused[i];
      // The output name replaces the text after the last dot with "s": "prog.txt" becomes
      // "prog.s".
      const std::string output = refused.substr(0, refused.rfind('.')) + ".s";
      err += refused + ": error: not converted: its output " + output + " was written from " +
             (dir / c.from[i]) + " earlier in this command\n";
    }
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.exitCode, c.refused.empty() ? 0 : 1);
    // prog.s must hold the first source's image, never a later one's.
    EXPECT_EQ(ReadFile(dir / "prog.s"), ImageOf("10 FIRST\n"));
    const bool withOther = std::count(c.sources.begin(), c.sources.end(), "other.kvb") > 0;
    // other.s is expected to read empty when other.kvb is not among the sources.
    EXPECT_EQ(ReadFile(dir / "other.s"), withOther ? ImageOf("10 OTHER\n") : "");
  }
}

// Adds LD_PRELOAD only if the options lack it, so calling it twice, as For(kind) then 1088 may do,
// leaves one entry.
void Preload(ProcessOptions& options) {
  if (std::find_if(options.environment.begin(), options.environment.end(),
                   [](const auto& variable) { return variable.first == "LD_PRELOAD"; }) !=
      options.environment.end()) {
    return;
  }
  options.environment.push_back({"LD_PRELOAD", kShim});
  // A sanitizer's runtime would refuse to come after a preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The test process's own ASAN_OPTIONS is kept, with the link-order check turned off after it.
  options.environment.push_back(
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
}

// A failing fsync, fdatasync or write must end the run with exit 1 and the reason, the old output
// kept and no temporary left.
TEST(Files, AFailedSyncOrWriteKeepsTheOldOutput) {
  TempDir dir;
  WriteFile(dir / "small.kvb", Program(20000));
  // Over 8 MiB of records: synced in stretches from the background.
  WriteFile(dir / "large.kvb", Program(200000));
  struct Case {
    const char* name;
    const char* source;
    const char* failing;        // the shim's switch
    // 12l << 20 is 12582912 bytes; a write past it fails with EFBIG, and the run must still end by
    // exit, not by a signal.
    std::optional<long> limit;  // of the file size
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the final fsync", "small", "TAMSO_SHIM_FSYNC_FAILS", {}, "Input/output error"},
      {"the final fsync of a large output", "large", "TAMSO_SHIM_FSYNC_FAILS", {}, "Input/output error"},
      // Only the background's syncs fail: the failure is theirs to report.
      {"a sync while writing", "large", "TAMSO_SHIM_FDATASYNC_FAILS", {}, "Input/output error"},
      {"a write after syncs began", "large", nullptr, 12l << 20, "File too large"},
  };
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      // With no -o the output is the source's name with .s, so small.kvb writes small.s.
      const std::string output = dir / (std::string(c.source) + ".s");
      WriteFile(output, "old");
      ProcessOptions options = For(kind);
      if (c.failing) {
        // Preload may already have been added by For(kind); the second call adds nothing.
        Preload(options);
        options.environment.push_back({c.failing, "1"});
      }
      options.fileSizeLimit = c.limit;
      const auto names = dir.Names();
      const auto run = RunProcess({kConvert, dir / (std::string(c.source) + ".kvb")}, options);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.err, output + ": error: cannot write: " + c.reason + "\n");
      EXPECT_EQ(ReadFile(output), "old");
      // The same names before and after: no temporary is left.
      EXPECT_EQ(dir.Names(), names);
    }
  }
  // The control: without the faults, both convert.
  for (const char* source : {"small", "large"}) {
    EXPECT_EQ(Convert({dir / (std::string(source) + ".kvb")}).exitCode, 0) << source;
    // source[0] tells "small" from "large", choosing 20000 or 200000 lines.
    EXPECT_EQ(ReadFile(dir / (std::string(source) + ".s")), ImageOf(Program(source[0] == 's' ? 20000 : 200000)));
  }
}

// Each message names the file and gives the system's reason; the cases that need other users or a
// read-only mount run only as root.
TEST(Messages, EachNamesTheFileAndTheSystemsReason) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  // As root the cases run as nobody in a directory nobody owns; otherwise a plain directory is
  // enough.
  const std::string work = root ? WorkDirectoryForNobody(dir) : dir / "work";
  if (!root) ::mkdir(work.c_str(), 0755);
  WriteFile(work + "/prog.kvb", "10 A\n");
  WriteFile(dir / "secret.kvb", "10 A\n");
  ::chmod((dir / "secret.kvb").c_str(), 0600);
  WriteFile(work + "/plain", "");
  WriteFile(work + "/image.s", ImageOf("10 A\n"));
  // 300 bytes is more than a single name may have on common Linux file systems, so ENAMETOOLONG.
  const std::string longName = std::string(300, 'n');
  ::mkdir((dir / "ro").c_str(), 0755);
  WriteFile(dir / "ro/prog.kvb", "10 A\n");
  // && stops at the first failure, so a non-root run never tries; a bind mount of ro onto itself
  // is then remounted read-only.
  const bool readOnly = root &&
      ::mount((dir / "ro").c_str(), (dir / "ro").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
      ::mount(nullptr, (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  struct Case { const char* name; bool asNobody; std::vector<std::string> args; std::string err; };
  std::vector<Case> cases = {
      {"no such directory", false, {"-o", work + "/gone/x.s", work + "/prog.kvb"},
       work + "/gone/x.s: error: cannot create: No such file or directory\n"},
      {"a file as directory", false, {"-o", work + "/plain/x.s", work + "/prog.kvb"},
       work + "/plain/x.s: error: cannot create: Not a directory\n"},
      {"a long output name", false, {"-o", work + "/" + longName + ".s", work + "/prog.kvb"},
       work + "/" + longName + ".s: error: cannot create: File name too long\n"},
      {"a long source name", false, {work + "/" + longName + ".kvb"},
       work + "/" + longName + ".kvb: error: cannot open: File name too long\n"},
      {"a long listing name", false, {"--list", "-o", work + "/" + longName, work + "/image.s"},
       work + "/" + longName + ": error: cannot create: File name too long\n"},
  };
  if (root) {
    cases.push_back({"an unreadable source", true, {"-o", "-", dir / "secret.kvb"},
                     dir / "secret.kvb" + ": error: cannot open: Permission denied\n"});
    cases.push_back({"an unwritable directory", true, {"-o", dir / "x.s", work + "/prog.kvb"},
                     dir / "x.s" + ": error: cannot create: Permission denied\n"});
  }
  if (readOnly) {
    cases.push_back({"a read-only file system", false, {dir / "ro/prog.kvb"},
                     dir / "ro/prog.s" + ": error: cannot create: Read-only file system\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kConvert);
    // AsNobody wraps the arguments so the run is made as nobody.
    const auto run = RunProcess(c.asNobody ? AsNobody(args) : args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.err);
  }
  // Unmounted only when the read-only mount was made.
  if (readOnly) ::umount((dir / "ro").c_str());
  // Skipping after the loop still reports the non-root cases' results.
  if (!root) GTEST_SKIP() << "the permission and read-only cases need root";
}

// --- interrupted and killed runs -----------------------------------------

// How far `child` has got with a temporary in `directory`: the size of a
// file it holds open there that is not yet in place (unnamed, or named
// .tamso-), or -1 when it holds none.
long TemporaryBeingWritten(pid_t child, const std::string& directory) {
  // Each entry of /proc/<pid>/fd is a link to a file the child holds open.
  const std::string fds = "/proc/" + std::to_string(child) + "/fd";
  std::error_code error;
  // The error_code overload turns a missing fd directory, as for an ended child, into no entries,
  // so -1 is returned.
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // The trailing slash keeps a sibling directory that shares the prefix from matching.
    if (error || target.rfind(directory + "/", 0) != 0) continue;
    // A target containing "/#" and ending in " (deleted)" is taken as an unnamed O_TMPFILE file.
    const bool unnamed = target.find("/#") != std::string::npos && target.ends_with(" (deleted)");
    if (!unnamed && target.find("/.tamso-") == std::string::npos) continue;
    struct stat info {};
    // stat follows the fd link to the open file, so the size is found even when the file has no
    // name.
    if (::stat(entry.path().c_str(), &info) == 0) return static_cast<long>(info.st_size);
  }
  return -1;
}

bool HasExited(pid_t child) {
  // WNOWAIT leaves the child waitable, so WaitForProcess can still collect its status.
  siginfo_t info {};  // si_pid stays 0 while the child runs
  // A failing waitid counts as ended, so the poll loop cannot spin on a child it cannot wait for.
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == child;
}

// Stops `child` once it has written part of its temporary in `directory`,
// and no more than `limit` bytes of it; false, the child running, if that
// moment was missed.
bool StoppedWhileWriting(pid_t child, const std::string& directory, long limit) {
  // Polls every 200 microseconds until a temporary with content appears, grows past `limit`, or
  // the child ends.
  for (;;) {
    const long size = TemporaryBeingWritten(child, directory);
    // Already past the limit: the moment to stop was missed.
    if (size > limit) return false;
    if (size > 0) {
      ::kill(child, SIGSTOP);
      siginfo_t info {};
      // WNOWAIT keeps the stop visible to later waits, and WEXITED ends the wait if the child
      // exits instead.
      const bool stopped =
          ::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
          info.si_code == CLD_STOPPED;
      // Measured again, since the child kept writing between the first look and the stop; example:
      // with a 10 MiB image and limit 5 MiB, 3 MiB first and 4 MiB stopped returns true, 6 MiB
      // returns false.
      const long stoppedAt = TemporaryBeingWritten(child, directory);
      if (stopped && stoppedAt > 0 && stoppedAt <= limit) return true;
      ::kill(child, SIGCONT);
      return false;
    }
    if (HasExited(child)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Starts `args` and stops it part way through writing its temporary in
// `directory`, so that a signal sent next surely lands while the output is
// being written (the caller sends it, then SIGCONT). A run caught too late
// is ended and started again, once `output` holds `old` again and the
// temporary its SIGKILL may have left is gone; -1 if none was caught.
pid_t StartAndStopWhileWriting(const std::vector<std::string>& args, const ProcessOptions& options,
                               const std::string& directory, long limit,
                               const std::string& output, const std::string& old) {
  // At most five starts; a run caught too late is killed and the state put back before the next.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t child = StartProcess(args, options);
    if (StoppedWhileWriting(child, directory, limit)) return child;
    ::kill(child, SIGKILL);
    WaitForProcess(child);
    // It may have finished, or been killed between its link and rename.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.path().filename().string().rfind(".tamso-", 0) == 0) {
        std::filesystem::remove(entry.path());
      }
    }
    // The killed run may have finished and replaced the output, so old is written back.
    WriteFile(output, old);
  }
  // -1 after five misses; callers assert the child is positive.
  return -1;
}

struct InterruptedRun {
  const char* name;
  std::vector<std::string> args;
  std::string output;
  std::string expected;  // what a finished run writes
};

// A conversion and a listing of a large source, each into a file.
std::vector<InterruptedRun> LargeRuns(const TempDir& dir) {
  WriteFile(dir / "big.kvb", Program(300000));
  // Every run below is compared with this image, so without it the tests cannot go on.
  if (Convert({"-q", "-o", dir / "image.s", dir / "big.kvb"}).exitCode != 0) std::abort();
  const std::string image = ReadFile(dir / "image.s");
  // The reference listing is taken from standard output, with no -o.
  const std::string listing = Convert({"--list", dir / "image.s"}).out;
  // The conversion has no -o, so it writes big.s beside big.kvb; the listing writes listing.kvb.
  return {{"a conversion", {kConvert, "-q", dir / "big.kvb"}, dir / "big.s", image},
          {"a listing", {kConvert, "--list", "-o", dir / "listing.kvb", dir / "image.s"},
           dir / "listing.kvb", listing}};
}

TEST(Faults, InterruptedRunsLeaveTheOldOutputAndNoTemporary) {
  TempDir dir;
  const auto runs = LargeRuns(dir);
  const std::string old = "S30D000100000000000A03410000A3\r\nS70500000000FA\r\n";
  // A fixed seed, so the random moments repeat between runs.
  std::mt19937 random(11);
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& run : runs) {
      // How long a whole run takes here, to spread the random moments over.
      const auto start = std::chrono::steady_clock::now();
      // A full run, timed, gives the span the random moments are drawn from.
      ASSERT_EQ(RunProcess(run.args, For(kind)).exitCode, 0);
      const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const bool whileWriting : {true, false}) {
          SCOPED_TRACE(std::string(kind.name) + ", " + run.name + ", " + strsignal(signal) +
                       (whileWriting ? " while writing" : " at a random moment"));
          WriteFile(run.output, old);
          const auto names = dir.Names();
          // A run is stopped no later than half its output, so the signal lands while the
          // temporary is far from done.
          const long half = static_cast<long>(run.expected.size() / 2);
          const pid_t child = whileWriting
              ? StartAndStopWhileWriting(run.args, For(kind), dir.path().string(), half,
                                         run.output, old)
              : StartProcess(run.args, For(kind));
          ASSERT_GT(child, 0) << "the run was never caught writing its temporary";
          if (!whileWriting) {
            // A moment in [0, whole) after the start, possibly after the run has ended.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % whole.count()));
          }
          ::kill(child, signal);
          ::kill(child, SIGCONT);
          const auto status = WaitForProcess(child);
          const std::string now = ReadFile(run.output);
          // A run stopped while writing, or any run ended by the signal, must have ended by that
          // very signal, with no exit code.
          if (status.signal != 0 || whileWriting) {
            EXPECT_EQ(status.signal, signal);
            EXPECT_EQ(status.exitCode, -1);
          } else {
            // A normal exit means the signal came after the run had finished.
            EXPECT_EQ(status.exitCode, 0);  // the signal came after the end
          }
          if (whileWriting || status.signal == 0) {
            // Stopped while writing, the output is still old; finished, it must be complete.
            EXPECT_TRUE(whileWriting ? now == old : now == run.expected);
          } else {
            // Ended at a random moment, it is either the old output or the whole new one.
            EXPECT_TRUE(now == old || now == run.expected) << "a mix of old and new";
          }
          // No temporary may remain after any signal.
          EXPECT_EQ(dir.Names(), names);
        }
      }
    }
  }
}

TEST(Faults, KilledWhileWritingLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const auto runs = LargeRuns(dir);
  const auto& run = runs.front();
  const std::string old = "S30D000100000000000A03410000A3\r\nS70500000000FA\r\n";
  std::mt19937 random(9);
  for (const auto& kind : kTemporaryKinds) {
    int sawOld = 0, sawNew = 0;
    // Twelve rounds per kind: even rounds are stopped inside the temporary first, odd ones are
    // killed after up to 200 ms.
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(std::string(kind.name) + ", round " + std::to_string(round));
      WriteFile(run.output, old);
      const auto names = dir.Names();
      // Every other round stops the run part way through its temporary first.
      const bool whileWriting = round % 2 == 0;
      const long half = static_cast<long>(run.expected.size() / 2);
      const pid_t child = whileWriting
          ? StartAndStopWhileWriting(run.args, For(kind), dir.path().string(), half, run.output,
                                     old)
          : StartProcess(run.args, For(kind));
      ASSERT_GT(child, 0) << "the run was never caught writing its temporary";
      if (!whileWriting) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
      ::kill(child, SIGKILL);
      WaitForProcess(child);
      const std::string now = ReadFile(run.output);
      // ASSERT ends the test at the first mixed file, since later rounds start from it.
      ASSERT_TRUE(now == old || now == run.expected) << "a mix of old and new";
      // Killed inside the temporary, the output cannot have been replaced yet.
      if (whileWriting) { EXPECT_EQ(now, old); }
      (now == old ? sawOld : sawNew)++;
      // SIGKILL cannot be caught: a named temporary stays behind. An unnamed
      // one has a name only in the instant between its link and rename.
      for (const auto& name : dir.Names()) {
        // Only the named kind's leftovers are cleared; for the unnamed kind any .tamso- name fails
        // the check below.
        if (name.rfind(".tamso-", 0) == 0 && kind.named) std::filesystem::remove(dir / name);
      }
      EXPECT_EQ(dir.Names(), names);
    }
    // The counts go to the test log and are not checked.
    std::printf("%s, killed runs: %d left the old file, %d the new one\n", kind.name, sawOld, sawNew);
  }
}

TEST(Faults, OutOfMemoryIsAnErrorThatLeavesNoTemporary) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#else
  TempDir dir;
  const auto runs = LargeRuns(dir);
  std::string damaged = ReadFile(dir / "image.s");
  // Cutting 200 characters from the middle makes the image damaged, so even a run with enough
  // memory exits 1.
  damaged.erase(damaged.size() / 2, 200);  // a record lost: --force lists what it can
  WriteFile(dir / "damaged.s", damaged);
  int outOfMemory = 0;
  // Address-space limits from 16 to 96 MiB, each with both temporary kinds.
  for (const long mebibytes : {16, 24, 32, 48, 64, 96}) {
    for (const auto& kind : kTemporaryKinds) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(mebibytes) + " MiB");
      WriteFile(dir / "listing.kvb", "old");
      const auto names = dir.Names();
      ProcessOptions options = For(kind);
      options.addressSpaceLimit = mebibytes << 20;
      const auto run = RunProcess(
          {kConvert, "--list", "--force", "-o", dir / "listing.kvb", dir / "damaged.s"}, options);
      // Running out of memory must be an error message and exit, never a signal.
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exitCode, 1);  // the image is damaged, and memory may run out
      const bool ranOut = run.err.ends_with(dir / "damaged.s" + ": error: out of memory\n");
      outOfMemory += ranOut;
      // When memory ran out, the old listing must be kept.
      if (ranOut) { EXPECT_EQ(ReadFile(dir / "listing.kvb"), "old"); }
      // Names are checked whether or not memory ran out: no temporary either way.
      EXPECT_EQ(dir.Names(), names);
    }
  }
  // At least one limit must make memory run out; otherwise no case has reached that path.
  EXPECT_GT(outOfMemory, 0) << "no limit made memory run out";
#endif
}
}  // namespace
}  // namespace tamso
