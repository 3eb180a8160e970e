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

// The size of the temporary that `child` holds open in `directory` and has
// not yet put in place (unnamed, or named .tamso-), or -1 when it holds none.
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

// Starts `args` and has it stop itself (the fault shim) after its first
// write to its temporary in `directory`, so that a signal sent next surely
// lands while the output is being written (the caller sends it, then
// SIGCONT). Returns the stopped child, having checked that its temporary
// holds part of the output; -1 if it ended or its temporary was not found.
pid_t StartAndStopWhileWriting(const std::vector<std::string>& args, ProcessOptions options,
                               const std::string& directory, long whole) {
  testing::Preload(options);
  options.environment.push_back({"TAMSO_SHIM_STOP_WRITING", "1"});
  const pid_t child = StartProcess(args, options);
  siginfo_t info{};
  const bool stopped = ::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
                       info.si_code == CLD_STOPPED;
  const long size = stopped ? TemporaryBeingWritten(child, directory) : -1;
  if (stopped && size > 0 && size < whole) return child;
  ::kill(child, SIGKILL);
  ::kill(child, SIGCONT);
  WaitForProcess(child);
  ADD_FAILURE() << "not caught writing its temporary: " << (stopped ? "stopped" : "ended")
                << ", temporary of " << size << " bytes of " << whole;
  return -1;
}

struct InterruptedRun {
  const char* name;
  std::vector<std::string> args;
  std::string output;
  std::string expected;  // what a finished run writes
};

// A conversion and a listing of a large source, each into a file: made once
// for all the tests here, which run in one process.
class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const TempDir& dir = *dir_;
    WriteFile(dir / "big.kvb", Program(300000));
    if (Convert({"-q", "-o", dir / "image.s", dir / "big.kvb"}).exitCode != 0) std::abort();
    const std::string image = ReadFile(dir / "image.s");
    const std::string listing = Convert({"--list", dir / "image.s"}).out;
    runs_ = new std::vector<InterruptedRun>{
        {"a conversion", {kConvert, "-q", dir / "big.kvb"}, dir / "big.s", image},
        {"a listing", {kConvert, "--list", "-o", dir / "listing.kvb", dir / "image.s"}, dir / "listing.kvb",
         listing}};
  }
  static void TearDownTestSuite() {
    delete runs_;
    delete dir_;
  }

  static TempDir* dir_;
  static std::vector<InterruptedRun>* runs_;
};

TempDir* Faults::dir_ = nullptr;
std::vector<InterruptedRun>* Faults::runs_ = nullptr;

// Every exit signal, while the output is being written and at moments drawn
// at random over a whole run: the old output or the whole new one, the
// signal's own end, and no temporary left.
TEST_F(Faults, InterruptedRunsLeaveTheOldOutputAndNoTemporary) {
  const TempDir& dir = *dir_;
  const std::string old = "S30D000100000000000A03410000A3\r\nS70500000000FA\r\n";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& run : *runs_) {
      // How long a whole run takes here, to spread the random moments over.
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(RunProcess(run.args, For(kind)).exitCode, 0);
      const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (int moment = 0; moment < 4; ++moment) {
          // The first while writing, the others at random.
          const bool whileWriting = moment == 0;
          const auto after = std::chrono::microseconds(random() % (whole.count() + 1));
          SCOPED_TRACE(std::string(kind.name) + ", " + run.name + ", " + strsignal(signal) +
                       (whileWriting ? " while writing" : " after " + std::to_string(after.count()) + " us"));
          WriteFile(run.output, old);
          const auto names = dir.Names();
          const pid_t child = whileWriting ? StartAndStopWhileWriting(run.args, For(kind), dir.path().string(),
                                                                      static_cast<long>(run.expected.size()))
                                           : StartProcess(run.args, For(kind));
          ASSERT_GT(child, 0);
          if (!whileWriting) std::this_thread::sleep_for(after);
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
            EXPECT_TRUE(now == old || now == run.expected) << "a mix of old and new, " << now.size() << " bytes";
          }
          EXPECT_EQ(dir.Names(), names);
        }
      }
    }
  }
}

TEST_F(Faults, KilledWhileWritingLeavesTheOldOrTheNewFile) {
  const TempDir& dir = *dir_;
  const auto& run = runs_->front();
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
      const pid_t child = whileWriting
          ? StartAndStopWhileWriting(run.args, For(kind), dir.path().string(),
                                     static_cast<long>(run.expected.size()))
          : StartProcess(run.args, For(kind));
      ASSERT_GT(child, 0);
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

TEST_F(Faults, OutOfMemoryIsAnErrorThatLeavesNoTemporary) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#else
  const TempDir& dir = *dir_;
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
