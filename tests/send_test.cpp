// tamso-send as a user runs it, against a simulated target on a
// pseudo-terminal pair: what arrives is checked record by record, against
// tamso-convert's own output and by srecord's srec_info.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "records.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::RunProcess;
using testing::SameSettings;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;
using Clock = SimulatedTarget::Clock;

const std::string kSend = TAMSO_SEND;
const std::string kConvert = TAMSO_CONVERT;
const std::string kExamples = TAMSO_EXAMPLES;

// The longest a run may take before the test gives up on it: a guard
// against a sender that hangs, not a measure of its speed.
constexpr auto kHangGuard = 120s;

// tamso-send as a child process; its standard error goes to a pipe, or to a
// terminal of its own to see the progress bar.
class SendProcess {
 public:
  explicit SendProcess(const std::vector<std::string>& args, const std::string& input = "",
                       bool errorsToTerminal = false) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    int errWrite = -1;
    if (errorsToTerminal) {
      errRead_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (errRead_ < 0 || ::grantpt(errRead_) != 0 || ::unlockpt(errRead_) != 0) std::abort();
      errWrite = ::open(::ptsname(errRead_), O_RDWR | O_NOCTTY | O_CLOEXEC);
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
    std::signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  SendProcess(const SendProcess&) = delete;
  SendProcess& operator=(const SendProcess&) = delete;
  ~SendProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    ::close(errRead_);
  }

