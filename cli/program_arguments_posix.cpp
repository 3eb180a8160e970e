/*
 * Copies main's words and builds a null-terminated pointer array into their buffers.
 */
#include "program_arguments.h"

namespace tamso::cli {

ProgramArguments::ProgramArguments(int argc, char** argv) : words_(argv, argv + argc) {
  for (auto& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

}  // namespace tamso::cli
