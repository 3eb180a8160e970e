// The command line's words as UTF-8, whatever the platform hands main.
#pragma once

#include <string>
#include <vector>

namespace tamso::cli {

class ProgramArguments {
 public:
  // On POSIX the words main got, as they are; on Windows the wide command
  // line's, in UTF-8 (main's own are in the ANSI code page, which cannot
  // hold every file name).
  ProgramArguments(int argc, char** argv);
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  // Null-terminated, as main's; getopt may reorder it.
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace tamso::cli