  bool Exited() {
    CollectErrors();
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    if (exited_) CollectErrors();
    return exited_;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }
  // Waits for the end (within the hang guard) and returns the wait status.
  int Wait() {
    const auto giveUp = Clock::now() + kHangGuard;
    while (!Exited() && Clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    if (!exited_) {
      ADD_FAILURE() << "tamso-send did not end";
      Signal(SIGKILL);
      while (!Exited()) std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  const std::string& errors() {
    CollectErrors();
    return errors_;
  }

 private:
  void CollectErrors() {
    char block[4096];
    for (ssize_t got; (got = ::read(errRead_, block, sizeof block)) > 0;) errors_.append(block, static_cast<std::size_t>(got));
  }

  pid_t pid_ = -1;
  int errRead_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string errors_;
};

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool KilledBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

std::vector<std::string> SendArguments(const SimulatedTarget& target, std::vector<std::string> more) {
  std::vector<std::string> args{kSend, "--port", target.device()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Lets the target read while the sender runs; `onReceived` may answer.
// Returns the sender's wait status.
int Exchange(SimulatedTarget& target, SendProcess& sender,
             const std::function<void()>& onReceived = {}) {
  const auto giveUp = Clock::now() + kHangGuard;
  while (!sender.Exited() && Clock::now() < giveUp) {
    if (target.Receive(20ms) > 0 && onReceived) onReceived();
  }
  const int status = sender.Wait();
  target.ReceiveUntilQuiet(300ms);  // what was written just before the end
  return status;
}

// The records the target could not take: no CR LF, not "S" and a digit,
// pairs of hexadecimal digits that do not match their count, or a checksum
// that does not hold.
std::vector<std::string> BadRecords(const std::string& received) {
  std::vector<std::string> bad;
  std::size_t start = 0;
  while (start < received.size()) {
    const auto end = received.find("\r\n", start);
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
      sound = bytes.size() == bytes[0] + 1u;
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
      sound = sound && bytes.back() == (~sum & 0xFFu);
    }
    if (!sound) bad.push_back(record);
  }
  return bad;
}

// What tamso-convert writes for FILE.
std::string Converted(const std::string& file, std::vector<std::string> more = {}) {
  std::vector<std::string> args{kConvert, "-q", "-o", "-"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(file);
  const auto run = RunProcess(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// srec_info on what arrived: it reads every record and says nothing but
// that the header record, which the format leaves out, is missing.
void ExpectSrecInfoReads(const std::string& received) {
  TempDir dir;
  WriteFile(dir / "received.s", received);
  const auto info = RunProcess({"srec_info", dir / "received.s"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.err, "srec_info: " + (dir / "received.s") + ": 1: warning: no header record\n");
}

// What a target must see of any complete send: every record sound, the
// whole image as tamso-convert writes it, and the port as it was.
void ExpectWholeImage(const SimulatedTarget& target, const std::string& image) {
  const std::string received = target.Received();
  EXPECT_EQ(BadRecords(received), std::vector<std::string>{});
  EXPECT_EQ(received.size(), image.size());
  EXPECT_TRUE(received == image) << "the bytes that arrived differ from the image";
  ExpectSrecInfoReads(received);
  EXPECT_TRUE(SameSettings(target.Settings(), target.initialSettings()));
  EXPECT_FALSE(target.Exclusive());
}

// A program of `lines` numbered lines, each a stored line of two records.
std::string Program(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    text += std::to_string(i * 10) + " print \"this is line " + std::to_string(i) + " of the program\"\n";
  }
  return text;
}

std::size_t Count(const std::string& text, char byte) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), byte));
}

// --- sending what was asked, as it was asked -------------------------------

struct PortCase {
  std::string name;
  std::vector<std::string> options;
  speed_t speed;
  bool rtsCts;
};

class SendsTheImage : public ::testing::TestWithParam<PortCase> {};

TEST_P(SendsTheImage, AtTheRateAndFlowAskedFor) {
  const PortCase& port = GetParam();
  SimulatedTarget target;
  const std::string file = kExamples + "/squares.kvb";
  // A pause after each record keeps the sender at work while the target looks.
  std::vector<std::string> options = port.options;
  options.insert(options.end(), {"--line-delay", "50", file});
  SendProcess sender(SendArguments(target, options));
  bool looked = false;
  const int status = Exchange(target, sender, [&] {
    if (looked) return;
    looked = true;  // the settings while the records arrive
    const termios during = target.Settings();
    EXPECT_EQ(::cfgetospeed(&during), port.speed);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ((during.c_cflag & CRTSCTS) != 0, port.rtsCts);
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF | ICRNL | INLCR), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);  // CR LF goes out as written
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_TRUE(target.Exclusive());
  });
  EXPECT_TRUE(ExitedWith(status, 0)) << sender.errors();
  EXPECT_TRUE(looked);
  // Warnings as tamso-convert gives them; no progress bar on a pipe.
  const auto convert = RunProcess({kConvert, "-o", "-", file});
  EXPECT_NE(convert.err, "");
  EXPECT_EQ(sender.errors(), convert.err);
  ExpectWholeImage(target, Converted(file));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SendsTheImage,
    ::testing::Values(PortCase{"Defaults", {}, B9600, false},
                      PortCase{"XonXoffAt115200", {"--baud", "115200", "--flow", "xonxoff"}, B115200, false},
                      PortCase{"RtsCtsAt57600", {"-b", "57600", "--flow", "rtscts"}, B57600, true},
                      PortCase{"NoneAt300", {"--baud", "300", "--flow", "none"}, B300, false}),
    [](const auto& info) { return info.param.name; });

TEST(Send, ImagesAndStandardInput) {
  TempDir dir;
  const std::string program = kExamples + "/hello.kvb";
  const std::string image = Converted(program);
  WriteFile(dir / "hello.s", image);
  // The same records with lower-case digits, LF line ends, blanks around
  // them and blank lines: they go out trimmed, with CR LF.
  std::string foreign = "\n  \n";
  std::string foreignAsSent;
  for (const auto& record : testing::Records(image)) {
    std::string lower = record;
    std::transform(lower.begin() + 1, lower.end(), lower.begin() + 1,
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    foreign += lower + " \t\n\n";
    foreignAsSent += lower + "\r\n";
  }
  WriteFile(dir / "foreign.srec", foreign);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an image file", {dir / "hello.s"}, "", image},
      {"an image on standard input", {"-"}, image, image},
      {"a program on standard input", {"-"}, ReadFile(program), image},
      {"an image with LF and blank lines", {dir / "foreign.srec"}, "", foreignAsSent},
      {"a program with -a 0x8000", {"-a", "0x8000", program}, "", Converted(program, {"-a", "$8000"})},
      {"an image with -a naming its start", {"-a", "$10000", dir / "hello.s"}, "", image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedTarget target;
    SendProcess sender(SendArguments(target, c.args), c.input);
    const int status = Exchange(target, sender);
    EXPECT_TRUE(ExitedWith(status, 0)) << sender.errors();
    EXPECT_EQ(sender.errors(), "");
    EXPECT_EQ(BadRecords(target.Received()), std::vector<std::string>{});
    EXPECT_EQ(target.Received(), c.expected);
    EXPECT_TRUE(SameSettings(target.Settings(), target.initialSettings()));
  }
}

// What tamso-send says of a damaged image: what --verify says, and that
// nothing was sent.
std::string NotSentImage(const std::string& image, std::vector<std::string> options = {},
                         const std::string& input = "") {
  std::vector<std::string> args{kConvert, "--verify"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(image);
  testing::ProcessOptions standardInput;
  standardInput.input = input;
  const auto verify = RunProcess(args, standardInput);
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.err, "");
  const std::size_t errors = Count(verify.err, '\n');
  return verify.err + (image == "-" ? "standard input" : image) + ": error: not sent: the image has " +
         std::to_string(errors) + (errors == 1 ? " error\n" : " errors\n");
}

TEST(Send, NothingGoesOutOfWhatCannotBeSent) {
  TempDir dir;
  std::string damaged = Converted(kExamples + "/hello.kvb");
  damaged[damaged.find("\r\n") - 1] ^= 1;  // the first record's checksum
  WriteFile(dir / "damaged.s", damaged);
  const auto hello = testing::Records(Converted(kExamples + "/hello.kvb"));
  WriteFile(dir / "gap.s", hello[0] + "\r\n" + hello[2] + "\r\n" + hello[3] + "\r\n" + hello[4] + "\r\n");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {{dir / "damaged.s"}, "", NotSentImage(dir / "damaged.s")},
      {{dir / "gap.s"}, "", NotSentImage(dir / "gap.s")},
      {{"-a", "$8000", "-"}, Converted(kExamples + "/hello.kvb"),
       NotSentImage("-", {"-a", "$8000"}, Converted(kExamples + "/hello.kvb"))},
      {{"--strict", "-"}, "10 print 1\nno number\n20 end\n",
       "standard input:2: error: no line number; line skipped\nstandard input: error: not sent: 1 warning treated as an error\n"},
      {{"--strict", "-"}, "10 end\n20 a\n15 b\n",
       "standard input:3: error: line number 15 does not ascend (the line before is 20)\nstandard input: error: not sent: 1 warning treated as an error\n"},
      {{dir / "missing.kvb"}, "", dir / "missing.kvb" + ": error: cannot open: No such file or directory\n"},
      {{dir.path().string()}, "", dir.path().string() + ": error: cannot open: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    SimulatedTarget target;
    SendProcess sender(SendArguments(target, c.args), c.input);
    const int status = Exchange(target, sender);
    EXPECT_TRUE(ExitedWith(status, 1));
    EXPECT_EQ(sender.errors(), c.errors);
    EXPECT_EQ(target.Received(), "");
    EXPECT_TRUE(SameSettings(target.Settings(), target.initialSettings()));
  }
}

TEST(Send, WarningsDoNotStopASend) {
  SimulatedTarget target;
  SendProcess sender(SendArguments(target, {"-"}), "10 print 1\nno number\n");
  EXPECT_TRUE(ExitedWith(Exchange(target, sender), 0));
  EXPECT_EQ(sender.errors(), "standard input:2: warning: no line number; line skipped\n");
  TempDir dir;
  WriteFile(dir / "one.kvb", "10 print 1\nno number\n");
  EXPECT_EQ(target.Received(), Converted(dir / "one.kvb"));

  SimulatedTarget quietTarget;
  SendProcess quiet(SendArguments(quietTarget, {"-q", "-"}), "10 print 1\nno number\n");
  EXPECT_TRUE(ExitedWith(Exchange(quietTarget, quiet), 0));
  EXPECT_EQ(quiet.errors(), "");
  EXPECT_EQ(quietTarget.Received(), target.Received());
}

// --- pacing ----------------------------------------------------------------

// A byte's time is when the target's read returned it: late by the
// pseudo-terminal's hand-over and the target's own wake-up. On an idle
// machine that is some microseconds; with every core busy (the tests run
// beside builds and under the sanitizers) it has reached 30 ms now and then.
// (and once, a whole 100 ms, and runs of late reads for 300 ms). So the
// whole send must take all the delays but this lateness, and a gap
// (measured from a byte the target was waiting for) may fall short of half
// its delay only in a quarter of the target's reads. A sender that leaves
// delays out, cuts them short or takes them in the wrong unit fails both:
// its bytes come in bursts, and the send is short by the delays it left out.
constexpr auto kTargetLateness = 50ms;
constexpr std::size_t kLateReadsInTwenty = 5;

struct DelayCase {
  std::string name;
  int charDelayMs;
  int lineDelayMs;
  std::string program;
};

class Pacing : public ::testing::TestWithParam<DelayCase> {};

// Every gap is at least the delays asked for, even while the target talks
// during them (each line end gets a prompt back, as a monitor gives one).
TEST_P(Pacing, GapsAreAtLeastTheDelays) {
  const DelayCase delays = GetParam();
  SimulatedTarget target;
  TempDir dir;
  const std::string file = dir / "prog.kvb";
  WriteFile(file, delays.program);
  SendProcess sender(SendArguments(target, {"--baud", "9600", "--char-delay",
                                            std::to_string(delays.charDelayMs), "--line-delay",
                                            std::to_string(delays.lineDelayMs), file}));
  const int status = Exchange(target, sender, [&] {
    if (target.arrivals().back().byte == '\n') target.Say("> ");
  });
  EXPECT_TRUE(ExitedWith(status, 0)) << sender.errors();
  ExpectWholeImage(target, Converted(file));

  // Each gap lies in a span from the last byte before it that the target
  // was waiting for; the span holds the delays of its gaps.
  const auto& arrivals = target.arrivals();
  const auto charDelay = std::chrono::milliseconds(delays.charDelayMs);
  const auto lineDelay = std::chrono::milliseconds(delays.lineDelayMs);
  auto delayAfter = [&](std::size_t i) {
    return charDelay + (arrivals[i].byte == '\n' ? lineDelay : 0ms);
  };
  ASSERT_TRUE(!arrivals.empty() && arrivals[0].awaited);
  std::size_t from = 0;
  Clock::duration asked{};
  Clock::duration allAsked{};
  std::vector<std::string> shortSpans;
  std::set<Clock::time_point> reads{arrivals[0].at};
  std::set<Clock::time_point> lateReads;  // that brought a byte too early
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    reads.insert(arrivals[i].at);
    asked += delayAfter(i - 1);
    allAsked += delayAfter(i - 1);
    const auto span = arrivals[i].at - arrivals[from].at;
    if (span < asked / 2) {
      lateReads.insert(arrivals[i].at);
      shortSpans.push_back(
          "bytes " + std::to_string(from) + " to " + std::to_string(i) + ": " +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(span).count()) +
          " us for " +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(asked).count()) +
          " us of delays");
    }
    if (arrivals[i].awaited) {
      from = i;
      asked = {};
    }
  }
  EXPECT_LE(lateReads.size(), reads.size() * kLateReadsInTwenty / 20)
      << reads.size() << " reads; " << ::testing::PrintToString(shortSpans);
  EXPECT_GE(arrivals.back().at - arrivals.front().at, allAsked - kTargetLateness);
}

