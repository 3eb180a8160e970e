// tamso-convert at the file system's edges: outputs that cannot be written,
// full disks and failed syncs, links, owners and permissions, and the
// system's reason in every message.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "convert_run.h"
#include "process.h"
#include "temp_dir.h"

namespace tamso {
namespace {

using testing::AsNobody;
using testing::Convert;
using testing::For;
using testing::ImageOf;
using testing::kConvert;
using testing::kNobody;
using testing::kNogroup;
using testing::kTemporaryKinds;
using testing::NamesIn;
using testing::Preload;
using testing::ProcessOptions;
using testing::Program;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WorkDirectoryForNobody;
using testing::WriteFile;

TEST(Faults, OutputThatIsADirectory) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n");
  ::mkdir((dir / "out").c_str(), 0755);
  // The output names an existing directory, so the run must fail at creating it.
  const auto run = Convert({"-o", dir / "out", dir / "prog.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, dir / "out" + ": error: cannot create: Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
  // Empty means no temporary was made or left inside the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

TEST(Faults, AFullDiskKeepsTheOldOutput) {
  TempDir dir;
  const std::string disk = dir / "disk";
  ::mkdir(disk.c_str(), 0755);
  // A 128 KiB tmpfs gives a disk that fills up; without root the mount fails and the test is
  // skipped.
  if (::mount("tamso-test", disk.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  WriteFile(dir / "big.kvb", Program(20000));
  WriteFile(disk + "/big.s", "old output");
  const auto run = Convert({"-o", disk + "/big.s", dir / "big.kvb"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, disk + "/big.s: error: cannot write: No space left on device\n");
  EXPECT_EQ(ReadFile(disk + "/big.s"), "old output");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(disk)) names.insert(entry.path().filename());
  // No temporary is left beside the old output.
  EXPECT_EQ(names, (std::set<std::string>{"big.s"}));
  ::umount(disk.c_str());
}

TEST(Files, ClosedStandardDescriptorsTakeNoFile) {
  TempDir dir;
  std::string source;
  // 3000 numbered lines alternate with 3000 lines without a number, which the test expects to
  // bring over 64 KiB of warnings.
  for (int i = 1; i <= 3000; ++i) source += std::to_string(i) + " A\nno number\n";
  WriteFile(dir / "w.kvb", source);
  const std::string image = ImageOf(source);
  struct Case { std::vector<int> closed; std::vector<std::string> args; int exitCode; std::string err; };
  const std::vector<Case> cases = {
      {{1, 2}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      {{2}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      {{0, 1, 2}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      {{1}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},  // over 64 KiB of warnings
      {{0}, {"-o", dir / "out.s", dir / "w.kvb"}, 0, ""},
      // A closed standard input reads as a closed one, not as an empty text.
      {{0}, {"-o", dir / "out.s", "-"}, 1, "standard input: error: cannot read: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.closed) + " " + ::testing::PrintToString(c.args));
    // Reset for each case, so that a failing run shows the old output was kept.
    WriteFile(dir / "out.s", "old");
    ProcessOptions options;
    options.closedDescriptors = c.closed;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kConvert);
    const auto run = RunProcess(args, options);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // A closed standard error leaves nothing to check; where it is open, a successful run must
    // have written over 65536 bytes to it, and a failing one only its short message.
    if (std::count(c.closed.begin(), c.closed.end(), 2) == 0) {
      EXPECT_EQ(run.err.size() > 64 * 1024, c.exitCode == 0) << run.err.substr(0, 200);
      if (c.exitCode != 0) { EXPECT_EQ(run.err, c.err); }
    }
    // A file opened onto a closed standard descriptor would receive what was meant for it; the
    // output matching the image exactly and dir holding just the two names rule that out.
    EXPECT_EQ(ReadFile(dir / "out.s"), c.exitCode == 0 ? image : "old");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"w.kvb", "out.s"}));
  }
}

TEST(Files, StandardOutputIsCheckedInEveryMode) {
  TempDir dir;
  WriteFile(dir / "prog.kvb", "10 A\n20 B\n");
  // The first conversion leaves prog.s, the image the --verify and --list modes read.
  ASSERT_EQ(Convert({dir / "prog.kvb"}).exitCode, 0);
  const std::string image = dir / "prog.s";
  const std::vector<std::vector<std::string>> modes = {
      {"-o", "-", dir / "prog.kvb"}, {"-"}, {"--strict", "-o", "-", dir / "prog.kvb"},
      {"--verify", image},           {"--list", image}, {"--list", "--verify", image},
      {"--help"},                    {"--version"}};
  struct Target { const char* name; std::string file; std::vector<int> closed; const char* reason; };
  // Writing to /dev/full fails with ENOSPC and writing to a closed descriptor 1 fails with EBADF;
  // a null reason marks the ordinary file, where every mode must succeed and write something.
  const std::vector<Target> targets = {
      {"a full disk", "/dev/full", {}, "No space left on device"},
      {"a closed descriptor", "", {1}, "Bad file descriptor"},
      {"a file", dir / "out.txt", {}, nullptr},
  };
  for (const auto& mode : modes) {
    for (const auto& target : targets) {
      SCOPED_TRACE(::testing::PrintToString(mode) + " to " + target.name);
      ProcessOptions options;
      options.input = "10 A\n20 B\n";
      options.outputFile = target.file;
      options.closedDescriptors = target.closed;
      std::vector<std::string> args = mode;
      args.insert(args.begin(), kConvert);
      const auto run = RunProcess(args, options);
      if (!target.reason) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(ReadFile(target.file).empty());
        continue;
      }
      EXPECT_EQ(run.exitCode, 1);
      // Every mode, --help and --version too, must report the failed standard output with this one
      // message and exit 1.
      EXPECT_EQ(run.err, std::string("standard output: error: cannot write: ") + target.reason + "\n");
    }
  }
}

TEST(Files, TheStrictSpoolGoesWhereTmpdirSays) {
  TempDir dir;
  // With --strict and -o -, the image goes through a spool file in TMPDIR; out must hold the image
  // only when no error was reported.
  const std::string source = Program(20000);
  WriteFile(dir / "big.kvb", source);
  const std::string image = ImageOf(source);
  ::mkdir((dir / "spool").c_str(), 0755);
  ::mkdir((dir / "full").c_str(), 0755);
  // A 64 KiB tmpfs gives a full TMPDIR; where it cannot be mounted that case is left out, and the
  // skip comes after the other cases have run.
  const bool mounted = ::mount("tamso-test", (dir / "full").c_str(), "tmpfs", 0, "size=64k") == 0;
  struct Case { std::string tmpdir; std::string err; };
  std::vector<Case> cases = {
      {dir / "spool", ""},
      {dir / "missing",
       dir / "missing" + ": error: cannot create the spool file for standard output: No such file or directory\n"},
  };
  if (mounted) {
    cases.push_back({dir / "full",
                     dir / "full" + ": error: cannot write the spool file for standard output: No space left on device\n"});
  }
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", TMPDIR=" + c.tmpdir);
      // Each case runs with both kinds of temporary; for the named kind, For adds the shim that
      // takes unnamed files away.
      ProcessOptions options = For(kind);
      options.environment.push_back({"TMPDIR", c.tmpdir});
      const auto run = RunProcess({kConvert, "--strict", "-o", "-", dir / "big.kvb"}, options);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.exitCode, c.err.empty() ? 0 : 1);
      EXPECT_EQ(run.out, c.err.empty() ? image : "");
      // Whether the run succeeded or failed, no spool file may be left in a TMPDIR that exists.
      if (std::filesystem::is_directory(c.tmpdir)) { EXPECT_TRUE(NamesIn(c.tmpdir).empty()); }
    }
  }
  if (mounted) ::umount((dir / "full").c_str());
  if (!mounted) GTEST_SKIP() << "the full-disk case needs a small tmpfs (root): " << std::strerror(errno);
}

TEST(Files, ALinkedOutputIsWrittenThrough) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, points to
    std::string target;  // the file that is to get the output; empty: none
    std::string err;     // after the path of "prog.s"
  };
  // For the link to .., target/prog.s points to ../real.s, so the output named dir/target/prog.s
  // is written into dir/real.s.
  const std::vector<Case> cases = {
      {"a relative link", {{"prog.s", "target/real.s"}}, "target/real.s", ""},
      {"a link to ..", {{"target/prog.s", "../real.s"}}, "real.s", ""},
      {"a chain of links", {{"prog.s", "a.s"}, {"a.s", "target/real.s"}}, "target/real.s", ""},
      {"a dangling link", {{"prog.s", "target/new.s"}}, "target/new.s", ""},
      {"a link that loops", {{"prog.s", "prog.s"}}, "",
       ": error: cannot create: Too many levels of symbolic links\n"},
      {"a link into no directory", {{"prog.s", "nowhere/real.s"}}, "",
       ": error: cannot create: No such file or directory\n"},
  };
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      TempDir dir;
      ::mkdir((dir / "target").c_str(), 0755);
      WriteFile(dir / "prog.kvb", "10 A\n");
      WriteFile(dir / "target/real.s", "old");
      WriteFile(dir / "real.s", "old");
      for (const auto& [name, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), (dir / name).c_str()), 0);
      // The output is always the first link; a chain reaches its file through the later links.
      const std::string output = dir / c.links.front().first;
      // Collects every name in dir and, prefixed with target/, every name in its subdirectory; it
      // is taken again after the run to see that no temporary is left.
      const auto before = [&] { std::set<std::string> all = dir.Names(); for (auto n : NamesIn(dir / "target")) all.insert("target/" + n); return all; };
      std::set<std::string> expectedNames = before();
      // Only a dangling link adds a name, the file it points to; the other targets exist already.
      if (!c.target.empty()) expectedNames.insert(c.target);
      const auto run = RunProcess({kConvert, "-o", output, dir / "prog.kvb"}, For(kind));
      EXPECT_EQ(run.err, c.err.empty() ? "" : output + c.err);
      EXPECT_EQ(run.exitCode, c.err.empty() ? 0 : 1);
      // Each link must still read as it did, so the output went through the link instead of
      // replacing it.
      for (const auto& [name, to] : c.links) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(dir / name, error).string(), to) << name;
      }
      if (!c.target.empty()) { EXPECT_EQ(ReadFile(dir / c.target), ImageOf("10 A\n")); }
      // Whichever real.s the link did not lead to keeps its old content.
      for (const char* other : {"target/real.s", "real.s"}) {
        if (c.target != other) { EXPECT_EQ(ReadFile(dir / other), "old") << other; }
      }
      EXPECT_EQ(before(), expectedNames);
    }
  }
}

