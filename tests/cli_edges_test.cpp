// tamso-convert at the edges of its command line: standard input that is
// also the output, outputs reached through /proc links, paths near PATH_MAX,
// a group that cannot be kept, file names with control bytes, and the
// counts in its messages.
#include <gtest/gtest.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::AsNobody;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

// The programs' paths come from the TAMSO_CONVERT and TAMSO_SEND definitions given at build time.
const std::string kConvert = TAMSO_CONVERT;
const std::string kSend = TAMSO_SEND;
const std::string kProgram = "10 print \"keep me\"\n";

// What tamso-convert writes for `text`.
std::string Image(const std::string& text) {
  ProcessOptions input;
  input.input = text;
  // With "-" as the source and no -o, the records go to standard output, and -q keeps the warnings
  // away.
  const auto run = RunProcess({kConvert, "-q", "-"}, input);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// `argv` with standard input read from `file`, as `<file` in a shell.
ProcessResult RunFrom(const std::string& file, std::vector<std::string> argv) {
  // With "sh -c SCRIPT NAME ARGS", the shell sets $0 to NAME and "$@" to the rest, so the file
  // travels as $0. exec then replaces the shell, which makes the exit code and messages the
  // program's own.
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" <\"$0\"", file});
  return RunProcess(argv);
}

// In each case standard input and -o reach the same file, either directly or through a symlink.
// The run must exit 1 with the named-source message and leave the input's bytes unchanged.
TEST(StandardInputAsSource, ItsOwnOutputIsRefusedAsForANamedSource) {
  TempDir dir;
  WriteFile(dir / "k.kvb", kProgram);
  WriteFile(dir / "k.s", Image(kProgram));
  ASSERT_EQ(::symlink("k.kvb", (dir / "link.kvb").c_str()), 0);
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"a conversion", dir / "k.kvb", {kConvert, "-o", dir / "k.kvb", "-"}, dir / "k.kvb"},
      {"through a link", dir / "k.kvb", {kConvert, "-o", dir / "link.kvb", "-"}, dir / "link.kvb"},
      {"a listing", dir / "k.s", {kConvert, "--list", "-o", dir / "k.s", "-"}, dir / "k.s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadFile(c.input);
    const auto run = RunFrom(c.input, c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.output + ": error: is the source itself; not replaced by its own output\n");
    EXPECT_EQ(ReadFile(c.input), before);
  }
  // The exact set of names shows that no temporary file was left behind by the refused runs.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"k.kvb", "k.s", "link.kvb"}));
  // Another file on standard input is converted as always.
  WriteFile(dir / "other.kvb", kProgram);
  // The same output name is accepted when standard input is a different file, so the refusal
  // depends on the file behind the input, not on the name given to -o.
  const auto other = RunFrom(dir / "other.kvb", {kConvert, "-o", dir / "k.kvb", "-"});
  EXPECT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(ReadFile(dir / "k.kvb"), Image(kProgram));
}

TEST(OutputsThroughProc, APipeBehindALinkIsWrittenInPlace) {
  TempDir dir;
  WriteFile(dir / "q.kvb", kProgram);
  const std::string image = Image(kProgram);
  {
    SCOPED_TRACE("-o /dev/stdout into a pipe");
    const auto run = RunProcess({kConvert, "-o", "/dev/stdout", dir / "q.kvb"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, image);
  }
  {
    SCOPED_TRACE("-o >(...), a process substitution");
    // The process substitution gives the converter a /dev/fd path to a pipe whose reader is cat.
    // The status is saved before wait, and wait lets cat finish writing copy.s before the shell
    // exits with the converter's status.
    const auto run = RunProcess({"bash", "-c", "\"$0\" -o >(cat >\"$1\") \"$2\"; status=$?; wait; exit $status",
                                 kConvert, dir / "copy.s", dir / "q.kvb"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir / "copy.s"), image);
  }
  {
    SCOPED_TRACE("-o /dev/stdout onto a regular file: written at its offset, as -o - does");
    ProcessOptions toFile;
    // Here the process's standard output is a regular file, so /dev/stdout resolves to that file
    // rather than to a pipe.
    toFile.outputFile = dir / "out.s";
    const auto run = RunProcess({kConvert, "-o", "/dev/stdout", dir / "q.kvb"}, toFile);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir / "out.s"), image);
  }
  // No name beginning ".tamso-" may remain in the directory after any of the three runs.
  for (const auto& name : dir.Names()) EXPECT_NE(name.rfind(".tamso-", 0), 0u) << name;
}