INSTANTIATE_TEST_SUITE_P(Delays, Pacing,
                         ::testing::Values(DelayCase{"SlowBoard", 10, 100, "10 print \"Hello, world\"\n20 goto 10\n"},
                                           DelayCase{"LineDelayOnly", 0, 100, Program(8)},
                                           DelayCase{"CharDelayOnly", 30, 0, "10 end\n"}),
                         [](const auto& info) { return info.param.name; });

// --- XON/XOFF --------------------------------------------------------------

// A target with a small buffer: when it holds `bufferBytes`, it says XOFF,
// takes what is still on its way for `pause`, then says XON.
class XoffTarget {
 public:
  XoffTarget(SimulatedTarget& line, std::size_t bufferBytes, std::chrono::milliseconds pause)
      : line_(line), bufferBytes_(bufferBytes), pause_(pause) {}

  void OnReceived() {
    if (line_.arrivals().size() - taken_ < bufferBytes_) return;
    line_.Say("\x13");
    const std::size_t before = line_.arrivals().size();
    const auto said = Clock::now();
    const auto resume = said + pause_;
    for (auto now = said; now < resume; now = Clock::now()) {
      line_.Receive(std::chrono::ceil<std::chrono::milliseconds>(resume - now));
    }
    arrivedWhilePaused_.push_back(line_.arrivals().size() - before);
    const auto secondHalf = said + pause_ / 2;
    arrivedInSecondHalf_.push_back(static_cast<std::size_t>(
        std::count_if(line_.arrivals().begin() + static_cast<std::ptrdiff_t>(before), line_.arrivals().end(),
                      [&](const SimulatedTarget::Arrival& a) { return a.at >= secondHalf; })));
    taken_ = line_.arrivals().size();  // its interpreter has taken the buffer
    line_.Say("\x11");
  }

