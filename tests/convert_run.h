// tamso-convert run as a process, and the faults a test puts under it:
// the fault shim preloaded, a file system without unnamed temporary files.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace tamso::testing {

const std::string kConvert = TAMSO_CONVERT;

ProcessResult Convert(std::vector<std::string> args);
// What tamso-convert writes for `source` on its standard input.
std::string ImageOf(const std::string& source);

// A program of `lines` numbered lines, each with a literal, a statement and
// a comment, ending in CR LF.
std::string Program(int lines);

// The shim that fails system calls on request, preloaded into the child.
void Preload(ProcessOptions& options);
// Where the file system has no unnamed files (O_TMPFILE), the temporary is
// a named file beside the output: the shim takes O_TMPFILE away.
void WithoutUnnamedFiles(ProcessOptions& options);

// The two kinds of temporary the output is written to before it is put in
// place; every test of the output's edges runs with both.
struct TemporaryKind {
  const char* name;
  bool named;
};
const std::vector<TemporaryKind> kTemporaryKinds = {{"unnamed temporary", false},
                                                    {"named temporary", true}};
ProcessOptions For(const TemporaryKind& kind);

std::set<std::string> NamesIn(const std::string& directory);

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A directory for runs as nobody: `dir` itself may be passed through, and
// its "work" belongs to nobody.
std::string WorkDirectoryForNobody(const TempDir& dir);

}  // namespace tamso::testing
