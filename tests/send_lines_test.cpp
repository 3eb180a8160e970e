// What tamso-send does to the port besides sending: the modem lines (DTR,
// RTS) and whether the close drops DTR, seen through a shim that records
// the calls (a pseudo-terminal has no modem lines); the UUCP lock file that
// terminal programs share; a device that is no port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "send_child.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::ReadFile;
using testing::RunProcess;
using testing::SameSettings;
using testing::SendChild;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;

// Paths of the program, the converter and the call-recording shim come from build macros.
const std::string kSend = TAMSO_SEND;
const std::string kConvert = TAMSO_CONVERT;
const std::string kShim = LINE_SHIM;
const std::string kProgram = "10 print \"hello\"\n20 end\n";

// The image tamso-convert makes of `file`: exactly what the target must receive.
std::string Converted(const std::string& file) { return testing::ConvertedBy(kConvert, file); }

// The program in `dir`, sent to `line` with `options`.
std::vector<std::string> SendProgram(const SimulatedTarget& line, std::vector<std::string> options,
                                     const TempDir& dir) {
  // Each call rewrites p.kvb in `dir` and appends it as the last argument.
  WriteFile(dir / "p.kvb", kProgram);
  options.push_back(dir / "p.kvb");
  return testing::SendArguments(kSend, line, options);
}

// A last piece with no LF after it is dropped: "a\nb" gives just {"a"}.
std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(path);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A target whose slave starts with HUPCL set, as most serial drivers do: the
// close of its last user would drop DTR.
struct HangUpTarget {
  // Members are built in their order, dir, line, before, before this body runs; `before` is taken
  // after HUPCL is set, so it includes it.
  HangUpTarget() {
    termios settings = line.Settings();
    settings.c_cflag |= HUPCL;
    // Reported but not fatal, so the test still runs with whatever settings the slave has.
    if (::tcsetattr(line.slave(), TCSANOW, &settings) != 0) ADD_FAILURE() << "cannot set HUPCL";
    before = line.Settings();
  }
  TempDir dir;
  SimulatedTarget line;
  termios before{};
};

TEST(ModemLines, SetAsAskedAndDtrKeptUpAtTheCloseUnlessHangup) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lineChanges;  // in order
    bool hangUpAtClose;                    // HUPCL in the last settings before the close
  };
  // No option touches no line; options apply in the order shown, e.g. DTR up, RTS down, then
  // --hangup's DTR drop; --dtr off is still allowed under --flow rtscts.
  const Case cases[] = {
      {{}, {}, false},
      {{"--hangup"}, {"TIOCMBIC DTR"}, true},
      {{"--dtr", "on"}, {"TIOCMBIS DTR"}, false},
      {{"--dtr", "off"}, {"TIOCMBIC DTR"}, false},
      {{"--rts", "on"}, {"TIOCMBIS RTS"}, false},
      {{"--rts", "off"}, {"TIOCMBIC RTS"}, false},
      {{"--dtr", "on", "--rts", "off", "--hangup"}, {"TIOCMBIS DTR", "TIOCMBIC RTS", "TIOCMBIC DTR"}, true},
      {{"--flow", "rtscts", "--dtr", "off"}, {"TIOCMBIC DTR"}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& option : c.options) name += option + " ";
    SCOPED_TRACE(name);
    HangUpTarget target;
    // The binding names the members in declaration order, so it must follow the struct.
    auto& [dir, line, before] = target;
    const auto args = SendProgram(line, c.options, dir);
    ProcessOptions options;
    // With the shim preloaded the modem calls succeed and are logged; the next test, without it,
    // shows the same --dtr on fail on the pseudo-terminal. The lock directory keeps the lock file
    // inside `dir`.
    options.environment = testing::PreloadEnvironment(kShim);
    options.environment.insert(options.environment.end(),
                               {{"TAMSO_LINE_SHIM_LOG", dir / "log"},
                                {"TAMSO_LINE_SHIM_MODEM", "1"},
                                {"TAMSO_LOCK_DIR", dir.path().string()}});
    const auto run = RunProcess(args, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Collects what the sender wrote before it exited.
    line.ReceiveAllWritten();
    EXPECT_EQ(line.Received(), Converted(dir / "p.kvb"));

    std::vector<std::string> changes, settings;
    // Only calls made before the port's close count; anything after it is ignored.
    for (const auto& entry : LogLines(dir / "log")) {
      if (entry.starts_with("TIOCM")) changes.push_back(entry);
      if (entry.starts_with("tcsetattr")) settings.push_back(entry);
      if (entry == "close") break;
    }
    EXPECT_EQ(changes, c.lineChanges);
    // Exactly two: the settings for the send, then the ones put back.
    ASSERT_EQ(settings.size(), 2u);  // set up, then put back
    // Also while it sends: a crash's close must not reset the board either.
    const std::string expected = c.hangUpAtClose ? "tcsetattr HUPCL" : "tcsetattr -HUPCL";
    // E.g. with no --hangup both entries read "tcsetattr -HUPCL", though HangUpTarget started the
    // slave with HUPCL.
    EXPECT_EQ(settings.front(), expected);
    EXPECT_EQ(settings.back(), expected);
    // The rest as it was found.
    termios after = line.Settings();
    EXPECT_EQ((after.c_cflag & HUPCL) != 0, c.hangUpAtClose);
    // `before` has HUPCL, so it is set here to compare all the other settings; e.g. without
    // --hangup `after` lacks HUPCL until this line.
    after.c_cflag |= HUPCL;
    EXPECT_TRUE(SameSettings(after, before));
  }
}