  // For each pause, the bytes that came while it lasted, and in its second half.
  const std::vector<std::size_t>& arrivedWhilePaused() const { return arrivedWhilePaused_; }
  const std::vector<std::size_t>& arrivedInSecondHalf() const { return arrivedInSecondHalf_; }

 private:
  SimulatedTarget& line_;
  std::size_t bufferBytes_;
  std::chrono::milliseconds pause_;
  std::size_t taken_ = 0;
  std::vector<std::size_t> arrivedWhilePaused_;
  std::vector<std::size_t> arrivedInSecondHalf_;
};

TEST(XonXoff, PausesAtOnceAndLosesNothing) {
  // A large image sent without delays: the target pauses it every 8 KiB.
  TempDir dir;
  WriteFile(dir / "big.kvb", Program(600));
  const std::string image = Converted(dir / "big.kvb");
  SimulatedTarget line;
  XoffTarget target{line, 8192, 300ms};
  SendProcess sender(SendArguments(line, {"--baud", "115200", "--flow", "xonxoff", dir / "big.kvb"}));
  EXPECT_TRUE(ExitedWith(Exchange(line, sender, [&] { target.OnReceived(); }), 0)) << sender.errors();
  ExpectWholeImage(line, image);
  EXPECT_GE(target.arrivedWhilePaused().size(), 5u);
  // Only what the sender wrote before the XOFF reached it may come during a
  // pause: a burst at its start, of some bytes (a thousand on a busy
  // machine, where the XOFF takes milliseconds to reach the sender), and
  // nothing later on, where a sender that went on keeps sending.
  EXPECT_EQ(target.arrivedInSecondHalf(), std::vector<std::size_t>(target.arrivedInSecondHalf().size(), 0))
      << ::testing::PrintToString(target.arrivedWhilePaused());
  for (const std::size_t arrived : target.arrivedWhilePaused()) EXPECT_LE(arrived, 4096u);
}

