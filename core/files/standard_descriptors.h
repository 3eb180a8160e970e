// Descriptors 0, 1 and 2 are where messages and output go; a program started
// with one of them closed would hand that number to the next file it opens
// and then write its messages into that file.
#pragma once

namespace tamso {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call it
// first in main, before anything is opened. Standard input and output are
// opened the other way round (input for writing, output for reading), so
// that reading or writing them still fails as on the closed descriptor
// (EBADF) instead of seeming to work; standard error takes messages and
// drops them. False if one could not be opened.
bool OpenStandardDescriptors() noexcept;

// A write to a pipe whose reader has gone fails (EPIPE) instead of ending
// the process, so that the program can tell it from other failures.
void FailWritesToClosedPipes() noexcept;

}  // namespace tamso
