// What goes over the line: the records of an image, told apart from a
// program text that is to be converted first.
#pragma once

#include <string>
#include <string_view>

namespace tamso {

// True when `record` (without its line end) is one sound Motorola S-record:
// "S" (either case) and a type 0 to 9 but 4, pairs of hexadecimal digits,
// a count that matches and a checksum that holds.
bool IsSoundRecord(std::string_view record);

// A text is an S-record image when its first line that is not blank is a
// sound record; a program line starts with its number and never is one.
bool IsRecordImage(std::string_view text);

// The lines of an image as they go out: each record without the blanks
// around it and with CR LF, blank lines left out.
std::string RecordsForSending(std::string_view image);

}  // namespace tamso