TEST(XonXoff, NoByteWhilePausedAndTheBarSaysSo) {
  // With a character delay the XOFF finds the sender waiting: not a byte
  // may follow it, but one when the XOFF takes a delay's time to reach the
  // sender on a busy machine, and none in the pause's second half.
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 print \"Hello\"\n");
  SimulatedTarget line;
  XoffTarget target{line, 20, 200ms};
  SendProcess sender(SendArguments(line, {"--flow", "xonxoff", "--char-delay", "30", dir / "prog.kvb"}),
                     "", true);
  EXPECT_TRUE(ExitedWith(Exchange(line, sender, [&] { target.OnReceived(); }), 0)) << sender.errors();
  ExpectWholeImage(line, Converted(dir / "prog.kvb"));
  EXPECT_GE(target.arrivedWhilePaused().size(), 3u);
  for (const std::size_t arrived : target.arrivedWhilePaused()) EXPECT_LE(arrived, 1u);
  EXPECT_EQ(target.arrivedInSecondHalf(), std::vector<std::size_t>(target.arrivedInSecondHalf().size(), 0));
  EXPECT_NE(sender.errors().find("paused by the target (XOFF)"), std::string::npos) << sender.errors();
}

TEST(XonXoff, WithoutItTheTargetsBytesAreOnlyRead) {
  // Under --flow none an XOFF from the target is just a byte: the send goes on.
  SimulatedTarget line;
  const std::string file = kExamples + "/hello.kvb";
  SendProcess sender(SendArguments(line, {"--char-delay", "1", file}));
  bool said = false;
  const int status = Exchange(line, sender, [&] {
    if (!said) line.Say("\x13");
    said = true;
  });
  EXPECT_TRUE(ExitedWith(status, 0)) << sender.errors();
  ExpectWholeImage(line, Converted(file));
}

