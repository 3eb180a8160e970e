// tamso-send and what the target says back, against a simulated board on a
// pseudo-terminal pair: nothing it says is lost in any wait, it shows as it
// comes, its error words end the run, a stop in any wait ends by its signal,
// and a reader of standard output that goes away ends only the showing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "send_child.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::ReadFile;
using testing::SendChild;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;

const std::string kSend = TAMSO_SEND;
constexpr auto kGuard = std::chrono::seconds(120);  // a hang, not a measure

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A board whose monitor answers at once: ">" to "L" and CR, "OK" once the
// end record's line is complete; `more` may answer anything else.
struct Board {
  bool prompted = false;
  bool answered = false;
  std::function<void(SimulatedTarget&, const std::string&)> more;

  void operator()(SimulatedTarget& line) {
    const std::string got = line.Received();
    if (!prompted && Contains(got, "L\r")) {
      line.Say(">");
      prompted = true;
    }
    const std::size_t end = got.find("S7");
    if (!answered && end != std::string::npos && got.find("\r\n", end) != std::string::npos) {
      line.Say("OK\r\n");
      answered = true;
    }
    if (more) more(line, got);
  }
};

// The board serves until the sender ends (or `until` holds); true when it ended.
bool Serve(SimulatedTarget& line, SendChild& sender, Board& board,
           const std::function<bool()>& until = {}) {
  const auto giveUp = SendChild::Clock::now() + kGuard;
  while (!sender.Ended() && SendChild::Clock::now() < giveUp) {
    if (until && until()) return false;
    if (line.Receive(10ms) > 0) board(line);
  }
  return sender.Ended();
}

// A run of tamso-send with its standard output in a file.
struct SendRun {
  TempDir dir;
  std::string out = dir / "out";
  ProcessOptions Options() const {
    ProcessOptions options;
    options.outputFile = out;
    options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
    return options;
  }
  std::string Program() const {
    const std::string file = dir / "prog.kvb";
    WriteFile(file, "10 end\n");
    return file;
  }
  std::string Shown() const { return ReadFile(out); }
};

std::vector<std::string> Args(const SimulatedTarget& line, std::vector<std::string> more) {
  return testing::SendArguments(kSend, line, more);
}

// Reads the line until `done` holds or the sender has ended.
void ReceiveUntil(SimulatedTarget& line, SendChild& sender, const std::function<bool()>& done) {
  const auto giveUp = SendChild::Clock::now() + kGuard;
  while (!done() && !sender.Ended() && SendChild::Clock::now() < giveUp) line.Receive(5ms);
}

// Runs the sender with FILE a program of one line; the board says `first`
// once the port is set up, then ">" when `options` expect it, and serves
// without an answer. `shownFirst` is what showed once `first` could have,
// before the prompt; returns all that showed.
std::string ShownAfterFirstWords(const std::vector<std::string>& options, const std::string& first,
                                 std::string& shownFirst) {
  SimulatedTarget line;
  SendRun run;
  std::vector<std::string> args = options;
  args.push_back(run.Program());
  SendChild sender(Args(line, args), run.Options());
  ReceiveUntil(line, sender, [&] { return line.SetUpBySender(); });
  line.Say(first);
  ReceiveUntil(line, sender, [&] { return run.Shown().size() >= first.size(); });
  shownFirst = run.Shown();  // before the prompt has come
  if (options[1] == ">") line.Say(">");
  Board board;
  board.prompted = board.answered = true;
  EXPECT_TRUE(Serve(line, sender, board));
  EXPECT_TRUE(sender.ExitedWith(0)) << sender.errors();
  return run.Shown();
}

