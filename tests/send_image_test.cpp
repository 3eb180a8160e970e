// tamso-send as a user runs it, against a simulated target on a
// pseudo-terminal pair: the image sent as asked, checked record by record
// against tamso-convert's own output and by srecord's srec_info; what cannot
// be sent; the progress bar.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "process.h"
#include "records.h"
#include "send_session.h"
#include "serial_target.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using namespace std::chrono_literals;
using testing::BadRecords;
using testing::Converted;
using testing::Count;
using testing::Exchange;
using testing::ExitedWith;
using testing::ExpectWholeImage;
using testing::kConvert;
using testing::kExamples;
using testing::ReadFile;
using testing::RunProcess;
using testing::SameSettings;
using testing::SendArguments;
using testing::SendProcess;
using testing::SimulatedTarget;
using testing::TempDir;
using testing::WriteFile;

// --- sending what was asked, as it was asked -------------------------------

struct PortCase {
  // name becomes the instance's name suffix; options go ahead of --line-delay and the file; speed
  // is what cfgetospeed must report on the target's side while records arrive, and rtsCts whether
  // CRTSCTS must then be set.
  std::string name;
  std::vector<std::string> options;
  speed_t speed;
  bool rtsCts;
};

// Each PortCase instance below runs the same send of squares.kvb.
class SendsTheImage : public ::testing::TestWithParam<PortCase> {};

TEST_P(SendsTheImage, AtTheRateAndFlowAskedFor) {
  const PortCase& port = GetParam();
  SimulatedTarget target;
  const std::string file = kExamples + "/squares.kvb";
  // A pause after each record keeps the sender at work while the target looks.
  std::vector<std::string> options = port.options;
  options.insert(options.end(), {"--line-delay", "50", file});
  SendProcess sender(SendArguments(target, options));
  // The settings are looked at only on the first callback; if no callback ever comes, the
  // EXPECT_TRUE(looked) below fails instead of passing silently.
  bool looked = false;
  const int status = Exchange(target, sender, [&] {
    if (looked) return;
    looked = true;  // the settings while the records arrive
    // Read while the sender still holds the port, so these are the settings it sends with, not the
    // ones it restores: 8 data bits, no parity, one stop bit, raw input and output.
    const termios during = target.Settings();
    EXPECT_EQ(::cfgetospeed(&during), port.speed);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ((during.c_cflag & CRTSCTS) != 0, port.rtsCts);
    // This holds for the xonxoff case too: the kernel must not act on XON or XOFF itself, so those
    // bytes reach the sender to be read.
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

// Every case gets a fresh target and must leave no error output, only well-formed records, exactly
// the expected bytes and the port settings as they were found.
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
    // The transform starts past the first character, so the leading S stays upper case and only
    // the type digit, hex digits and checksum are lowered.
    std::transform(lower.begin() + 1, lower.end(), lower.begin() + 1,
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    foreign += lower + " \t\n\n";
    // What must arrive: the lowered record with CR LF, the blanks and empty lines gone.
    foreignAsSent += lower + "\r\n";
  }
  WriteFile(dir / "foreign.srec", foreign);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
  };
  // The two -a cases show both 0x and $ notations taken; an -a equal to the image's own start
  // leaves it unchanged, while $8000 on the same image is refused below.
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
    // An empty list means every record received checks out.
    EXPECT_EQ(BadRecords(target.Received()), std::vector<std::string>{});
    EXPECT_EQ(target.Received(), c.expected);
    EXPECT_TRUE(SameSettings(target.Settings(), target.initialSettings()));
  }
}

// What tamso-send says of a damaged image: what --verify says, and that
// nothing was sent.
std::string NotSentImage(const std::string& image, std::vector<std::string> options = {},
                         const std::string& input = "") {
  // Runs tamso-convert --verify with the same options and standard input, so the expected text
  // follows whatever verify reports.
  std::vector<std::string> args{kConvert, "--verify"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(image);
  testing::ProcessOptions standardInput;
  standardInput.input = input;
  const auto verify = RunProcess(args, standardInput);
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.err, "");
  // Each line of verify's error output counts as one error: one line gives "1 error", three give
  // "3 errors".
  const std::size_t errors = Count(verify.err, '\n');
  return verify.err + (image == "-" ? "standard input" : image) + ": error: not sent: the image has " +
         std::to_string(errors) + (errors == 1 ? " error\n" : " errors\n");
}

TEST(Send, NothingGoesOutOfWhatCannotBeSent) {
  TempDir dir;
  std::string damaged = Converted(kExamples + "/hello.kvb");
  // Flips the low bit of the character before the first CR LF, e.g. '4' becomes '5', so the first
  // record's checksum no longer matches.
  damaged[damaged.find("\r\n") - 1] ^= 1;  // the first record's checksum
  WriteFile(dir / "damaged.s", damaged);
  const auto hello = testing::Records(Converted(kExamples + "/hello.kvb"));
  // hello[1] is left out, so verify must find the image wrong; it is given as one full record per
  // line with CR LF.
  WriteFile(dir / "gap.s", hello[0] + "\r\n" + hello[2] + "\r\n" + hello[3] + "\r\n" + hello[4] + "\r\n");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string errors;
  };
  // The --strict cases turn a warning into an error and refuse the send; the last two fail to open
  // the input at all.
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
    // Every case is traced by its last argument, the file or "-".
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

// A warning is printed but the send still exits 0; with -q the warning is gone and the same bytes
// go out.
TEST(Send, WarningsDoNotStopASend) {
  SimulatedTarget target;
  SendProcess sender(SendArguments(target, {"-"}), "10 print 1\nno number\n");
  EXPECT_TRUE(ExitedWith(Exchange(target, sender), 0));
  EXPECT_EQ(sender.errors(), "standard input:2: warning: no line number; line skipped\n");
  TempDir dir;
  // The same text converted from a file gives the image the target should hold, the unnumbered
  // line left out.
  WriteFile(dir / "one.kvb", "10 print 1\nno number\n");
  EXPECT_EQ(target.Received(), Converted(dir / "one.kvb"));

  SimulatedTarget quietTarget;
  SendProcess quiet(SendArguments(quietTarget, {"-q", "-"}), "10 print 1\nno number\n");
  EXPECT_TRUE(ExitedWith(Exchange(quietTarget, quiet), 0));
  EXPECT_EQ(quiet.errors(), "");
  EXPECT_EQ(quietTarget.Received(), target.Received());
}

// --- the progress bar ------------------------------------------------------

TEST(Progress, OnATerminalOnlyAndNotWithQuiet) {
  const std::string file = kExamples + "/squares.kvb";
  {
    SimulatedTarget line;
    // The third argument true is where a bar is expected; in SendsTheImage, without it, the error
    // output must equal tamso-convert's warnings alone.
    SendProcess sender(SendArguments(line, {"--line-delay", "20", file}), "", true);
    EXPECT_TRUE(ExitedWith(Exchange(line, sender), 0));
    const std::string& bar = sender.errors();
    // Every record ends in CR LF, so counting LF gives the record count.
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

}  // namespace
}  // namespace tamso