TEST(Files, HardLinksOfTheOldOutputKeepItsContent) {
  for (const auto& kind : kTemporaryKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    WriteFile(dir / "prog.kvb", "10 A\n");
    WriteFile(dir / "prog.s", "old");
    // other.s is a second name of the same file. Because it keeps "old" after the run, the new
    // output must be a file of its own put in place, not the old file written over.
    ASSERT_EQ(::link((dir / "prog.s").c_str(), (dir / "other.s").c_str()), 0);
    ASSERT_EQ(RunProcess({kConvert, dir / "prog.kvb"}, For(kind)).exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "prog.s"), ImageOf("10 A\n"));
    EXPECT_EQ(ReadFile(dir / "other.s"), "old");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"prog.kvb", "prog.s", "other.s"}));
  }
}

struct Ownership {
  uid_t user;
  gid_t group;
  // Permission bits with set-user-ID, set-group-ID and sticky; the mask 07777 drops the file type.
  mode_t mode;
};

Ownership OwnershipOf(const std::string& path) {
  struct stat info {};
  // A file that cannot be stat'ed reads as 0:0 with mode 0, which no case expects.
  if (::stat(path.c_str(), &info) != 0) return {0, 0, 0};
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

TEST(Files, OutputsAUserMayNotWriteAreRefused) {
  // Each case runs the conversion as nobody, which only root can arrange.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the cases as nobody";
  struct Case {
    const char* name;
    Ownership old;    // of the existing prog.s
    bool replaced;
    Ownership after;  // when replaced
  };
  // A replaced file goes to nobody:nogroup. Where the old group was another, its group bits are
  // dropped: 0666 becomes 0606, and 0640 of group 0 becomes 0600, while 0640 of nogroup stays
  // 0640.
  const std::vector<Case> cases = {
      {"the user's own read-only file", {kNobody, kNogroup, 0444}, false, {}},
      {"another user's file", {0, 0, 0644}, false, {}},
      // Where the group cannot be kept, its rights do not pass to the new group.
      {"another user's file that anyone may write", {0, 0, 0666}, true, {kNobody, kNogroup, 0606}},
      {"the user's own file", {kNobody, kNogroup, 0640}, true, {kNobody, kNogroup, 0640}},
      {"the user's own file of another group", {kNobody, 0, 0640}, true, {kNobody, kNogroup, 0600}},
  };
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      TempDir dir;
      // work belongs to nobody inside dir, which stays open for nobody to pass through; an empty
      // path means chown failed.
      const std::string work = WorkDirectoryForNobody(dir);
      ASSERT_FALSE(work.empty());
      WriteFile(work + "/prog.kvb", "10 A\n");
      WriteFile(work + "/prog.s", "old");
      ASSERT_EQ(::chown((work + "/prog.s").c_str(), c.old.user, c.old.group), 0);
      ASSERT_EQ(::chmod((work + "/prog.s").c_str(), c.old.mode), 0);
      const auto run = RunProcess(AsNobody({kConvert, work + "/prog.kvb"}), For(kind));
      EXPECT_EQ(run.exitCode, c.replaced ? 0 : 1);
      // A refused output is reported as a failure to create it, with the system's Permission
      // denied.
      EXPECT_EQ(run.err, c.replaced ? "" : work + "/prog.s: error: cannot create: Permission denied\n");
      EXPECT_EQ(ReadFile(work + "/prog.s"), c.replaced ? ImageOf("10 A\n") : "old");
      const Ownership now = OwnershipOf(work + "/prog.s");
      const Ownership expected = c.replaced ? c.after : c.old;
      EXPECT_EQ(now.user, expected.user);
      EXPECT_EQ(now.group, expected.group);
      EXPECT_EQ(now.mode, expected.mode);
      // Whether refused or replaced, no temporary is left in work.
      EXPECT_EQ(NamesIn(work), (std::set<std::string>{"prog.kvb", "prog.s"}));
    }
  }
}

