// Runs a program as a child process, as a user's shell would.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamso::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                          // fed to standard input
  std::string workingDirectory;               // empty: the test's own
  std::optional<long> fileSizeLimit;          // RLIMIT_FSIZE in bytes
};

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

}  // namespace tamso::testing