// The prompt that comes in a pacing wait right after --before is the
// prompt --expect waits for, and the final answer shows.
TEST(Listen, APromptInAPacingWaitIsNotLost) {
  struct Case {
    std::vector<std::string> pacing;
    std::string before;
  };
  const Case cases[] = {
      {{"--char-delay", "0"}, "L\\r"},
      {{"--char-delay", "10"}, "L\\r"},
      {{"--char-delay", "100"}, "L\\r"},
      {{"--line-delay", "50"}, "L\\r\\n"},  // its delay comes after the LF
  };
  for (const auto& c : cases) {
    for (const char* shownBy : {"--listen", "--terminal"}) {
      SCOPED_TRACE(c.pacing[0] + " " + c.pacing[1] + " " + shownBy);
      SimulatedTarget line;
      SendRun run;
      std::vector<std::string> args = c.pacing;
      for (const char* more : {"-q", "--before", c.before.c_str(), "--expect", ">", "--timeout", "60"}) {
        args.emplace_back(more);
      }
      if (std::string(shownBy) == "--listen") {
        args.insert(args.end(), {"--listen", "60000", "--error", "OK"});  // ended by the answer
      } else {
        args.insert(args.end(), {"--terminal", "--listen", "60000"});
      }
      args.push_back(run.Program());
      ProcessOptions options = run.Options();
      int keys[2];
      ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
      options.inputDescriptor = keys[0];  // open and silent: the terminal waits
      SendChild sender(Args(line, args), options);
      ::close(keys[0]);
      Board board;
      Serve(line, sender, board, [&] { return Contains(run.Shown(), "OK"); });
      ASSERT_TRUE(board.prompted);
      EXPECT_TRUE(board.answered) << sender.errors();
      EXPECT_TRUE(Contains(run.Shown(), ">")) << run.Shown();
      EXPECT_TRUE(Contains(run.Shown(), "OK")) << run.Shown() << sender.errors();
      ::close(keys[1]);
      if (std::string(shownBy) == "--listen") {
        EXPECT_TRUE(sender.WaitFor(kGuard));
        EXPECT_TRUE(sender.ExitedWith(1));
        EXPECT_TRUE(Contains(sender.errors(), "OK\" (--error \"OK\")")) << sender.errors();
      } else {
        sender.Signal(SIGTERM);
        EXPECT_TRUE(sender.WaitFor(kGuard));
        EXPECT_TRUE(sender.KilledBy(SIGTERM)) << sender.errors();
      }
    }
  }
}

// A banner the board sends before its prompt shows while --expect waits.
TEST(Listen, ShowsWhatComesWhileThePromptIsAwaited) {
  std::string shownFirst;
  const std::string shown =
      ShownAfterFirstWords({"--expect", ">", "--timeout", "60", "--listen", "0"}, "MONITOR 1.0\r\n", shownFirst);
  EXPECT_EQ(shownFirst, "MONITOR 1.0\r\n");
  EXPECT_EQ(shown, "MONITOR 1.0\r\n>");
}

// Without --flow xonxoff, 0x11 and 0x13 are the target's own bytes: shown,
// and matched.
TEST(Listen, FlowBytesAreDataWithoutXonXoff) {
  std::string shownFirst;
  const std::string said = "a\x13" "b\x11" "c";
  EXPECT_EQ(ShownAfterFirstWords({"--expect", "\\x13b", "--timeout", "60", "--listen", "0"}, said, shownFirst),
            said);
}

// --error: the target's error words end the run at once wherever they come,
// with its line, status 1; the records stop there.
TEST(ErrorText, EndsTheRunAtOnceWhereverItComes) {
  struct Case {
    const char* when;
    std::vector<std::string> options;
    std::function<void(SimulatedTarget&, const std::string&)> board;
    std::string said;
  };
  const Case cases[] = {
      {"answering the load command", {"--before", "L\\r", "--expect", ">"},
       [](SimulatedTarget& line, const std::string& got) {
         if (got == "L\r") line.Say("?\r\n");
       },
       "the target said \"?\" (--error \"?\")"},
      {"during the records", {"--line-delay", "3600000"},  // waits after the first record
       [](SimulatedTarget& line, const std::string& got) {
         // Once the first record is in: the sender then waits an hour.
         const std::size_t firstEnd = got.find("\r\n");
         if (firstEnd != std::string::npos && firstEnd + 2 == got.size()) line.Say("ERROR 1\r\n");
       },
       "the target said \"ERROR 1\" (--error \"ERROR\"); 1 of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    SimulatedTarget line;
    SendRun run;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--timeout", "3600", "--listen", "3600000", "--error", "?", "--error", "ERROR"});
    TempDir dir;
    const std::string file = dir / "prog.kvb";
    WriteFile(file, testing::ProgramOfLines(40));
    args.push_back(file);
    SendChild sender(Args(line, args), run.Options());
    Board board;
    board.prompted = true;  // this board never prompts
    board.more = c.board;
    EXPECT_TRUE(Serve(line, sender, board)) << line.Received() << sender.errors();
    EXPECT_TRUE(sender.ExitedWith(1));
    EXPECT_TRUE(Contains(sender.errors(), line.device() + ": error: " + c.said)) << sender.errors();
    EXPECT_FALSE(Contains(line.Received(), "S7"));  // the records stopped
  }
}

// After the records, within --listen's time, too; without --error the
// same answer is only shown.
TEST(ErrorText, AfterTheRecordsWithinTheListening) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    SimulatedTarget line;
    SendRun run;
    std::vector<std::string> args{"--listen", watched ? "3600000" : "3000"};
    if (watched) args.insert(args.end(), {"--error", "ERR"});
    args.push_back(run.Program());
    SendChild sender(Args(line, args), run.Options());
    Board board;
    board.prompted = true;
    board.answered = true;
    board.more = [](SimulatedTarget& target, const std::string& got) {
      if (got.ends_with("\r\n") && Contains(got, "S7")) target.Say("ERROR 2\r\n");
    };
    EXPECT_TRUE(Serve(line, sender, board));
    EXPECT_TRUE(sender.ExitedWith(watched ? 1 : 0)) << sender.errors();
    EXPECT_EQ(run.Shown(), "ERROR 2\r\n");
    EXPECT_EQ(Contains(sender.errors(), "the target said \"ERROR 2\" (--error \"ERR\")\n"), watched)
        << sender.errors();
  }
}