TEST(Files, RootKeepsTheOwnerOfTheFileItReplaces) {
  // Root replaces files of other owners; the new file must keep the old owner, group and mode,
  // such as 0:nogroup with 0640.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to replace another user's file";
  for (const auto& kind : kTemporaryKinds) {
    for (const Ownership old : {Ownership{kNobody, kNogroup, 0604}, Ownership{0, kNogroup, 0640},
                                Ownership{kNobody, 0, 0600}}) {
      SCOPED_TRACE(std::string(kind.name) + ", owner " + std::to_string(old.user) + ":" +
                   std::to_string(old.group));
      TempDir dir;
      WriteFile(dir / "prog.kvb", "10 A\n");
      WriteFile(dir / "prog.s", "old");
      ASSERT_EQ(::chown((dir / "prog.s").c_str(), old.user, old.group), 0);
      ASSERT_EQ(::chmod((dir / "prog.s").c_str(), old.mode), 0);
      ASSERT_EQ(RunProcess({kConvert, dir / "prog.kvb"}, For(kind)).exitCode, 0);
      EXPECT_EQ(ReadFile(dir / "prog.s"), ImageOf("10 A\n"));
      const Ownership now = OwnershipOf(dir / "prog.s");
      EXPECT_EQ(now.user, old.user);
      EXPECT_EQ(now.group, old.group);
      EXPECT_EQ(now.mode, old.mode);
    }
  }
}