// No shim here, so the pseudo-terminal itself refuses the modem calls; --hangup makes none and
// succeeds.
TEST(ModemLines, APortWithoutThemFailsOnlyWhenOneIsAskedFor) {
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{"--hangup"}, 0, ""},
      {{"--dtr", "on"}, 1, ": error: cannot raise DTR: Inappropriate ioctl for device\n"},
      {{"--rts", "off"}, 1, ": error: cannot lower RTS: Inappropriate ioctl for device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "none" : c.options.front());
    HangUpTarget target;
    auto& [dir, line, before] = target;
    const auto args = SendProgram(line, c.options, dir);
    ProcessOptions options;
    options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
    const auto run = RunProcess(args, options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // The message is prefixed with the device path.
    EXPECT_EQ(run.err, c.message.empty() ? "" : line.device() + c.message);
    line.ReceiveAllWritten();
    // A refused line change ends the run before any byte of the image goes out.
    EXPECT_EQ(line.Received(), c.exitCode == 0 ? Converted(dir / "p.kvb") : "");
    // No DTR to keep up: the settings, HUPCL too, exactly as found.
    EXPECT_TRUE(SameSettings(line.Settings(), before));
  }
}

TEST(ModemLines, TheOptionsAreInTheHelpAndRtsBelongsToTheHardwareUnderRtsCts) {
  const auto help = RunProcess({kSend, "--help"});
  // Each must appear in the help text as written.
  for (const char* option : {"--dtr on|off", "--rts on|off", "--hangup"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  SimulatedTarget line;
  const auto run = RunProcess({kSend, "--port", line.device(), "--flow", "rtscts", "--rts", "on", "-"});
  EXPECT_EQ(run.exitCode, 2);
  // rfind at position 0 checks that the message starts with this text.
  EXPECT_EQ(run.err.rfind("tamso-send: --rts cannot be set with --flow rtscts", 0), 0u) << run.err;
  const auto bad = RunProcess({kSend, "--port", line.device(), "--dtr", "high", "-"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err.rfind("tamso-send: --dtr takes on or off, not high\n", 0), 0u) << bad.err;
  // Both usage errors exit 2 having written nothing to the port.
  EXPECT_EQ(line.ReceiveAllWritten(), 0u);
}

TEST(NoPort, ThePseudoTerminalMultiplexerIsRefused) {
  ProcessOptions options;
  options.input = kProgram;
  const auto run = RunProcess({kSend, "--port", "/dev/ptmx", "-"}, options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "/dev/ptmx: error: a pseudo-terminal master, not a serial port\n");
}

// The lock file's text for `pid`, as the FHS has it.
std::string LockText(pid_t pid) {
  // The pid right-aligned in ten characters plus LF, 11 in all: pid 1234 gives six spaces, "1234"
  // and LF; 16 bytes leave room for the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// "LCK.." plus the device's last name, e.g. /dev/pts/3 gives LCK..3.
std::string LockPath(const TempDir& dir, const SimulatedTarget& line) {
  return dir / ("LCK.." + std::filesystem::path(line.device()).filename().string());
}

TEST(UucpLock, ALiveOneIsHonouredAStaleOneRemoved) {
  TempDir dir;
  WriteFile(dir / "p.kvb", kProgram);
  ProcessOptions options;
  options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
  {
    SCOPED_TRACE("live");
    SimulatedTarget line;
    // A sleeping child gives a pid that stays alive through the run.
    SendChild owner({"sleep", "30"});
    WriteFile(LockPath(dir, line), LockText(owner.pid()));
    const auto run = RunProcess({kSend, "--port", line.device(), dir / "p.kvb"}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, line.device() + ": error: in use by another program (process " +
                           std::to_string(owner.pid()) + ", lock file " + LockPath(dir, line) + ")\n");
    // A lock of a live process is left untouched.
    EXPECT_EQ(ReadFile(LockPath(dir, line)), LockText(owner.pid()));
    EXPECT_EQ(line.ReceiveAllWritten(), 0u);
  }
  {
    SCOPED_TRACE("naming no process");
    SimulatedTarget line;
    // A lock naming no process is treated as in use and not removed; the test removes it so the
    // next block starts clean.
    WriteFile(LockPath(dir, line), "garbage\n");
    const auto run = RunProcess({kSend, "--port", line.device(), dir / "p.kvb"}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("in use by another program (lock file "), std::string::npos) << run.err;
    EXPECT_EQ(line.ReceiveAllWritten(), 0u);
    std::filesystem::remove(LockPath(dir, line));
  }
  {
    SCOPED_TRACE("stale");
    SimulatedTarget line;
    pid_t gone = 0;
    {
      // The child is waited for, so its pid names no running process when the lock is written.
      SendChild finished({"true"});
      ASSERT_TRUE(finished.WaitFor(10s));
      gone = finished.pid();
    }
    WriteFile(LockPath(dir, line), LockText(gone));
    const auto run = RunProcess({kSend, "--port", line.device(), dir / "p.kvb"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    line.ReceiveAllWritten();
    EXPECT_EQ(line.Received(), Converted(dir / "p.kvb"));
    // The stale lock was removed and the sender's own lock released at exit.
    EXPECT_FALSE(std::filesystem::exists(LockPath(dir, line)));
  }
}

// A sending held in a line delay until it is ended by `end`.
struct EndCase {
  const char* name;
  // `signal` is sent to the sender and `hangUp` makes the device vanish; the test expects at most
  // one of them per case.
  int signal;  // 0: the end comes otherwise
  bool hangUp;  // the device vanishes
};

TEST(UucpLock, HeldWhileSendingAndGoneAfterEveryEnd) {
  const EndCase cases[] = {
      {"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false},
      {"SIGQUIT", SIGQUIT, false}, {"the device vanishes", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "p.kvb", kProgram);
    SimulatedTarget line;
    // Through a link, as /dev/serial/by-id/... is: the lock names the device.
    std::filesystem::create_symlink(line.device(), dir / "port");
    ProcessOptions options;
    options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
    // A line delay of 3600000 ms, one hour, holds the sender after its first line.
    SendChild sender({kSend, "--port", dir / "port", "--line-delay", "3600000", dir / "p.kvb"}, options);
    while (line.Received().find('\n') == std::string::npos && !sender.Ended()) line.Receive(20ms);
    EXPECT_EQ(ReadFile(LockPath(dir, line)), LockText(sender.pid()));
    if (c.signal) sender.Signal(c.signal);
    if (c.hangUp) line.HangUp();
    ASSERT_TRUE(sender.WaitFor(10s));
    // A signal must end the sender as killed by that signal; a vanishing device, as exit status 1.
    EXPECT_TRUE(c.signal ? sender.KilledBy(c.signal) : sender.ExitedWith(1)) << sender.errors();
    // Only the program and the link remain: the lock is gone after each end.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"p.kvb", "port"}));
  }
  {
    SCOPED_TRACE("finished, and refused a rate after taking the lock");
    TempDir dir;
    WriteFile(dir / "p.kvb", kProgram);
    SimulatedTarget line;
    ProcessOptions options;
    options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
    EXPECT_EQ(RunProcess({kSend, "--port", line.device(), dir / "p.kvb"}, options).exitCode, 0);
    // 12345 is refused after the lock is taken, and the lock must still be gone.
    EXPECT_EQ(RunProcess({kSend, "--port", line.device(), "--baud", "12345", dir / "p.kvb"}, options).exitCode, 1);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"p.kvb"});
  }
}

TEST(UucpLock, WithoutALockDirectoryItSendsAllTheSame) {
  TempDir dir;
  WriteFile(dir / "p.kvb", kProgram);
  SimulatedTarget line;
  ProcessOptions options;
  options.environment = {{"TAMSO_LOCK_DIR", dir / "missing"}};
  const auto run = RunProcess({kSend, "--port", line.device(), dir / "p.kvb"}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  line.ReceiveAllWritten();
  EXPECT_EQ(line.Received(), Converted(dir / "p.kvb"));
}

TEST(UucpLock, AUserWhoCannotWriteTheDirectoryStillHonoursALock) {
  // Only root can run the command as nobody, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  TempDir dir;
  // nobody can read `dir` and so see a lock there, but cannot create one.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // readable, not writable, by nobody
  WriteFile(dir / "p.kvb", kProgram);
  ASSERT_EQ(::chmod((dir / "p.kvb").c_str(), 0644), 0);
  SimulatedTarget line;
  // The device is opened as nobody, so it must be open to all.
  ASSERT_EQ(::chmod(line.device().c_str(), 0666), 0);
  ProcessOptions options;
  options.environment = {{"TAMSO_LOCK_DIR", dir.path().string()}};
  const auto args = testing::AsNobody({kSend, "--port", line.device(), dir / "p.kvb"});
  {
    SCOPED_TRACE("no lock: sent without one");
    const auto run = RunProcess(args, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    line.ReceiveAllWritten();
    EXPECT_EQ(line.Received(), Converted(dir / "p.kvb"));
    // No lock file was made, since nobody cannot write the directory.
    EXPECT_EQ(dir.Names(), std::set<std::string>{"p.kvb"});
  }
  {
    SCOPED_TRACE("a live lock: refused");
    SendChild owner({"sleep", "30"});
    WriteFile(LockPath(dir, line), LockText(owner.pid()));
    const auto run = RunProcess(args, options);
    EXPECT_EQ(run.exitCode, 1);
    // A live lock is still found and honoured even though this user could not have made one.
    EXPECT_NE(run.err.find("in use by another program (process " + std::to_string(owner.pid())), std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace tamso
