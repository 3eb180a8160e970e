// The exit signals as the programs meet them: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT at any moment leave no temporary and no half-written output, put
// a port back as it was found, and a signal ignored at the start (nohup)
// stays ignored, so the run completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::ReadFile;
using testing::RunProcess;
using testing::SameSettings;
using testing::SimulatedTarget;
using testing::StartProcess;
using testing::TempDir;
using testing::WaitForProcess;
using testing::WriteFile;

const std::string kConvert = TAMSO_CONVERT;
const std::string kSend = TAMSO_SEND;
const std::vector<int> kExitSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::string Program(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    text += std::to_string(i * 10) + " print \"this is line " + std::to_string(i) + "\" ' note\n";
  }
  return text;
}

// `argv` started as under nohup: `signal` ignored before the program starts.
std::vector<std::string> Ignoring(int signal, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", std::string("--ignore-signal=") + ::sigabbrev_np(signal)});
  return argv;
}

// No core file for a signal whose default action dumps one.
std::vector<std::string> WithoutCore(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"prlimit", "--core=0", "--"});
  return argv;
}

bool IsTemporary(const std::string& name) { return name.rfind(".tamso-", 0) == 0; }

struct TemporaryKind {
  const char* name;
  bool named;  // a file system without unnamed files
};

ProcessOptions For(const TemporaryKind& kind) {
  ProcessOptions options;
  if (kind.named) {
    options.environment = testing::PreloadEnvironment(FAULT_SHIM);
    options.environment.push_back({"TAMSO_SHIM_NO_TMPFILE", "1"});
  }
  return options;
}

TEST(ConvertSignals, AtRandomMomentsTheOutputIsOldOrWholeAndNoTemporaryStays) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", Program(60000));
  ASSERT_EQ(RunProcess({kConvert, "-q", "-o", dir / "expected.s", dir / "prog.kvb"}).exitCode, 0);
  const std::string expected = ReadFile(dir / "expected.s");
  const std::string old = "S70500000000FA\r\n";
  std::mt19937 random(std::random_device{}());
  for (const TemporaryKind kind : {TemporaryKind{"unnamed", false}, TemporaryKind{"named", true}}) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunProcess({kConvert, "-q", dir / "prog.kvb"}, For(kind)).exitCode, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    for (const int signal : kExitSignals) {
      for (int run = 0; run < 6; ++run) {
        const auto moment = std::chrono::microseconds(random() % (whole.count() + 1));
        SCOPED_TRACE(std::string(kind.name) + " temporary, " + strsignal(signal) + " after " +
                     std::to_string(moment.count()) + " us");
        WriteFile(dir / "prog.s", old);
        const pid_t child = StartProcess(WithoutCore({kConvert, "-q", dir / "prog.kvb"}), For(kind));
        std::this_thread::sleep_for(moment);
        ::kill(child, signal);
        const auto status = WaitForProcess(child);
        const std::string now = ReadFile(dir / "prog.s");
        EXPECT_TRUE(now == old || now == expected) << "a mix of old and new, " << now.size() << " bytes";
        if (status.signal == 0) {
          EXPECT_EQ(status.exitCode, 0);  // the signal came after the end
          EXPECT_TRUE(now == expected);
        } else {
          EXPECT_EQ(status.signal, signal);
        }
        for (const auto& name : dir.Names()) EXPECT_FALSE(IsTemporary(name)) << name;
      }
    }
  }
}

TEST(ConvertSignals, ASignalIgnoredAtTheStartStaysIgnored) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", Program(100000));
  ASSERT_EQ(RunProcess({kConvert, "-q", "-o", dir / "expected.s", dir / "prog.kvb"}).exitCode, 0);
  for (const int signal : kExitSignals) {
    SCOPED_TRACE(strsignal(signal));
    ::unlink((dir / "prog.s").c_str());
    const pid_t child = StartProcess(Ignoring(signal, {kConvert, "-q", dir / "prog.kvb"}));
    // Once env has given way to the program, signals all through the run.
    const std::string comm = "/proc/" + std::to_string(child) + "/comm";
    while (ReadFile(comm) != "tamso-convert\n" && !ReadFile(comm).empty()) std::this_thread::yield();
    int sent = 0;
    int status = 0;
    for (; ::waitpid(child, &status, WNOHANG) == 0; ++sent) {
      ::kill(child, signal);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(sent, 1);
    EXPECT_TRUE(ReadFile(dir / "prog.s") == ReadFile(dir / "expected.s"));
    for (const auto& name : dir.Names()) EXPECT_FALSE(IsTemporary(name)) << name;
  }
}

// tamso-send as a child, its standard error to `errors`.
pid_t StartSender(const std::vector<std::string>& argv, const std::string& errors) {
  std::vector<std::string> shell{"sh", "-c", "exec \"$@\" 2>\"$0\"", errors};
  shell.insert(shell.end(), argv.begin(), argv.end());
  return StartProcess(shell);
}

// Reads what the target gets until the sender ends; its wait status.
int PumpUntilExit(SimulatedTarget& target, pid_t child, const std::function<void()>& onArrival = {}) {
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    target.Receive(5ms);
    if (onArrival) onArrival();
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "tamso-send did not end";
      ::kill(child, SIGKILL);
    }
  }
  target.ReceiveAllWritten();
  return status;
}

TEST(SendSignals, ASignalIgnoredAtTheStartStaysIgnoredAndTheSendCompletes) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", Program(10));
  const auto image = RunProcess({kConvert, "-q", "-o", "-", dir / "prog.kvb"}).out;
  for (const int signal : kExitSignals) {
    SCOPED_TRACE(strsignal(signal));
    SimulatedTarget line;
    const pid_t child = StartSender(
        Ignoring(signal, {kSend, "--port", line.device(), "--char-delay", "1", dir / "prog.kvb"}),
        dir / "errors");
    std::size_t signalledAt = 0;
    const int status = PumpUntilExit(line, child, [&] {
      const std::size_t now = line.arrivals().size();
      if (now >= signalledAt + 40 && now < image.size()) {
        ::kill(child, signal);
        signalledAt = now;
      }
    });
    EXPECT_GT(signalledAt, 0u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(dir / "errors");
    EXPECT_TRUE(line.Received() == image);
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
  }
}

}  // namespace
}  // namespace tamso