TEST(Files, ASecondSourceWithTheSameOutputIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::vector<std::string> refused;  // the later sources, each with the earlier one
    std::vector<std::string> from;
  };
  const std::vector<Case> cases = {
      {"two extensions", {"prog.kvb", "prog.txt"}, {"prog.txt"}, {"prog.kvb"}},
      {"the same source twice", {"prog.kvb", "other.kvb", "prog.kvb"}, {"prog.kvb"}, {"prog.kvb"}},
      {"an output linked to another", {"prog.kvb", "alias.kvb"}, {"alias.kvb"}, {"prog.kvb"}},
      {"outputs of their own", {"prog.kvb", "other.kvb"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "prog.kvb", "10 FIRST\n");
    WriteFile(dir / "prog.txt", "10 SECOND\n");
    WriteFile(dir / "alias.kvb", "10 THIRD\n");
    WriteFile(dir / "other.kvb", "10 OTHER\n");
    // alias.s points to prog.s, so the output of alias.kvb is the same file as that of prog.kvb.
    ASSERT_EQ(::symlink("prog.s", (dir / "alias.s").c_str()), 0);
    std::vector<std::string> args = {kConvert};
    for (const auto& source : c.sources) args.push_back(dir / source);
    const auto run = RunProcess(args);
    std::string err;
    // Each refused source is paired, in order, with the earlier source it clashes with.
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      const std::string refused = dir / c.refused[i];
      // The expected output swaps the source's extension for .s: dir/prog.txt gives dir/prog.s.
      const std::string output = refused.substr(0, refused.rfind('.')) + ".s";
      err += refused + ": error: not converted: its output " + output + " was written from " +
             (dir / c.from[i]) + " earlier in this command\n";
    }
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.exitCode, c.refused.empty() ? 0 : 1);
    // prog.kvb always comes first, so prog.s must hold its image whatever was refused after it.
    EXPECT_EQ(ReadFile(dir / "prog.s"), ImageOf("10 FIRST\n"));
    const bool withOther = std::count(c.sources.begin(), c.sources.end(), "other.kvb") > 0;
    // other.s is expected to read as empty where other.kvb was not among the sources.
    EXPECT_EQ(ReadFile(dir / "other.s"), withOther ? ImageOf("10 OTHER\n") : "");
  }
}

