// tamso-convert interrupted, killed, or out of memory while it writes: the
// old output or the new one stays, and no temporary is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert_run.h"
#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::Convert;
using testing::For;
using testing::kConvert;
using testing::kTemporaryKinds;
using testing::ProcessOptions;
using testing::Program;
using testing::ReadFile;
using testing::RunProcess;
using testing::StartProcess;
using testing::TempDir;
using testing::WaitForProcess;
using testing::WriteFile;

// How far `child` has got with a temporary in `directory`: the size of a
// file it holds open there that is not yet in place (unnamed, or named
// .tamso-), or -1 when it holds none.
long TemporaryBeingWritten(pid_t child, const std::string& directory) {
  const std::string fds = "/proc/" + std::to_string(child) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind(directory + "/", 0) != 0) continue;
    const bool unnamed = target.find("/#") != std::string::npos && target.ends_with(" (deleted)");
    if (!unnamed && target.find("/.tamso-") == std::string::npos) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) return static_cast<long>(info.st_size);
  }
  return -1;
}

bool HasExited(pid_t child) {
  siginfo_t info {};  // si_pid stays 0 while the child runs
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == child;
}

// Stops `child` once it has written part of its temporary in `directory`,
// and no more than `limit` bytes of it; false, the child running, if that
// moment was missed.
bool StoppedWhileWriting(pid_t child, const std::string& directory, long limit) {
  for (;;) {
    const long size = TemporaryBeingWritten(child, directory);
    if (size > limit) return false;
    if (size > 0) {
      ::kill(child, SIGSTOP);
      siginfo_t info {};
      const bool stopped =
          ::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
          info.si_code == CLD_STOPPED;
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
  // A loaded machine (a sanitizer build, say) can let a run finish between
  // two looks: try more often before giving up.
  for (int attempt = 0; attempt < 20; ++attempt) {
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
    WriteFile(output, old);
  }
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
  if (Convert({"-q", "-o", dir / "image.s", dir / "big.kvb"}).exitCode != 0) std::abort();
  const std::string image = ReadFile(dir / "image.s");
  const std::string listing = Convert({"--list", dir / "image.s"}).out;
  return {{"a conversion", {kConvert, "-q", dir / "big.kvb"}, dir / "big.s", image},
          {"a listing", {kConvert, "--list", "-o", dir / "listing.kvb", dir / "image.s"},
           dir / "listing.kvb", listing}};
}

TEST(Faults, InterruptedRunsLeaveTheOldOutputAndNoTemporary) {
  TempDir dir;
  const auto runs = LargeRuns(dir);
  const std::string old = "S30D000100000000000A03410000A3\r\nS70500000000FA\r\n";
  std::mt19937 random(11);
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& run : runs) {
      // How long a whole run takes here, to spread the random moments over.
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(RunProcess(run.args, For(kind)).exitCode, 0);
      const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const bool whileWriting : {true, false}) {
          SCOPED_TRACE(std::string(kind.name) + ", " + run.name + ", " + strsignal(signal) +
                       (whileWriting ? " while writing" : " at a random moment"));
          WriteFile(run.output, old);
          const auto names = dir.Names();
          const long half = static_cast<long>(run.expected.size() / 2);
          const pid_t child = whileWriting
              ? StartAndStopWhileWriting(run.args, For(kind), dir.path().string(), half,
                                         run.output, old)
              : StartProcess(run.args, For(kind));
          ASSERT_GT(child, 0) << "the run was never caught writing its temporary";
          if (!whileWriting) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % whole.count()));
          }
          ::kill(child, signal);
          ::kill(child, SIGCONT);
          const auto status = WaitForProcess(child);
          const std::string now = ReadFile(run.output);
          if (status.signal != 0 || whileWriting) {
            EXPECT_EQ(status.signal, signal);
            EXPECT_EQ(status.exitCode, -1);
          } else {
            EXPECT_EQ(status.exitCode, 0);  // the signal came after the end
          }
          if (whileWriting || status.signal == 0) {
            EXPECT_TRUE(whileWriting ? now == old : now == run.expected);
          } else {
            EXPECT_TRUE(now == old || now == run.expected) << "a mix of old and new";
          }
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
      ASSERT_TRUE(now == old || now == run.expected) << "a mix of old and new";
      if (whileWriting) { EXPECT_EQ(now, old); }
      (now == old ? sawOld : sawNew)++;
      // SIGKILL cannot be caught: a named temporary stays behind. An unnamed
      // one has a name only in the instant between its link and rename.
      for (const auto& name : dir.Names()) {
        if (name.rfind(".tamso-", 0) == 0 && kind.named) std::filesystem::remove(dir / name);
      }
      EXPECT_EQ(dir.Names(), names);
    }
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
  damaged.erase(damaged.size() / 2, 200);  // a record lost: --force lists what it can
  WriteFile(dir / "damaged.s", damaged);
  int outOfMemory = 0;
  for (const long mebibytes : {16, 24, 32, 48, 64, 96}) {
    for (const auto& kind : kTemporaryKinds) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(mebibytes) + " MiB");
      WriteFile(dir / "listing.kvb", "old");
      const auto names = dir.Names();
      ProcessOptions options = For(kind);
      options.addressSpaceLimit = mebibytes << 20;
      const auto run = RunProcess(
          {kConvert, "--list", "--force", "-o", dir / "listing.kvb", dir / "damaged.s"}, options);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exitCode, 1);  // the image is damaged, and memory may run out
      const bool ranOut = run.err.ends_with(dir / "damaged.s" + ": error: out of memory\n");
      outOfMemory += ranOut;
      if (ranOut) { EXPECT_EQ(ReadFile(dir / "listing.kvb"), "old"); }
      EXPECT_EQ(dir.Names(), names);
    }
  }
  EXPECT_GT(outOfMemory, 0) << "no limit made memory run out";
#endif
}

}  // namespace
}  // namespace tamso
