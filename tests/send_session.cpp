/*
 * Runs tamso-send as a child process and gives tests the helpers to judge what it did. SendProcess
 * feeds the child its whole standard input at start, then reads its standard error without
 * blocking, each time Exited, Wait or errors is called. Exchange alternates target reads with
 * those checks until the child is reaped or the hang guard runs out. BadRecords, Converted,
 * ExpectSrecInfoReads and ExpectWholeImage then compare what the target received with the records
 * tamso-convert writes.
 */
#include "send_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "process.h"
#include "temp_dir.h"

namespace tamso::testing {

using namespace std::chrono_literals;
using Clock = SimulatedTarget::Clock;

SendProcess::SendProcess(const std::vector<std::string>& args, const std::string& input,
                         bool errorsToTerminal) {
  // Every descriptor is close-on-exec. The dup2 copies in the child are not, so only standard
  // input and standard error reach tamso-send.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  int errWrite = -1;
  if (errorsToTerminal) {
    errRead_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (errRead_ < 0 || ::grantpt(errRead_) != 0 || ::unlockpt(errRead_) != 0) std::abort();
    errWrite = ::open(::ptsname(errRead_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode keeps the terminal from rewriting the progress bar's bytes, such as LF into CR LF,
    // before errors_ sees them.
    termios raw{};
    ::tcgetattr(errWrite, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(errWrite, TCSANOW, &raw);
  } else {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
    errRead_ = err[0];
    errWrite = err[1];
  }
  if (errWrite < 0) std::abort();
  // The input pipe must exist before fork so the child's standard input can be duplicated from it.
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(errWrite, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(errWrite);
  ::fcntl(errRead_, F_SETFL, O_NONBLOCK);
  // Ignored so a child that quits before reading its input cannot kill the test process when the
  // write below hits a closed pipe.
  std::signal(SIGPIPE, SIG_IGN);
  // All input goes in one write, and closing afterwards gives the child end of file. Input larger
  // than the pipe buffer blocks here until the child reads it.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
}

SendProcess::~SendProcess() {
  // Kills and reaps a child still running, so none is left behind after a failed or aborted test.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  ::close(errRead_);
}

bool SendProcess::Exited() {
  // Reading both before and after reaping picks up what the child wrote just before it ended.
  CollectErrors();
  if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  if (exited_) CollectErrors();
  return exited_;
}

void SendProcess::Signal(int signal) const { ::kill(pid_, signal); }

// Polls every 5 ms. After the guard it records a failure, kills the child and waits with no limit,
// since SIGKILL cannot be refused.
int SendProcess::Wait() {
  const auto giveUp = Clock::now() + kHangGuard;
  while (!Exited() && Clock::now() < giveUp) std::this_thread::sleep_for(5ms);
  if (!exited_) {
    ADD_FAILURE() << "tamso-send did not end";
    Signal(SIGKILL);
    while (!Exited()) std::this_thread::sleep_for(5ms);
  }
  return status_;
}

const std::string& SendProcess::errors() {
  CollectErrors();
  return errors_;
}

void SendProcess::CollectErrors() {
  char block[4096];
  // The loop stops on end of file, on an empty non-blocking read, or on an error such as a
  // terminal's closed far side.
  for (ssize_t got; (got = ::read(errRead_, block, sizeof block)) > 0;) errors_.append(block, static_cast<std::size_t>(got));
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool KilledBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

std::vector<std::string> SendArguments(const SimulatedTarget& target, std::vector<std::string> more) {
  std::vector<std::string> args{kSend, "--port", target.device()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

int Exchange(SimulatedTarget& target, SendProcess& sender,
             const std::function<void()>& onReceived) {
  const auto giveUp = Clock::now() + kHangGuard;
  while (!sender.Exited() && Clock::now() < giveUp) {
    // onReceived runs only after a read that brought bytes.
    if (target.Receive(20ms) > 0 && onReceived) onReceived();
  }
  const int status = sender.Wait();
  target.ReceiveAllWritten();  // what was written just before the end
  return status;
}

std::vector<std::string> BadRecords(const std::string& received) {
  std::vector<std::string> bad;
  std::size_t start = 0;
  while (start < received.size()) {
    const auto end = received.find("\r\n", start);
    // With no CR LF, npos takes the rest of the input as the last record, which is then bad.
    const std::string record = received.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? received.size() : end + 2;
    bool sound = end != std::string::npos && record.size() >= 4 && record[0] == 'S' &&
                 std::isdigit(static_cast<unsigned char>(record[1])) && record.size() % 2 == 0;
    unsigned sum = 0;
    std::vector<unsigned> bytes;
    for (std::size_t i = 2; sound && i < record.size(); i += 2) {
      const std::string pair = record.substr(i, 2);
      sound = std::isxdigit(static_cast<unsigned char>(pair[0])) &&
              std::isxdigit(static_cast<unsigned char>(pair[1]));
      if (sound) bytes.push_back(static_cast<unsigned>(std::stoul(pair, nullptr, 16)));
    }
    if (sound) {
      // The first byte counts the bytes after it. For example, S1030000FC gives bytes 03 00 00 FC:
      // four bytes, 3+1; the sum is 3, and ~3 & 0xFF = 0xFC matches the last byte. The earlier
      // size checks ensure bytes[0] exists.
      sound = bytes.size() == bytes[0] + 1u;
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
      sound = sound && bytes.back() == (~sum & 0xFFu);
    }
    if (!sound) bad.push_back(record);
  }
  return bad;
}

std::string Converted(const std::string& file, std::vector<std::string> more) {
  std::vector<std::string> args{kConvert, "-q", "-o", "-"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(file);
  const auto run = RunProcess(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

void ExpectSrecInfoReads(const std::string& received) {
  TempDir dir;
  WriteFile(dir / "received.s", received);
  const auto info = RunProcess({"srec_info", dir / "received.s"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.err, "srec_info: " + (dir / "received.s") + ": 1: warning: no header record\n");
}

void ExpectWholeImage(const SimulatedTarget& target, const std::string& image) {
  const std::string received = target.Received();
  EXPECT_EQ(BadRecords(received), std::vector<std::string>{});
  EXPECT_EQ(received.size(), image.size());
  EXPECT_TRUE(received == image) << "the bytes that arrived differ from the image";
  ExpectSrecInfoReads(received);
  EXPECT_TRUE(SameSettings(target.Settings(), target.initialSettings()));
  EXPECT_FALSE(target.Exclusive());
}

std::string Program(int lines) {
  std::string text;
  // Lines are numbered 10, 20, 30 and so on.
  for (int i = 1; i <= lines; ++i) {
    text += std::to_string(i * 10) + " print \"this is line " + std::to_string(i) + " of the program\"\n";
  }
  return text;
}

std::size_t Count(const std::string& text, char byte) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), byte));
}

}  // namespace tamso::testing