// --- the progress bar ------------------------------------------------------

TEST(Progress, OnATerminalOnlyAndNotWithQuiet) {
  const std::string file = kExamples + "/squares.kvb";
  {
    SimulatedTarget line;
    SendProcess sender(SendArguments(line, {"--line-delay", "20", file}), "", true);
    EXPECT_TRUE(ExitedWith(Exchange(line, sender), 0));
    const std::string& bar = sender.errors();
    const std::string records = std::to_string(Count(Converted(file), '\n'));
    const std::string bytes = std::to_string(Converted(file).size());
    EXPECT_NE(bar.find("\r["), std::string::npos) << bar;
    EXPECT_NE(bar.find("0/" + records + " records, 0/" + bytes + " bytes, 0%"), std::string::npos) << bar;
    EXPECT_NE(bar.find(records + "/" + records + " records, " + bytes + "/" + bytes + " bytes, 100%"),
              std::string::npos) << bar;
    EXPECT_NE(bar.find(" left"), std::string::npos);
    EXPECT_EQ(bar.back(), '\n');
  }
  {
    SimulatedTarget line;
    SendProcess sender(SendArguments(line, {"-q", "--line-delay", "20", file}), "", true);
    EXPECT_TRUE(ExitedWith(Exchange(line, sender), 0));
    EXPECT_EQ(sender.errors(), "");
    ExpectWholeImage(line, Converted(file));
  }
}

// --- stops, and the bad cases ----------------------------------------------

// "stopped by SIGINT; 2 of 5 records (96 of 186 bytes) sent; ..."
std::size_t BytesSaidSent(const std::string& message) {
  const auto open = message.find(" records (");
  if (open == std::string::npos) return std::string::npos;
  return std::stoul(message.substr(open + 10));
}

