// An exit signal ignored at the start (as nohup runs a program) stays
// ignored in tamso-convert and tamso-send: the run completes, leaves no
// temporary and puts a port back as it was found. (The signals that stop a
// run are the fault and stop tests'.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

bool IsTemporary(const std::string& name) { return name.rfind(".tamso-", 0) == 0; }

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
