/*
 * Tests the output side of a conversion: RunConversion must write the whole converted text to the
 * named path or, on any failure, leave what was there before with no extra names in the directory.
 * AtomicOutputFile writes to a temporary that becomes the output only at Commit, so dropping it or
 * a write that fails keeps the old file. OpenOutputFile hands back an InPlaceOutputFile for a
 * FIFO, which is written directly and never replaced. SpoolFile holds text under TMPDIR until
 * CopyTo pours it into a sink. FifoReader and TemporaryDirectoryVariable are helpers for these
 * tests alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "convert/conversion.h"
#include "errors.h"
#include "files/output_file.h"
#include "records.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::ConvertToText;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::vector<std::string> kProgram = {"10 print \"Hello, world\"", "20 goto 10"};

// Runs action and returns the message of the ConversionError it throws, or "no error" when it
// returns normally; any other exception passes through to the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ConversionError& error) {
    return error.what();
  }
  return "no error";
}

TEST(RunConversion, WritesTheFileAndLeavesNothingElse) {
  TempDir dir;
  RunConversion(kProgram, "$10000", dir / "prog.s");
  EXPECT_EQ(ReadFile(dir / "prog.s"), ConvertToText(kProgram));
  // Only the output's name may remain: no temporary is left beside it.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.s"}));
}

TEST(RunConversion, ReplacesAnEarlierOutputKeepingItsMode) {
  TempDir dir;
  WriteFile(dir / "prog.s", "old");
  ::chmod((dir / "prog.s").c_str(), 0640);
  // The mode set above is not the default, so the check below shows the replacement kept the old
  // file's permission bits rather than fresh ones.
  RunConversion(kProgram, "$10000", dir / "prog.s");
  EXPECT_EQ(ReadFile(dir / "prog.s"), ConvertToText(kProgram));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "prog.s").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(RunConversion, FailsToCreateWithTheOutputPathInTheMessage) {
  TempDir dir;
  ::mkdir((dir / "sub.s").c_str(), 0755);
  // One path lies under a directory that does not exist and the other is the directory made above;
  // both fail with the message naming that path.
  for (const std::string& path : {dir / "missing/prog.s", dir / "sub.s"}) {
    EXPECT_EQ(ErrorOf([&] { RunConversion(kProgram, "$10000", path); }),
              "ﾌｧｲﾙ " + path + " を作成できません");
  }
  // Neither failure may leave a temporary behind; sub.s is the directory made above.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"sub.s"}));
}

TEST(RunConversion, NeverReplacesItsOwnSource) {
  TempDir dir;
  WriteFile(dir / "prog.s", "10 A\n");
  // A hard link is a second name for the same file, so the source check cannot rest on comparing
  // path text.
  ASSERT_EQ(::link((dir / "prog.s").c_str(), (dir / "alias.txt").c_str()), 0);
  // Three spellings of one file: the plain path, one with a ./ step, and the hard link; each must
  // be refused and prog.s kept unchanged.
  for (const std::string& source : {dir / "prog.s", dir / "./prog.s", dir / "alias.txt"}) {
    ConversionOptions options;
    options.sourcePath = source;
    EXPECT_EQ(ErrorOf([&] { RunConversion({"10 A"}, "$10000", dir / "prog.s", options); }),
              "ﾌｧｲﾙ " + (dir / "prog.s") + " は変換元のファイルなので上書きできません");
    EXPECT_EQ(ReadFile(dir / "prog.s"), "10 A\n");
  }
  // prog.S is another file than prog.s on this file system.
  WriteFile(dir / "prog.S", "10 A\n");
  ConversionOptions options;
  options.sourcePath = dir / "prog.S";
  // Here the source is a different file, so the conversion goes ahead and overwrites prog.s while
  // prog.S stays as it was.
  RunConversion({"10 A"}, "$10000", dir / "prog.s", options);
  EXPECT_EQ(ReadFile(dir / "prog.s"), ConvertToText({"10 A"}));
  EXPECT_EQ(ReadFile(dir / "prog.S"), "10 A\n");
}

TEST(RunConversion, FailOnWarningWritesNothing) {
  TempDir dir;
  WriteFile(dir / "prog.s", "old");
  ConversionOptions options;
  options.failOnWarning = true;
  // With failOnWarning set the run must throw, and the earlier prog.s must survive with no other
  // name beside it.
  EXPECT_NE(ErrorOf([&] { RunConversion({"10 A", "x"}, "$10000", dir / "prog.s", options); }),
            "no error");
  EXPECT_EQ(ReadFile(dir / "prog.s"), "old");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.s"}));
}

TEST(AtomicOutputFile, DroppedWithoutCommitLeavesTheOldFile) {
  TempDir dir;
  WriteFile(dir / "prog.s", "old");
  {
    AtomicOutputFile file(dir / "prog.s");
    // 1 MiB, flushed so the bytes reach the temporary before the check below.
    file.Write(std::string(1 << 20, 'x'));
    file.Flush();
    // The temporary has no name yet (an unnamed file where the file system
    // allows one): nothing is seen beside the output.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.s"}));
  }
  // The destructor without Commit discards the temporary: the old content and only the old name
  // remain.
  EXPECT_EQ(ReadFile(dir / "prog.s"), "old");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.s"}));
}

// Reads a FIFO beside the test's thread until its writer is done: opened
// before the writer, so the writer's open does not wait, and a writer that
// never comes leaves it empty rather than hung.
class FifoReader {
 public:
  // The members are declared so that fd_, writerDone_ and bytes_ exist before thread_ starts Read;
  // moving thread_ earlier would let Read use them unbuilt.
  explicit FifoReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        thread_([this] { Read(); }) {}
  ~FifoReader() {
    // A reader that was never finished is finished here, so the thread is joined before the
    // std::thread is destroyed, which would otherwise call std::terminate.
    if (thread_.joinable()) Finish();
  }
  bool ok() const { return fd_ >= 0; }
  // What arrived, once the writer has closed the FIFO.
  std::string Finish() {
    // Set only once the writer has closed; Read then returns at its next zero-byte read, having
    // drained what was left.
    writerDone_ = true;
    thread_.join();
    ::close(fd_);
    return bytes_;
  }

 private:
  void Read() {
    char block[65536];
    for (;;) {
      // A failed open gives 0 here, so the loop ends as soon as Finish is called, with nothing
      // read.
      const ssize_t got = fd_ < 0 ? 0 : ::read(fd_, block, sizeof block);
      if (got > 0) {
        bytes_.append(block, static_cast<std::size_t>(got));
        continue;
      }
      // 0 before the writer opens, too: the end only once it is done.
      if (got == 0 && writerDone_) return;
      // Nothing to read yet (-1 with EAGAIN while a writer holds the FIFO open, or 0 before it
      // opens): wait at most 20 ms and try again, so a change of writerDone_ is seen soon even
      // without data.
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, 20);
    }
  }

  int fd_;
  std::atomic<bool> writerDone_{false};
  std::string bytes_;
  std::thread thread_;
};

TEST(OpenOutputFile, WritesAFifoInPlace) {
  TempDir dir;
  const std::string fifo = dir / "out.s";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  FifoReader reader(fifo);
  ASSERT_TRUE(reader.ok());
  // More than a pipe holds: the writer must wait for the reader on the way.
  std::string expected;
  while (expected.size() < (1u << 20)) expected += "S30D000100000000000A03410000A3\r\n";
  {
    const auto file = OpenOutputFile(fifo);
    // A FIFO must not take the temporary-and-rename path.
    EXPECT_NE(dynamic_cast<InPlaceOutputFile*>(file.get()), nullptr);
    // Two writes split at 1000 bytes, which the reader must get in order as one stream.
    file->Write(expected.substr(0, 1000));
    file->Write(expected.substr(1000));
    file->Commit();
  }
  // Finish runs after the file's scope has closed it, so every byte is in.
  EXPECT_TRUE(reader.Finish() == expected) << "the FIFO's reader did not get the bytes written";
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  // lstat, so a regular file renamed over the FIFO would show here.
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"out.s"}));
}

TEST(AtomicOutputFile, RefusesADeviceOrAFifo) {
  // A device or a FIFO is never replaced by a file.
  EXPECT_EQ(ErrorOf([] { AtomicOutputFile replaced("/dev/null"); }), "ﾌｧｲﾙ /dev/null を作成できません");
  TempDir dir;
  const std::string fifo = dir / "out.s";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ErrorOf([&] { AtomicOutputFile replaced(fifo); }), "ﾌｧｲﾙ " + fifo + " を作成できません");
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(AtomicOutputFile, ALargeOutputSyncedWhileWrittenArrivesWhole) {
  TempDir dir;
  WriteFile(dir / "big.s", "old");
  std::string expected;
  {
    AtomicOutputFile file(dir / "big.s");
    // Pieces of changing sizes, well past the stretch synced in the background.
    for (std::size_t i = 0; expected.size() < (40u << 20); ++i) {
      // Sizes from 1 to 300000 bytes: i = 0 gives 1 byte of 'a', i = 1 gives 7920 of 'b', i = 26
      // gives 205895 of 'a' again.
      const std::string piece(1 + (i * 7919) % 300000, static_cast<char>('a' + i % 26));
      file.Write(piece);
      expected += piece;
    }
    // Before Commit the path still reads the old content, however much has gone to the temporary.
    EXPECT_EQ(ReadFile(dir / "big.s"), "old");
    file.Commit();
  }
  EXPECT_TRUE(ReadFile(dir / "big.s") == expected);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"big.s"}));
}

TEST(AtomicOutputFile, WritesThroughSymbolicLinks) {
  TempDir dir;
  ::mkdir((dir / "target").c_str(), 0755);
  WriteFile(dir / "target/real.s", "old");
  // prog.s points at an existing file, dangling.s at one not yet made, and loop.s at itself.
  ASSERT_EQ(::symlink("target/real.s", (dir / "prog.s").c_str()), 0);
  ASSERT_EQ(::symlink("target/new.s", (dir / "dangling.s").c_str()), 0);
  ASSERT_EQ(::symlink("loop.s", (dir / "loop.s").c_str()), 0);
  for (const char* link : {"prog.s", "dangling.s"}) {
    AtomicOutputFile file(dir / link);
    // Each link's own name is written as its content, so the checks below tell which write reached
    // which target.
    file.Write(link);
    file.Commit();
  }
  EXPECT_EQ(ReadFile(dir / "target/real.s"), "prog.s");
  EXPECT_EQ(ReadFile(dir / "target/new.s"), "dangling.s");
  // The links themselves stay links: the output replaced their targets, not them.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "prog.s"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.s"));
  // A link to itself cannot be resolved, so it is refused with the create message.
  EXPECT_EQ(ErrorOf([&] { AtomicOutputFile file(dir / "loop.s"); }),
            "ﾌｧｲﾙ " + (dir / "loop.s") + " を作成できません");
  // The source, reached through a link, is still the source.
  ConversionOptions options;
  options.sourcePath = dir / "target/real.s";
  EXPECT_EQ(ErrorOf([&] { RunConversion({"10 A"}, "$10000", dir / "prog.s", options); }),
            "ﾌｧｲﾙ " + (dir / "prog.s") + " は変換元のファイルなので上書きできません");
  EXPECT_EQ(ReadFile(dir / "target/real.s"), "prog.s");
}

// TMPDIR for the scope of one test.
class TemporaryDirectoryVariable {
 public:
  explicit TemporaryDirectoryVariable(const std::string& value) {
    // The earlier value is kept, present or absent, so the destructor can put back exactly what
    // was there.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TemporaryDirectoryVariable() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    // Without an earlier value the variable is removed, not left empty.
    if (!old_) ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SpoolFile, HoldsTheTextInTmpdirUntilCopied) {
  TempDir dir;
  const TemporaryDirectoryVariable tmpdir(dir.path().string());
  // 3 MiB and a tail, so CopyTo must carry the end of a large spool too.
  const std::string text = std::string(3 << 20, 'x') + "end";
  SpoolFile spool;
  spool.Write(text);
  spool.Flush();
  EXPECT_TRUE(dir.Names().empty());  // unnamed, or named and removed at once
  StringSink copy;
  spool.CopyTo(copy);
  EXPECT_TRUE(copy.Text() == text);
}

TEST(SpoolFile, AFailureNamesTheSpoolsDirectory) {
  TempDir dir;
  // TMPDIR names a directory that does not exist, so the constructor itself must throw.
  const TemporaryDirectoryVariable tmpdir(dir / "missing");
  try {
    SpoolFile spool;
    ADD_FAILURE() << "a spool in a missing directory";
  } catch (const ConversionError& error) {
    // The error names the directory, not a file in it.
    EXPECT_EQ(error.file(), dir / "missing");
    EXPECT_EQ(error.commandLineText(),
              "cannot create the spool file for standard output: No such file or directory");
  }
}

TEST(RunConversion, AWriteThatFailsPartWayKeepsTheOldOutput) {
  TempDir dir;
  WriteFile(dir / "prog.s", "old");
  std::vector<std::string> lines;
  // 20000 lines, enough converted text to pass the 64 KiB limit set in the child.
  for (int i = 1; i <= 20000; ++i) lines.push_back(std::to_string(i) + " PRINT \"SOME TEXT\"");
  // In a child, so the file-size limit stays there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignored, so a write past the limit fails with an error the conversion can report instead of
    // the signal ending the child.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips the child's copy of the runner's exit handlers; the status tells the parent
    // whether the write-failure message came.
    const std::string error = ErrorOf([&] { RunConversion(lines, "$10000", dir / "prog.s"); });
    ::_exit(error == "ﾌｧｲﾙ " + (dir / "prog.s") + " に書き込めません" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failure was not reported as such";
  // The parent sees the old output untouched and no temporary left by the child.
  EXPECT_EQ(ReadFile(dir / "prog.s"), "old");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.s"}));
}

}  // namespace
}  // namespace tamso