TEST(Files, AFailedSyncOrWriteKeepsTheOldOutput) {
  TempDir dir;
  // 20000 lines make a source of about 850 KB; the large one, with 200000 lines, comes to about 9
  // MB.
  WriteFile(dir / "small.kvb", Program(20000));
  // Over 8 MiB of records: synced in stretches from the background.
  WriteFile(dir / "large.kvb", Program(200000));
  struct Case {
    const char* name;
    const char* source;
    const char* failing;        // the shim's switch
    std::optional<long> limit;  // of the file size
    const char* reason;
  };
  // 12l << 20 is 12582912 bytes, or 12 MiB, which the large output passes only after the
  // background syncs have begun.
  const std::vector<Case> cases = {
      {"the final fsync", "small", "TAMSO_SHIM_FSYNC_FAILS", {}, "Input/output error"},
      {"the final fsync of a large output", "large", "TAMSO_SHIM_FSYNC_FAILS", {}, "Input/output error"},
      // Only the background's syncs fail: the failure is theirs to report.
      {"a sync while writing", "large", "TAMSO_SHIM_FDATASYNC_FAILS", {}, "Input/output error"},
      {"a write after syncs began", "large", nullptr, 12l << 20, "File too large"},
  };
  for (const auto& kind : kTemporaryKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      const std::string output = dir / (std::string(c.source) + ".s");
      WriteFile(output, "old");
      // Preload after For adds the shim just once, even for the named kind, where For has already
      // put it in.
      ProcessOptions options = For(kind);
      if (c.failing) {
        Preload(options);
        options.environment.push_back({c.failing, "1"});
      }
      options.fileSizeLimit = c.limit;
      // The same names must remain after the run, so no temporary outlives the failure.
      const auto names = dir.Names();
      const auto run = RunProcess({kConvert, dir / (std::string(c.source) + ".kvb")}, options);
      // Even past the size limit, the run must end by its own exit with a message, not by a
      // signal.
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.err, output + ": error: cannot write: " + c.reason + "\n");
      EXPECT_EQ(ReadFile(output), "old");
      EXPECT_EQ(dir.Names(), names);
    }
  }
  // The control: without the faults, both convert.
  for (const char* source : {"small", "large"}) {
    EXPECT_EQ(Convert({dir / (std::string(source) + ".kvb")}).exitCode, 0) << source;
    // A name starting with s is the small source of 20000 lines; the other is the large one of
    // 200000.
    EXPECT_EQ(ReadFile(dir / (std::string(source) + ".s")), ImageOf(Program(source[0] == 's' ? 20000 : 200000)));
  }
}