TEST(Stop, ASignalStopsAtOnceSaysHowFarAndRestoresThePort) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", Program(20));
  const std::string image = Converted(dir / "prog.kvb");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> moment(1, image.size() / 2);

  struct Case {
    std::string name;
    std::vector<std::string> options;
    int signal;
    bool duringAPause;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C in an hour's line delay", {"--line-delay", "3600000"}, SIGINT, false},
      {"Ctrl-C between paced bytes", {"--char-delay", "1"}, SIGINT, false},
      {"Ctrl-C while the target holds the sender with XOFF", {"--flow", "xonxoff", "--char-delay", "1"}, SIGINT, true},
      {"SIGTERM between records", {"--baud", "4000000", "--line-delay", "20"}, SIGTERM, false},
      {"SIGHUP between paced bytes", {"--char-delay", "1", "--flow", "xonxoff"}, SIGHUP, false},
  };
  for (const auto& c : cases) {
    const std::size_t at = c.options[0] == "--line-delay" ? 1 : moment(random);
    SCOPED_TRACE(c.name + ", after " + std::to_string(at) + " bytes");
    SimulatedTarget line;
    std::vector<std::string> options = c.options;
    options.push_back(dir / "prog.kvb");
    SendProcess sender(SendArguments(line, options));
    bool signalled = false;
    const int status = Exchange(line, sender, [&] {
      if (signalled || line.arrivals().size() < at) return;
      if (c.duringAPause) {
        line.Say("\x13");
        line.ReceiveUntilQuiet(50ms);
      }
      sender.Signal(c.signal);
      signalled = true;
    });
    ASSERT_TRUE(signalled);
    EXPECT_TRUE(KilledBy(status, c.signal)) << sender.errors();
    const std::string received = line.Received();
    EXPECT_LT(received.size(), image.size());
    EXPECT_EQ(received, image.substr(0, received.size()));
    const std::string& message = sender.errors();
    EXPECT_EQ(message.rfind(line.device() + ": error: stopped by SIG", 0), 0u) << message;
    EXPECT_NE(message.find("; the port's settings are restored\n"), std::string::npos) << message;
    EXPECT_EQ(BytesSaidSent(message), received.size()) << message;
    EXPECT_NE(message.find(" of " + std::to_string(image.size()) + " bytes) sent"), std::string::npos);
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
    EXPECT_FALSE(line.Exclusive());
  }
}

TEST(Stop, AVanishedDeviceIsAnError) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", Program(20));
  for (const std::string delay : {"1", "0"}) {
    SCOPED_TRACE("--char-delay " + delay);
    SimulatedTarget line;
    SendProcess sender(SendArguments(line, {"--char-delay", delay, "--line-delay", "20", dir / "prog.kvb"}));
    bool gone = false;
    const int status = Exchange(line, sender, [&] {
      if (gone || line.arrivals().size() < 100) return;
      line.HangUp();
      gone = true;
    });
    ASSERT_TRUE(gone);
    EXPECT_TRUE(ExitedWith(status, 1));
    const std::string& message = sender.errors();
    EXPECT_EQ(message.rfind(line.device() + ": error: the device is gone (", 0), 0u) << message;
    EXPECT_NE(message.find(" bytes) sent\n"), std::string::npos) << message;
  }
}

TEST(BadPort, EachIsAClearErrorAndNothingIsSent) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  struct Case {
    std::string device;
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "no-such-device", {}, ": error: cannot open: No such file or directory\n"},
      {dir / "plain", {}, ": error: not a terminal: Inappropriate ioctl for device\n"},
      {"/dev/null", {}, ": error: not a terminal: Inappropriate ioctl for device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    std::vector<std::string> args{kSend, "--port", c.device, kExamples + "/hello.kvb"};
    const auto run = RunProcess(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.device + c.message);
  }
  // A rate the port cannot be set to: refused before a byte goes out, and
  // the port as it was.
  SimulatedTarget line;
  SendProcess sender(SendArguments(line, {"--baud", "12345", kExamples + "/hello.kvb"}));
  EXPECT_TRUE(ExitedWith(Exchange(line, sender), 1));
  EXPECT_EQ(sender.errors().rfind(line.device() + ": error: cannot be set to 12345 baud (the rates are 50, 75,", 0), 0u)
      << sender.errors();
  EXPECT_EQ(line.Received(), "");
  EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
  EXPECT_FALSE(line.Exclusive());
}

