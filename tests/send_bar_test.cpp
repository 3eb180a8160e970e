// tamso-send's progress bar in real terminals of several widths (tmux, its
// screen read back with capture-pane): one line at any moment, none left
// behind, across a pause too; and the fitting of its text by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "progress_bar.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::RunProcess;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;
using Clock = SimulatedTarget::Clock;

const std::string kSend = TAMSO_SEND;

TEST(ProgressText, TimeLeftHasHours) {
  const std::pair<long, const char*> cases[] = {
      {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"},
      {28505, "7:55:05"}, {360000, "100:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(cli::Duration(seconds), text) << seconds;
}

TEST(ProgressText, FitsEveryWidthAndShortensTheBarFirst) {
  SendProgress small{.bytesSent = 180, .bytesTotal = 360, .linesSent = 5, .linesTotal = 10};
  SendProgress large{.bytesSent = 56789, .bytesTotal = 456789, .linesSent = 1234, .linesTotal = 12345};
  SendProgress paused = large;
  paused.paused = true;
  for (const auto& progress : {small, large, paused}) {
    for (std::size_t columns = 2; columns <= 200; ++columns) {
      SCOPED_TRACE(columns);
      const std::string line = cli::ProgressLine(progress, "1:02:03", columns);
      EXPECT_LT(line.size(), columns);
      EXPECT_FALSE(line.empty());
    }
  }
  // Wide enough: the whole bar and every word.
  EXPECT_EQ(cli::ProgressLine(small, "0:05", 80),
            "[############............] 5/10 records, 180/360 bytes, 50%, 0:05 left");
  // Longer numbers: the bar narrows to fill the 79 columns, and gives way
  // before any word.
  EXPECT_EQ(cli::ProgressLine(large, "1:02:03", 80),
            "[##.................] 1234/12345 records, 56789/456789 bytes, 12%, 1:02:03 left");
  EXPECT_EQ(cli::ProgressLine(large, "1:02:03", 60), "1234/12345 records, 56789/456789 bytes, 12%, 1:02:03 left");
  EXPECT_EQ(cli::ProgressLine(large, "1:02:03", 40), "1234/12345 records, 12%, 1:02:03 left");
  EXPECT_EQ(cli::ProgressLine(paused, "1:02:03", 40), "1234/12345 records, 12%, paused (XOFF)");
  EXPECT_EQ(cli::ProgressLine(large, "1:02:03", 20), "12%, 1:02:03");
  EXPECT_EQ(cli::ProgressLine(large, "1:02:03", 6), "12%");
}

// A tmux server of the test's own, with one window `columns` wide.
class Terminal {
 public:
  Terminal(std::size_t columns, const std::string& command)
      : socket_("tamso-bar-" + std::to_string(::getpid()) + "-" + std::to_string(columns)) {
    const auto run = RunProcess({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
                                 std::to_string(columns), "-y", "10", command});
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  ~Terminal() { RunProcess({"tmux", "-L", socket_, "kill-server"}); }

  void Resize(std::size_t columns) const {
    const auto run = RunProcess({"tmux", "-L", socket_, "resize-window", "-x", std::to_string(columns)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }

  // The rows of the screen that are not blank.
  std::vector<std::string> Rows() const {
    const auto run = RunProcess({"tmux", "-L", socket_, "capture-pane", "-p"});
    std::vector<std::string> rows;
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string row = run.out.substr(start, end - start);
      if (row.find_first_not_of(' ') != std::string::npos) rows.push_back(row);
    }
    return rows;
  }

 private:
  std::string socket_;
};

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += "|" + row + "|\n";
  return text;
}

// A program of `lines` lines in `dir`, and the shell command that sends it
// to `line` with `options`, its lock file in `dir`.
std::string SendCommand(const TempDir& dir, int lines, const SimulatedTarget& line, const std::string& options) {
  std::string program;
  for (int i = 1; i <= lines; ++i) program += std::to_string(i * 10) + " print \"a line of the program\"\n";
  WriteFile(dir / "p.kvb", program);
  return "TAMSO_LOCK_DIR='" + dir.path().string() + "' '" + kSend + "' --port " + line.device() + " " +
         options + " '" + (dir / "p.kvb") + "'";
}

TEST(ProgressBar, OneLineInATerminalOfAnyWidthAcrossAPause) {
  if (RunProcess({"tmux", "-V"}).exitCode != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  for (const std::size_t columns : {40u, 80u, 200u}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    SimulatedTarget line;
    const std::string command =
        SendCommand(dir, 30, line, "--flow xonxoff --char-delay 1") + "; echo \"exit $?\"; sleep 60";
    Terminal terminal(columns, command);
    bool paused = false, resumed = false;
    const auto giveUp = Clock::now() + 60s;
    while (Clock::now() < giveUp) {
      line.Receive(20ms);
      const auto rows = terminal.Rows();
      if (!rows.empty() && rows.back().rfind("exit ", 0) == 0) break;
      ASSERT_LE(rows.size(), 1u) << Joined(rows);
      if (!rows.empty()) {
        EXPECT_LT(rows[0].size(), columns) << Joined(rows);
      }
      if (!paused && line.arrivals().size() > 400) {
        line.Say("\x13");
        paused = true;
        std::this_thread::sleep_for(300ms);
        const auto pausedRows = terminal.Rows();
        ASSERT_EQ(pausedRows.size(), 1u) << Joined(pausedRows);
        EXPECT_NE(pausedRows[0].find("paused"), std::string::npos) << Joined(pausedRows);
        line.Say("\x11");
        resumed = true;
      }
    }
    EXPECT_TRUE(resumed);
    const auto rows = terminal.Rows();
    ASSERT_EQ(rows.size(), 2u) << Joined(rows);  // the bar's last state, then the status
    EXPECT_NE(rows[0].find("100%"), std::string::npos) << Joined(rows);
    EXPECT_LT(rows[0].size(), columns);
    EXPECT_EQ(rows[1], "exit 0");
  }
}

TEST(ProgressBar, FollowsTheTerminalsWidthWhenItChanges) {
  if (RunProcess({"tmux", "-V"}).exitCode != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  SimulatedTarget line;
  const std::string command = SendCommand(dir, 8, line, "--char-delay 10") + "; sleep 60";
  Terminal terminal(200, command);
  const auto giveUp = Clock::now() + 30s;
  while (line.arrivals().empty() && Clock::now() < giveUp) line.Receive(20ms);
  std::this_thread::sleep_for(200ms);
  const auto wide = terminal.Rows();
  ASSERT_EQ(wide.size(), 1u) << Joined(wide);
  EXPECT_NE(wide[0].find(" bytes, "), std::string::npos) << Joined(wide);
  terminal.Resize(30);
  // The next redraw comes with the next record's end.
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) line.Receive(20ms);
  const auto narrow = terminal.Rows();
  ASSERT_FALSE(narrow.empty());
  EXPECT_LT(narrow.back().size(), 30u) << Joined(narrow);
}

}  // namespace
}  // namespace tamso
