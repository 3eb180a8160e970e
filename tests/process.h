// Runs a program as a child process, as a user's shell would.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamso::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  int signal = 0;     // the signal that ended the child, 0 if none did
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                          // fed to standard input
  std::string workingDirectory;               // empty: the test's own
  std::optional<long> fileSizeLimit;          // RLIMIT_FSIZE in bytes
  std::optional<long> addressSpaceLimit;      // RLIMIT_AS in bytes
  std::vector<int> closedDescriptors;         // of 0, 1 and 2: closed in the child
  std::string outputFile;                     // standard output to this file, not a pipe
  std::string errorFile;                      // standard error to this file, not a pipe
  int inputDescriptor = -1;                   // standard input from this open file, its offset shared
  std::vector<int> ignoredSignals;            // ignored from the start, as nohup does
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
};

// LD_PRELOAD of `library`, with what a sanitizer's runtime then needs: it
// refuses to come after a preloaded library unless it is told it may.
std::vector<std::pair<std::string, std::string>> PreloadEnvironment(const std::string& library);

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// Starts a child with its standard streams on /dev/null (unless `options`
// say otherwise) and does not wait for it.
pid_t StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Waits for a child StartProcess started; its output is not kept.
ProcessResult WaitForProcess(pid_t child);

// `argv` run as the unprivileged user nobody (group nogroup, no others).
std::vector<std::string> AsNobody(std::vector<std::string> argv);

}  // namespace tamso::testing