// A stop while --expect waits, in a terminal, and in a pacing delay: ended by
// the signal, with the message, the port as it was.
TEST(Stop, EveryWaitEndsByTheSignal) {
  struct Case {
    const char* wait;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"--expect", {"--before", "L\\r", "--expect", ">", "--timeout", "3600"}},
      {"--terminal", {"--terminal", "--listen", "3600000"}},
      {"--char-delay", {"--before", "L\\r", "--char-delay", "3600000"}},
  };
  for (const auto& c : cases) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(std::string(c.wait) + " " + sigabbrev_np(signal));
      SimulatedTarget line;
      SendRun run;
      ProcessOptions options = run.Options();
      int keys[2];
      ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
      options.inputDescriptor = keys[0];
      std::vector<std::string> args = c.options;
      if (args[0] != "--terminal") args.push_back(run.Program());
      SendChild sender(Args(line, args), options);
      ::close(keys[0]);
      // Waiting once the port is taken and --before's first byte is out.
      const bool before = c.options[0] == "--before";
      ReceiveUntil(line, sender, [&] { return line.Exclusive() && (!before || !line.Received().empty()); });
      sender.Signal(signal);
      EXPECT_TRUE(sender.WaitFor(kGuard));
      EXPECT_TRUE(sender.KilledBy(signal)) << sender.errors();
      EXPECT_TRUE(Contains(sender.errors(), line.device() + ": error: stopped by SIG" + sigabbrev_np(signal)))
          << sender.errors();
      EXPECT_TRUE(testing::SameSettings(line.Settings(), line.initialSettings()));
      ::close(keys[1]);
    }
  }
}

// `| grep -q OK` under pipefail: grep leaves once OK came, and the run is
// still a success.
TEST(Listen, AReaderThatLeavesEndsOnlyTheShowing) {
  SimulatedTarget line;
  SendRun run;
  const std::string command = "set -o pipefail; '" + kSend + "' --port '" + line.device() + "' -q --listen 3600000 '" +
                              run.Program() + "' | grep -q OK";
  ProcessOptions options = run.Options();
  options.outputFile.clear();
  SendChild sender({"bash", "-c", command}, options);
  Board board;
  // Talks on after its answer, as a chatty monitor does, so that the
  // sender meets the closed pipe.
  board.more = [](SimulatedTarget& target, const std::string&) { target.Say("more\r\n"); };
  board.prompted = true;
  const auto giveUp = SendChild::Clock::now() + kGuard;
  while (!sender.Ended() && SendChild::Clock::now() < giveUp) {
    line.Receive(10ms);
    board(line);
  }
  EXPECT_TRUE(sender.ExitedWith(0)) << sender.errors();
  EXPECT_TRUE(board.answered);
  EXPECT_FALSE(Contains(sender.errors(), "Broken pipe")) << sender.errors();
}

