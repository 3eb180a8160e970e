/*
 * Splits the wide command line into UTF-8 words, or keeps main's words when splitting fails, and
 * builds a null-terminated pointer array over them.
 */
#include "program_arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "files/win32_text.h"

namespace tamso::cli {

ProgramArguments::ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide) {
    for (int i = 0; i < count; ++i) words_.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
  } else {
    words_.assign(argv, argv + argc);  // no better to be had
  }
  // Pointers are taken only after every word is stored, so no later push moves the strings they
  // point into.
  for (auto& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

}  // namespace tamso::cli
