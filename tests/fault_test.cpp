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
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::ProcessOptions;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

const std::string kConvert = TAMSO_CONVERT;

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

TEST(Faults, OutputThatIsADirectory) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n");
  ::mkdir((dir / "out").c_str(), 0755);
  const auto run = Convert({"-o", dir / "out", dir / "prog.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, dir / "out" + ": error: cannot create: Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

TEST(Faults, AFullDiskKeepsTheOldOutput) {
  TempDir dir;
  const std::string disk = dir / "disk";
  ::mkdir(disk.c_str(), 0755);
  if (::mount("tamso-test", disk.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  WriteFile(dir / "big.kvb", Program(20000));
  WriteFile(disk + "/big.s", "old output");
  const auto run = Convert({"-o", disk + "/big.s", dir / "big.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, disk + "/big.s: error: cannot write: No space left on device\n");
  EXPECT_EQ(ReadFile(disk + "/big.s"), "old output");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(disk)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"big.s"}));
  ::umount(disk.c_str());
}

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
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return line;
}

TEST(Faults, HundredMebibytesOfRandomBytes) {
  TempDir dir;
  std::mt19937_64 random(6);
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
  const auto run = Convert({"-q", "-o", dir / "random.s", dir / "random.bin"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::size_t wholeImage = ReadFile(dir / "random.s").size();
  EXPECT_GT(wholeImage, 8u << 20);  // a line in 13 starts with a digit
  ExpectSrecInfoAccepts(dir / "random.s");

  // One NUL 60 MiB in: what comes before it converts as if it were all, and
  // the last message names the NUL's line and the bytes it left unread.
  const std::size_t nul = 60u << 20;
  bytes[nul] = '\0';
  WriteFile(dir / "nul.bin", bytes);
  WriteFile(dir / "before.bin", bytes.substr(0, nul));
  const auto withNul = Convert({"-o", dir / "nul.s", dir / "nul.bin"});
  EXPECT_EQ(withNul.exitCode, 0);
  const std::string last = withNul.err.substr(withNul.err.rfind('\n', withNul.err.size() - 2) + 1);
  EXPECT_EQ(last, dir / "nul.bin" + ":" + std::to_string(LineAtEnd(std::string_view(bytes).substr(0, nul))) +
                      ": warning: NUL byte: the text ends here; the " +
                      std::to_string(bytes.size() - nul - 1) + " bytes after it are not read\n");
  const auto before = Convert({"-q", "-o", dir / "before.s", dir / "before.bin"});
  EXPECT_EQ(before.exitCode, 0);
  const std::string image = ReadFile(dir / "nul.s");
  EXPECT_GT(image.size(), wholeImage / 2);  // the 60 MiB before the NUL were converted
  EXPECT_TRUE(image == ReadFile(dir / "before.s"));
  ExpectSrecInfoAccepts(dir / "nul.s");
}

TEST(Faults, AMebibyteLongLine) {
  TempDir dir;
  WriteFile(dir / "long.kvb", "10 print " + std::string(1u << 20, 'a') + "\n20 end\n");
  const auto run = Convert({"-o", "-", dir / "long.kvb"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, dir / "long.kvb" + ":1: warning: line longer than 255 bytes; the rest of its text is not stored\n");
  // The stored line holds 252 bytes of text and three NULs: L = 255.
  EXPECT_EQ(run.out.substr(0, 26), "S315000100000000000AFF5052");
  WriteFile(dir / "long.s", run.out);
  ExpectSrecInfoAccepts(dir / "long.s");
}

TEST(Faults, EveryKindOfAddressText) {
  struct Case { const char* text; const char* firstAddress; bool valid; };
  const std::vector<Case> cases = {
      {"$10000", "00010000", true},     {"65536", "00010000", true},
      {"10000", "00002710", true},      {"   $1f", "0000001F", true},
      {"$FFFFFFFF", "FFFFFFFF", true},  {"-1", "FFFFFFFF", true},
      {"+8", "00000008", true},         {"2147483647", "7FFFFFFF", true},
      {"-2147483647", "80000001", true}, {"$0000000000C", "0000000C", true},
      {"", "00010000", false},          {"abc", "00010000", false},
      {"$10000 ", "00010000", false},   {"\t$10", "00010000", false},
      {"-2147483648", "00010000", false}, {"2147483648", "00010000", false},
      {"0x10", "00010000", false},      {"-$10", "00010000", false},
      {"$100000000", "00010000", false}, {"$", "00010000", false},
      {"1e3", "00010000", false},       {"\xEF\xBC\x91", "00010000", false},  // a full-width 1
  };
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n");
  for (const auto& c : cases) {
    const auto run = Convert({"-a", c.text, "-o", "-", dir / "prog.kvb"});
    EXPECT_EQ(run.exitCode, 0) << c.text;
    EXPECT_EQ(run.out.substr(4, 8), c.firstAddress) << c.text;
    EXPECT_EQ(run.err.empty(), c.valid) << c.text << ": " << run.err;
    const auto strict = Convert({"--strict", "-a", c.text, "-o", "-", dir / "prog.kvb"});
    EXPECT_EQ(strict.exitCode, c.valid ? 0 : 1) << c.text;
  }
}

TEST(Faults, KilledWhileWritingLeavesTheOldOrTheNewFile) {
  TempDir dir;
  WriteFile(dir / "big.kvb", Program(150000));
  ASSERT_EQ(Convert({"-q", "-o", dir / "expected.s", dir / "big.kvb"}).exitCode, 0);
  const std::string expected = ReadFile(dir / "expected.s");
  const std::string old = "S30D000100000000000A03410000A3\r\nS70500000000FA\r\n";
  std::mt19937 random(9);
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < 30; ++round) {
    WriteFile(dir / "big.s", old);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl(kConvert.c_str(), kConvert.c_str(), "-q", (dir / "big.kvb").c_str(), nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 120000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = ReadFile(dir / "big.s");
    ASSERT_TRUE(now == old || now == expected) << "round " << round << ": a mix of old and new";
    (now == old ? sawOld : sawNew)++;
    // A killed run may leave its temporary file; nothing else may change.
    for (const auto& name : dir.Names()) {
      if (name.rfind(".tamso-", 0) == 0) std::filesystem::remove(dir / name);
    }
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"big.kvb", "big.s", "expected.s"}));
  }
  std::printf("killed runs: %d left the old file, %d the new one\n", sawOld, sawNew);
  // A run that ends normally leaves no temporary file.
  ASSERT_EQ(Convert({"-q", dir / "big.kvb"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "big.s"), expected);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"big.kvb", "big.s", "expected.s"}));
}

}  // namespace
}  // namespace tamso
