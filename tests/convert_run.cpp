/*
 * Runs tamso-convert as a child and shapes the environment a test gives it. Convert and ImageOf
 * put kConvert before the arguments, and ImageOf feeds a source through standard input to get its
 * image. Program builds sources of any size, and For reaches Preload through WithoutUnnamedFiles,
 * adding the shim so that a run writes through a named temporary.
 */
#include "convert_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tamso::testing {

ProcessResult Convert(std::vector<std::string> args) {
  args.insert(args.begin(), kConvert);
  return RunProcess(args);
}

std::string ImageOf(const std::string& source) {
  ProcessOptions input;
  input.input = source;
  return RunProcess({kConvert, "-q", "-"}, input).out;
}

std::string Program(int lines) {
  std::string source;
  for (int i = 1; i <= lines; ++i) {
    source += std::to_string(i) + " print \"line " + std::to_string(i) + "\":a=a+" +
              std::to_string(i) + " ' count\r\n";
  }
  return source;
}

void Preload(ProcessOptions& options) {
  // An LD_PRELOAD already present means the shim is in, so WithoutUnnamedFiles followed by Preload
  // adds its variables once.
  if (std::find_if(options.environment.begin(), options.environment.end(),
                   [](const auto& variable) { return variable.first == "LD_PRELOAD"; }) !=
      options.environment.end()) {
    return;
  }
  for (auto& variable : PreloadEnvironment(FAULT_SHIM)) options.environment.push_back(variable);
}

void WithoutUnnamedFiles(ProcessOptions& options) {
  Preload(options);
  options.environment.push_back({"TAMSO_SHIM_NO_TMPFILE", "1"});
}

ProcessOptions For(const TemporaryKind& kind) {
  ProcessOptions options;
  if (kind.named) WithoutUnnamedFiles(options);
  return options;
}

std::set<std::string> NamesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string WorkDirectoryForNobody(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  const std::string work = dir / "work";
  ::mkdir(work.c_str(), 0755);
  // An empty path tells the caller that the work directory could not be given to nobody.
  if (::chown(work.c_str(), kNobody, kNogroup) != 0) return {};
  return work;
}

}  // namespace tamso::testing
