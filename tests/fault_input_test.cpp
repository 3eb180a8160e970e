// tamso-convert on odd and huge sources: a FIFO, a hundred mebibytes of
// random bytes, a NUL, a mebibyte-long line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "convert_run.h"
#include "process.h"
#include "temp_dir.h"
#include "utf16.h"

namespace tamso {
namespace {

using testing::Convert;
using testing::ImageOf;
using testing::kConvert;
using testing::ProcessOptions;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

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

// Reading stops at the first NUL: a source whose size tells it gets the
// count of the bytes after the NUL, any other is told that the rest is not
// read. `timeout` guards against a run that reads on for ever.
TEST(Faults, ReadingStopsAtTheFirstNul) {
  TempDir dir;
  // 2 GiB with a NUL at byte 5: all but "10 A\n" is a hole.
  const std::string sparse = dir / "sparse.kvb";
  WriteFile(sparse, "10 A\n");
  ASSERT_EQ(::truncate(sparse.c_str(), 2l << 30), 0);
  const std::string kNul = ": warning: NUL byte: the text ends here; ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;  // fed through a pipe
    std::string err;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", {"/dev/zero"}, "", "/dev/zero:1" + kNul + "the rest is not read\n", ImageOf("")},
      {"a sparse file", {sparse}, "",
       sparse + ":2" + kNul + "the " + std::to_string((2l << 30) - 6) + " bytes after it are not read\n",
       ImageOf("10 A\n")},
      {"a pipe with bytes after the NUL", {"-"}, std::string("10 A\n20 B\0 30 C\n", 15),
       "standard input:2" + kNul + "the rest is not read\n", ImageOf("10 A\n20 B\n")},
      {"a pipe that ends at the NUL", {"-"}, std::string("10 A\n\0", 6), "", ImageOf("10 A\n")},
      {"UTF-16 through a pipe", {"-"}, testing::Utf16("10 A\n", true),
       "standard input:1" + kNul +
           "the rest is not read (the text looks like UTF-16: save it as UTF-8 first)\n",
       ImageOf("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"timeout", "60", kConvert, "-o", dir / "out.s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.input = c.input;
    const auto run = RunProcess(args, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;  // 124: still reading when the guard ran out
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(ReadFile(dir / "out.s"), c.image);
  }
  // Where the file is standard input, its offset shows how far it was read:
  // one block, not the 2 GiB.
  const int fd = ::open(sparse.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ProcessOptions fromFile;
  fromFile.inputDescriptor = fd;
  const auto run = RunProcess({"timeout", "60", kConvert, "-o", dir / "stdin.s", "-"}, fromFile);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "standard input:2" + kNul + "the " + std::to_string((2l << 30) - 6) +
                         " bytes after it are not read\n");
  EXPECT_LE(::lseek(fd, 0, SEEK_CUR), 1l << 20);
  ::close(fd);
  EXPECT_EQ(ReadFile(dir / "stdin.s"), ImageOf("10 A\n"));
}

}  // namespace
}  // namespace tamso