// The terminal fed by a pipe: every key reaches the board, mapped as asked,
// the escape key twice sends it, and the terminal stays until the board
// has been quiet; -q keeps the note back.
TEST(Terminal, FromAPipeItStaysForTheAnswer) {
  SimulatedTarget line;
  SendRun run;
  ProcessOptions options = run.Options();
  TempDir dir;
  WriteFile(dir / "keys", "RUN\r" "a\x1d\x1d" "b\x1d" "c\x1d" "c");
  const int keys = ::open((dir / "keys").c_str(), O_RDONLY | O_CLOEXEC);
  options.inputDescriptor = keys;
  SendChild sender(Args(line, {"--terminal", "-q", "--omap", "crcrlf", "--imap", "lfcrlf", "--echo", "--listen",
                               "2000"}),
                   options);
  ::close(keys);
  Board board;
  bool ran = false;
  board.more = [&](SimulatedTarget& target, const std::string& got) {
    // A slow board: the answer comes in two pieces, the second after the
    // input has long ended.
    if (!ran && Contains(got, "RUN\r\n")) {
      target.Say("HEL");
      ran = true;
      const auto later = SendChild::Clock::now() + 150ms;
      while (SendChild::Clock::now() < later) target.Receive(10ms);
      target.Say("LO\n");
    }
  };
  board.prompted = board.answered = true;
  EXPECT_TRUE(Serve(line, sender, board));
  EXPECT_TRUE(sender.ExitedWith(0)) << sender.errors();
  EXPECT_EQ(line.Received(), "RUN\r\na\x1d" "b");
  const std::string shown = run.Shown();
  EXPECT_TRUE(Contains(shown, "HELLO\r\n")) << shown;
  EXPECT_TRUE(Contains(shown, "RUN\r\n")) << shown;  // the echo, as sent
  EXPECT_TRUE(Contains(shown, "a\x1d" "b")) << shown;
  // Local echo went off with the escape key and c, then on again.
  EXPECT_EQ(sender.errors(), "tamso-send: note: local echo off\ntamso-send: note: local echo on\n");
}

// A wrong --port is told before the program is read: no warning of it.
TEST(Terminal, AWrongPortIsToldBeforeTheConversion) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 end\nno number\n");
  const auto run = testing::RunProcess({kSend, "--port", dir / "ttyNONE", dir / "prog.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, dir / "ttyNONE" + ": error: cannot open: No such file or directory\n");
}

}  // namespace
}  // namespace tamso

namespace tamso {
namespace {

// A line that goes away in the middle: the count is what was handed over,
// and the message says plainly that how much of it the other side read is
// unknown.
TEST(Vanished, APseudoTerminalSaysWhatIsNotKnown) {
  SimulatedTarget line;
  TempDir dir;
  WriteFile(dir / "prog.kvb", testing::ProgramOfLines(200));
  ProcessOptions options;
  options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
  SendChild sender(Args(line, {"--line-delay", "5", dir / "prog.kvb"}), options);
  ReceiveUntil(line, sender, [&] { return line.Received().size() >= 200; });
  line.HangUp();
  EXPECT_TRUE(sender.WaitFor(kGuard));
  EXPECT_TRUE(sender.ExitedWith(1));
  EXPECT_TRUE(Contains(sender.errors(), "the other side of the pseudo-terminal it read before it went is unknown; "))
      << sender.errors();
  EXPECT_TRUE(Contains(sender.errors(), " bytes) sent\n")) << sender.errors();
}

// --port -: the terminal program's port on standard input; what would set
// it up is refused, and standard input that is no port says so.
TEST(PortOnStandardInput, TakesNothingThatSetsThePortUp) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 end\n");
  const std::string file = dir / "prog.kvb";
  const std::vector<std::vector<std::string>> refused = {
      {"--baud", "9600", file}, {"--dtr", "on", file}, {"--hangup", file}, {"--terminal"}, {"-"},
  };
  for (const auto& options : refused) {
    SCOPED_TRACE(options[0]);
    std::vector<std::string> args{kSend, "--port", "-"};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = testing::RunProcess(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, "with --port -")) << run.err;
  }
  const auto notPort = testing::RunProcess({kSend, "--port", "-", file});
  EXPECT_EQ(notPort.exitCode, 1);
  EXPECT_EQ(notPort.err, "standard input: error: not a terminal: Inappropriate ioctl for device\n");
}

}  // namespace
}  // namespace tamso
