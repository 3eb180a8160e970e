// tamso-send's progress bar in real terminals of several widths (tmux, its
// screen read back with capture-pane): one line at any moment, none left
// behind, across a pause too; and the fitting of its text by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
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

// Reads what reaches the target until the terminal's rows satisfy `done`,
// or the deadline passes; the rows then.
template <typename Condition>
std::vector<std::string> ServeUntil(SimulatedTarget& line, const Terminal& terminal, Condition done,
                                    std::chrono::seconds deadline = 60s) {
  const auto giveUp = Clock::now() + deadline;
  auto rows = terminal.Rows();
  while (!done(rows) && Clock::now() < giveUp) {
    line.Receive(20ms);
    rows = terminal.Rows();
  }
  return rows;
}

bool Finished(const std::vector<std::string>& rows) { return !rows.empty() && rows.back().rfind("exit ", 0) == 0; }

// The fitting for every width is the table test's; a real terminal shows
// that the line it gives stays one line, at the narrowest width the bar
// still shows, across a pause and to the end.
TEST(ProgressBar, OneLineInATerminalAcrossAPause) {
  if (RunProcess({"tmux", "-V"}).exitCode != 0) GTEST_SKIP() << "tmux is not installed";
  constexpr std::size_t kColumns = 40;
  TempDir dir;
  SimulatedTarget line;
  Terminal terminal(kColumns, SendCommand(dir, 30, line, "--flow xonxoff --char-delay 1") +
                                  "; echo \"exit $?\"; sleep 600");
  std::vector<std::string> tooMany;
  auto oneLineUntil = [&](auto condition) {
    return [&, condition](const std::vector<std::string>& rows) {
      if (!Finished(rows) && (rows.size() > 1 || (!rows.empty() && rows[0].size() >= kColumns))) {
        tooMany.push_back(Joined(rows));
      }
      return condition(rows);
    };
  };
  ServeUntil(line, terminal, oneLineUntil([&](const auto& rows) {
    return Finished(rows) || line.arrivals().size() > 400;
  }));
  ASSERT_GT(line.arrivals().size(), 400u) << "finished before the pause";
  line.Say("\x13");
  const auto paused = ServeUntil(line, terminal, oneLineUntil([](const auto& rows) {
    return rows.size() == 1 && rows[0].find("paused") != std::string::npos;
  }));
  ASSERT_EQ(paused.size(), 1u) << Joined(paused);
  EXPECT_NE(paused[0].find("paused"), std::string::npos) << Joined(paused);
  line.Say("\x11");
  const auto rows = ServeUntil(line, terminal, oneLineUntil(Finished));
  EXPECT_TRUE(tooMany.empty()) << tooMany.front();
  ASSERT_EQ(rows.size(), 2u) << Joined(rows);  // the bar's last state, then the status
  EXPECT_NE(rows[0].find("100%"), std::string::npos) << Joined(rows);
  EXPECT_LT(rows[0].size(), kColumns);
  EXPECT_EQ(rows[1], "exit 0");
}

TEST(ProgressBar, FollowsTheTerminalsWidthWhenItChanges) {
  if (RunProcess({"tmux", "-V"}).exitCode != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  SimulatedTarget line;
  Terminal terminal(200, SendCommand(dir, 8, line, "--char-delay 10") + "; sleep 600");
  const auto wide = ServeUntil(line, terminal, [](const auto& rows) {
    return rows.size() == 1 && rows[0].find(" bytes, ") != std::string::npos;
  });
  ASSERT_EQ(wide.size(), 1u) << Joined(wide);
  EXPECT_NE(wide[0].find(" bytes, "), std::string::npos) << Joined(wide);
  terminal.Resize(30);
  // The next redraw, with the next record's end, fits the new width.
  const auto narrow = ServeUntil(line, terminal, [](const auto& rows) {
    return !rows.empty() && rows.back().size() < 30u;
  });
  ASSERT_FALSE(narrow.empty());
  EXPECT_LT(narrow.back().size(), 30u) << Joined(narrow);
}

}  // namespace
}  // namespace tamso