// A path of exactly `length` bytes: directories of long names, then the
// short name "p.s", so that the directory's path takes nearly all of it.
std::string PathOfLength(const TempDir& dir, std::size_t length) {
  // The directory part must be length - 4 bytes: the name "p.s" plus its slash. For example, with
  // a 20-byte start and a length of 30, rest is 30-3-1-20-1 = 5, so "/ddddd" is added, making 26
  // bytes, and the result is 30.
  const std::string name = "p.s";
  std::string path = dir.path().string();
  while (path.size() < length - name.size() - 1) {
    const std::size_t rest = length - name.size() - 1 - path.size() - 1;
    // If only one byte is left, it can hold just a slash with no component after it, so that exact
    // length cannot be built.
    if (rest == 0) return {};  // one byte short of a component: no such path here
    path += "/" + std::string(std::min<std::size_t>(rest, 200), 'd');
    // EEXIST is accepted because calls with different lengths build the same leading 200-byte
    // components and differ only at the last one.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return {};
  }
  return path + "/" + name;
}

TEST(LongPaths, AnOutputNearPathMaxIsWritten) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", kProgram);
  for (const std::size_t spare : {1, 5, 12, 13, 40}) {
    // Each length leaves spare bytes below PATH_MAX - 1, so the path with its terminating NUL
    // still fits within PATH_MAX.
    const std::size_t length = PATH_MAX - 1 - spare;
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const std::string output = PathOfLength(dir, length);
    // An empty result from PathOfLength fails here instead of being used as a path.
    ASSERT_EQ(output.size(), length);
    WriteFile(output, "old");
    const auto run = RunProcess({kConvert, "-o", output, dir / "prog.kvb"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(output), Image(kProgram));
    // The output's own directory is scanned to show that no ".tamso-" file is left beside it.
    const std::string directory = output.substr(0, output.rfind('/'));
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      EXPECT_NE(entry.path().filename().string().rfind(".tamso-", 0), 0u);
    }
  }
}