TEST(Messages, EachNamesTheFileAndTheSystemsReason) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  // As root, work belongs to nobody so the nobody cases can use it; otherwise it is an ordinary
  // directory.
  const std::string work = root ? WorkDirectoryForNobody(dir) : dir / "work";
  if (!root) ::mkdir(work.c_str(), 0755);
  WriteFile(work + "/prog.kvb", "10 A\n");
  WriteFile(dir / "secret.kvb", "10 A\n");
  ::chmod((dir / "secret.kvb").c_str(), 0600);
  WriteFile(work + "/plain", "");
  WriteFile(work + "/image.s", ImageOf("10 A\n"));
  // 300 bytes is more than one name may take on common Linux file systems, whose limit is 255.
  const std::string longName = std::string(300, 'n');
  ::mkdir((dir / "ro").c_str(), 0755);
  WriteFile(dir / "ro/prog.kvb", "10 A\n");
  // ro is bind-mounted onto itself, then remounted read-only; both steps need root, and without
  // them the read-only case is left out.
  const bool readOnly = root &&
      ::mount((dir / "ro").c_str(), (dir / "ro").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
      ::mount(nullptr, (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  struct Case { const char* name; bool asNobody; std::vector<std::string> args; std::string err; };
  std::vector<Case> cases = {
      {"no such directory", false, {"-o", work + "/gone/x.s", work + "/prog.kvb"},
       work + "/gone/x.s: error: cannot create: No such file or directory\n"},
      {"a file as directory", false, {"-o", work + "/plain/x.s", work + "/prog.kvb"},
       work + "/plain/x.s: error: cannot create: Not a directory\n"},
      {"a long output name", false, {"-o", work + "/" + longName + ".s", work + "/prog.kvb"},
       work + "/" + longName + ".s: error: cannot create: File name too long\n"},
      {"a long source name", false, {work + "/" + longName + ".kvb"},
       work + "/" + longName + ".kvb: error: cannot open: File name too long\n"},
      {"a long listing name", false, {"--list", "-o", work + "/" + longName, work + "/image.s"},
       work + "/" + longName + ": error: cannot create: File name too long\n"},
  };
  if (root) {
    cases.push_back({"an unreadable source", true, {"-o", "-", dir / "secret.kvb"},
                     dir / "secret.kvb" + ": error: cannot open: Permission denied\n"});
    // dir stays root's with mode 0755, so nobody may pass through it but cannot create x.s in it.
    cases.push_back({"an unwritable directory", true, {"-o", dir / "x.s", work + "/prog.kvb"},
                     dir / "x.s" + ": error: cannot create: Permission denied\n"});
  }
  if (readOnly) {
    // Without -o, the output takes the source's name with .s, here ro/prog.s on the read-only
    // mount.
    cases.push_back({"a read-only file system", false, {dir / "ro/prog.kvb"},
                     dir / "ro/prog.s" + ": error: cannot create: Read-only file system\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kConvert);
    const auto run = RunProcess(c.asNobody ? AsNobody(args) : args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.err);
  }
  if (readOnly) ::umount((dir / "ro").c_str());
  // The skip is reported only after the cases open to any user have run.
  if (!root) GTEST_SKIP() << "the permission and read-only cases need root";
}

}  // namespace
}  // namespace tamso
