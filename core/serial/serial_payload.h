// What goes over the line: the records of an image, told apart from a
// program text that is to be converted first.
#pragma once

#include <string>
#include <string_view>

namespace tamso {

// A text is an S-record image when its first line that is not blank has
// the form of a record; a program line starts with its number, never so.
bool IsRecordImage(std::string_view text);

// The lines of an image as they go out: each record without the blanks
// around it and with CR LF, blank lines left out.
std::string RecordsForSending(std::string_view image);

}  // namespace tamso