// As root, the test makes a setgid directory owned by group users, then runs nobody's conversion
// onto a file nobody owns. When the file's group is one nobody cannot keep, the result takes the
// directory's group with owner-only rights (0600) and no setgid. When the group is already the
// directory's, the mode is kept.
TEST(Groups, WhereTheGroupCannotBeKeptItsRightsAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the case as nobody";
  const group* users = ::getgrnam("users");
  if (!users) GTEST_SKIP() << "no group users";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  WriteFile(dir / "prog.kvb", kProgram);
  ASSERT_EQ(::chmod((dir / "prog.kvb").c_str(), 0644), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, users->gr_gid), 0);
  // The setgid bit on the directory (02777) gives files created in it the group users. That is why
  // every case expects users as the resulting group.
  ASSERT_EQ(::chmod(shared.c_str(), 02777), 0);
  const std::string output = shared + "/prog.s";
  const auto nobody = RunProcess({"id", "-u", "nobody"});
  // stoul reads the leading digits and stops at the newline that id prints.
  const uid_t nobodyUid = static_cast<uid_t>(std::stoul(nobody.out));
  struct Case {
    std::string name;
    mode_t mode;
    gid_t group;
    mode_t expected;
    gid_t expectedGroup;
  };
  const std::vector<Case> cases = {
      {"root's group, which nobody is not one of", 0640, 0, 0600, users->gr_gid},
      {"setgid too", 02670, 0, 0600, users->gr_gid},
      {"the directory's own group: kept with its rights", 0640, users->gr_gid, 0640, users->gr_gid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(output, "old");
    // The file is chown'ed to nobody, so the converter runs as the file's owner while its group
    // may be one it cannot set.
    ASSERT_EQ(::chown(output.c_str(), nobodyUid, c.group), 0);
    ASSERT_EQ(::chmod(output.c_str(), c.mode), 0);
    const auto run = RunProcess(AsNobody({kConvert, "-o", output, dir / "prog.kvb"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(ReadFile(output), Image(kProgram));
    EXPECT_EQ(info.st_uid, nobodyUid);
    EXPECT_EQ(info.st_gid, c.expectedGroup);
    // The mask 07777 keeps the permission bits together with the setuid, setgid and sticky bits,
    // and drops the file type.
    EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << (info.st_mode & 07777);
  }
}

// Names holding control bytes are shown as shell quoting: plain runs in single quotes, each
// control byte as $'\n' or $'\001', and a quote inside a quoted name as '\''. Names without
// control bytes, even with quotes, spaces or UTF-8, are shown as they are.
TEST(Names, ControlBytesAreQuotedAsAShellReadsThem) {
  TempDir dir;
  struct Case {
    std::string file;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a\nb.kvb", "'a'$'\\n''b.kvb'"},
      {"tab\there.kvb", "'tab'$'\\t''here.kvb'"},
      {"it's\x01.kvb", "'it'\\''s'$'\\001''.kvb'"},
      {"end\r", "'end'$'\\r'"},
      {"\x1b[31mred.kvb", "$'\\033''[31mred.kvb'"},
      {"it's plain.kvb", "it's plain.kvb"},
      {"\xe3\x81\x82.kvb", "\xe3\x81\x82.kvb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ProcessOptions inDir;
    inDir.workingDirectory = dir.path().string();
    // The second line has no number, so the warning names the file; after the unlink, the second
    // run's open error must show the same quoting.
    WriteFile(dir / c.file, "10 a\nno number\n");
    const auto warned = RunProcess({kConvert, "-o", "-", c.file}, inDir);
    EXPECT_EQ(warned.exitCode, 0);
    EXPECT_EQ(warned.err, c.shown + ":2: warning: no line number; line skipped\n");
    ::unlink((dir / c.file).c_str());
    const auto gone = RunProcess({kConvert, "-o", "-", c.file}, inDir);
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err, c.shown + ": error: cannot open: No such file or directory\n");
  }
}

TEST(Names, StandardInputHasOneNameInBothPrograms) {
  ProcessOptions input;
  input.input = "no number\n";
  // Both programs are given --strict, which turns the line-1 warning into an error; tamso-send
  // gets /dev/null as its port.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {kConvert, "--strict", "-"}, {kSend, "--port", "/dev/null", "--strict", "-"}}) {
    SCOPED_TRACE(argv[0]);
    const auto run = RunProcess(argv, input);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("standard input:1: error: no line number; line skipped\n", 0), 0u) << run.err;
  }
}

TEST(Counts, OneWarningIsSingular) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"10 a\nx\n", "not written: 1 warning treated as an error"},
      {"10 a\nx\ny\n", "not written: 2 warnings treated as errors"},
  };
  // In strict mode the count of warnings appears in the "not written" error, named against the
  // output prog.s, with the noun singular for 1 and plural for 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile(dir / "prog.kvb", c.text);
    const auto run = RunProcess({kConvert, "-q", "--strict", dir / "prog.kvb"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, dir / "prog.s" + ": error: " + c.message + "\n");
  }
  ProcessOptions input;
  input.input = "S1030000FC\n";  // one record, its checksum wrong: one error, and more that follow
  const auto send = RunProcess({kSend, "--port", "/dev/null", "-q", "-"}, input);
  EXPECT_EQ(send.exitCode, 1);
  EXPECT_NE(send.err.find("standard input: error: not sent: the image has "), std::string::npos) << send.err;
  // The message must not hedge the plural with "error(s)".
  EXPECT_EQ(send.err.find("error(s)"), std::string::npos) << send.err;
}

}  // namespace
}  // namespace tamso