TEST(BadPort, APortInUseIsRefused) {
  const std::string file = kExamples + "/hello.kvb";
  const std::string inUse = ": error: in use by another program";
  {
    SCOPED_TRACE("another tamso-send");
    SimulatedTarget line;
    SendProcess first(SendArguments(line, {"--line-delay", "3600000", file}));
    while (line.Received().find('\n') == std::string::npos && !first.Exited()) line.Receive(20ms);
    const auto second = RunProcess(SendArguments(line, {file}));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err.rfind(line.device() + inUse, 0), 0u) << second.err;
    first.Signal(SIGINT);
    EXPECT_TRUE(KilledBy(Exchange(line, first), SIGINT));
    EXPECT_EQ(line.Received(), Converted(file).substr(0, line.Received().size()));
    EXPECT_LT(line.Received().size(), Converted(file).size());
  }
  {
    SCOPED_TRACE("a lock on the device");
    SimulatedTarget line;
    ASSERT_EQ(::flock(line.slave(), LOCK_EX | LOCK_NB), 0);
    const auto run = RunProcess(SendArguments(line, {file}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, line.device() + inUse + " (locked)\n");
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
  }
  {
    SCOPED_TRACE("exclusive mode set by another program");
    SimulatedTarget line;
    ASSERT_EQ(::ioctl(line.slave(), TIOCEXCL), 0);
    const auto run = RunProcess(SendArguments(line, {file}));
    EXPECT_EQ(run.exitCode, 1);
    // Root may open it all the same, and is told; others are refused the open.
    EXPECT_EQ(run.err, line.device() + inUse +
                           (::geteuid() == 0 ? " (opened exclusively)\n" : ": Device or resource busy\n"));
    EXPECT_TRUE(SameSettings(line.Settings(), line.initialSettings()));
    EXPECT_TRUE(line.Exclusive());  // the other program's mode stays
  }
}

TEST(BadPort, AnUnprivilegedUserMeetsExclusiveMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  SimulatedTarget line;
  ASSERT_EQ(::chmod(line.device().c_str(), 0666), 0);
  ASSERT_EQ(::ioctl(line.slave(), TIOCEXCL), 0);
  testing::ProcessOptions input;
  input.input = "10 print 1\n";
  const auto run = RunProcess({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kSend,
                               "--port", line.device(), "-"},
                              input);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, line.device() + ": error: in use by another program: Device or resource busy\n");
  // Without exclusive mode the same user sends.
  ASSERT_EQ(::ioctl(line.slave(), TIOCNXCL), 0);
  const auto sent = RunProcess({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kSend,
                                "--port", line.device(), "-"},
                               input);
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  line.ReceiveUntilQuiet(300ms);
  TempDir dir;
  WriteFile(dir / "one.kvb", input.input);
  EXPECT_EQ(line.Received(), Converted(dir / "one.kvb"));
}

TEST(Usage, BadOptionsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {kSend, kExamples + "/hello.kvb"},
      {kSend, "--port", "/dev/null"},
      {kSend, "--port", "/dev/null", "--baud", "fast", "x"},
      {kSend, "--port", "/dev/null", "--baud", "0", "x"},
      {kSend, "--port", "/dev/null", "--flow", "dtrdsr", "x"},
      {kSend, "--port", "/dev/null", "--char-delay", "-1", "x"},
      {kSend, "--port", "/dev/null", "--line-delay", "1.5", "x"},
      {kSend, "--port", "/dev/null", "--line-delay", "3600001", "x"},
      {kSend, "--port", "/dev/null", "x", "y"},
      {kSend, "--port", "/dev/null", "--bogus", "x"},
      {kSend, "--port"},
      {kSend, "--port", "/dev/null", "-a", "nowhere", "x"},
      {kSend, "--port", "/dev/null", "-a", "$10000 ", "x"},
      {kSend, "--port", "/dev/null", "-a", "", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const auto run = RunProcess(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind("tamso-send: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Try 'tamso-send --help'"), std::string::npos);
  }
  const auto help = RunProcess({kSend, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: tamso-send --port DEVICE", 0), 0u);
  // An answer that cannot be written is a failure, with the reason.
  testing::ProcessOptions full;
  full.outputFile = "/dev/full";
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const auto unwritten = RunProcess({kSend, option}, full);
    EXPECT_EQ(unwritten.exitCode, 1);
    EXPECT_EQ(unwritten.err, "standard output: error: cannot write: No space left on device\n");
  }
}

}  // namespace
}  // namespace tamso
